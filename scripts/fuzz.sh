#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in build-fuzz
# and runs each for a while, keeping the new inputs it finds in its corpus
# under fuzz/corpus/<target>. Crashes and invariant failures are saved as
# fuzz/findings/<target>/crash-* and make the script fail.
#
#   scripts/fuzz.sh [-t seconds-per-target] [-j targets-at-once] [-n] [target...]
#
# Defaults: 180 seconds per target, one target at a time, every target; -n
# runs the targets as last built, without building.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=180
parallel=1
build=1
while getopts "t:j:n" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    n) build=0 ;;
    *) echo "usage: $0 [-t seconds] [-j parallel] [-n] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

if ((build)); then
  clang_version=19
  export CC=clang-$clang_version CXX=clang++-$clang_version
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  # Warnings stay warnings here: the gcc build is the one that enforces them.
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_FUZZ=ON \
    -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
fi

mkdir -p fuzz/logs
run_one() {
  local target=$1
  local corpus=fuzz/corpus/$target findings=fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  # New inputs go to the corpus folder; -max_len leaves room for the larger
  # seeds (deeply nested JSON, key files); every input gets at most 10 s and 2 GiB.
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/$target" "$corpus" -max_total_time="$seconds" -max_len=65536 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"fuzz/logs/$target.log" 2>&1; then
    # Keep only the inputs that add coverage, so that the corpus stays small
    # enough to replay in seconds.
    local merged
    merged=$(mktemp -d)
    "build-fuzz/fuzz/$target" -merge=1 -max_len=65536 -timeout=10 "$merged" "$corpus" \
      >>"fuzz/logs/$target.log" 2>&1
    if [ -n "$(ls -A "$merged")" ]; then
      find "$corpus" -type f -delete
      mv "$merged"/* "$corpus"/
    fi
    rmdir "$merged" 2>/dev/null || rm -rf "$merged"
    echo "$target: $(grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "fuzz/logs/$target.log" | tr '\n' ' ')corpus $(find "$corpus" -type f | wc -l) files"
  else
    echo "$target: FAILED, see fuzz/logs/$target.log and $findings" >&2
    return 1
  fi
}

failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
