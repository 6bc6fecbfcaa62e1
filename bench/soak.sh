#!/usr/bin/env bash
# Soak: mixed load on loopback for a long time (an hour by default), then the
# relay's memory, descriptors, threads and pooled upstream connections over
# time as a table and a plot.
#
#   bash bench/soak.sh [SECONDS] [OUT_DIR]
#
# Load (bench/soak.py): relayed GETs and POSTs at a steady rate over HTTPS,
# callers that vanish mid-request, a token that expires every minute, a new
# server certificate every 3 minutes and the token endpoint failing for a
# minute in the middle. Samples every 10 s. The figures to read: RSS growth
# after the 5-minute warm-up, descriptors and threads flat, no errors outside
# the fault window, no secret in the relay's log.
set -euo pipefail
source "$(dirname "$0")/common.sh"

DURATION="${1:-3600}"
OUT="${2:-/tmp/tessaline-soak-$(date -u +%Y%m%d-%H%M%S)}"
need_package gnuplot gnuplot-nox
[ -x "$RELAY_BIN" ] || { echo "relay binary $RELAY_BIN not found (build it first)" >&2; exit 1; }
mkdir -p "$OUT"
# The binary is copied so that a rebuild during the run changes nothing.
cp "$RELAY_BIN" "$OUT/tessaline"
python3 "$ROOT/bench/soak.py" "$OUT/tessaline" "$OUT" "$DURATION"

gnuplot <<GP
set terminal pngcairo size 1200,900
set output "$OUT/soak.png"
set multiplot layout 3,1 title "Relay soak, $DURATION s (shaded: token endpoint failing)"
set xlabel "seconds"
set key top left
set datafile separator "\t"
set ylabel "MiB"
set object 1 rect from $((DURATION / 2)), graph 0 to $((DURATION / 2 + 60)), graph 1 behind fc rgb "red" fs transparent solid 0.15 noborder
plot "$OUT/soak.tsv" every ::1 using 1:(\$2/1024) with lines lw 2 title "RSS"
set yrange [0:*]
set ylabel "count"
plot "$OUT/soak.tsv" every ::1 using 1:3 with lines lw 2 title "open descriptors", \
     "" every ::1 using 1:4 with lines lw 2 title "threads", \
     "" every ::1 using 1:5 with lines lw 2 title "pooled upstream connections"
set ylabel "answers per 10 s"
plot "$OUT/soak.tsv" every ::1 using 1:6 with lines lw 2 title "200", \
     "" every ::1 using 1:7 with impulses lw 3 title "errors", \
     "" every ::1 using 1:8 with lines title "vanished callers"
unset multiplot
GP
echo
column -t -s $'\t' "$OUT/soak.tsv"
echo
echo "table: $OUT/soak.tsv"
echo "plot:  $OUT/soak.png"
echo "summary: $OUT/summary.json"
