# Shared by the serving benchmarks (sourced, not run): the relay under test,
# Debian packages, free loopback ports. Everything listens on 127.0.0.1.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The relay binary to measure: an optimised build (RelWithDebInfo or Release).
RELAY_BIN="${TESSALINE_BIN:-$ROOT/build/src/startup/tessaline}"
WORK="$(mktemp -d /tmp/tessaline-bench.XXXXXX)"
BENCH_PIDS=()

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap bench_cleanup EXIT

# need_package COMMAND PACKAGE: installs PACKAGE with apt-get when COMMAND is
# missing. Services of the package are never started by the installation.
need_package() {
  command -v "$1" >/dev/null 2>&1 && return 0
  local sudo_cmd=() guard=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$guard" >/dev/null
    "${sudo_cmd[@]}" chmod +x "$guard"
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$2"
  [ -n "$guard" ] && "${sudo_cmd[@]}" rm -f "$guard"
  command -v "$1" >/dev/null 2>&1 || { echo "$1 is still missing after installing $2" >&2; exit 1; }
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_http URL: until URL answers at all (any status), at most 20 s.
wait_http() {
  local i
  for i in $(seq 200); do
    curl -s -o /dev/null --noproxy '*' "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

# start_relay PORT ADMIN_PORT: the example configuration on the given ports;
# sets RELAY_PID. The log goes to $WORK/relay.log.
start_relay() {
  [ -x "$RELAY_BIN" ] || { echo "relay binary $RELAY_BIN not found (build it first)" >&2; exit 1; }
  python3 - "$ROOT/examples/config.json" "$1" "$2" >"$WORK/relay.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["port"], config["admin_port"] = int(sys.argv[2]), int(sys.argv[3])
print(json.dumps(config, indent=2))
PY
  "$RELAY_BIN" "$WORK/relay.json" >"$WORK/relay.log" 2>&1 &
  RELAY_PID=$!
  BENCH_PIDS+=("$RELAY_PID")
  if [ "$2" -ne 0 ]; then wait_http "http://127.0.0.1:$2/healthz"; fi
  wait_http "http://127.0.0.1:$1/"
}

# The liveness URL of a relay started by start_relay.
relay_liveness_url() {
  if [ "$2" -ne 0 ]; then echo "http://127.0.0.1:$2/healthz"; else echo "http://127.0.0.1:$1/healthz"; fi
}
