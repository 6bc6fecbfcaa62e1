#!/usr/bin/env bash
# Builds and runs the whole test suite three times: a normal build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build (SKIP_TSAN=1 leaves the last out).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Compiler-cache hits across checkouts in other folders (CI clones anew).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTESSALINE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}
if [ -z "${SKIP_FORMAT_CHECK:-}" ]; then
  bash scripts/format.sh --check
fi
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# A small quarantine keeps use-after-free detection for recent frees while
# letting the streaming tests' memory bounds hold.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4" \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_SANITIZE=ON
# ThreadSanitizer: the event loops, the token store and refresher, the
# outbound engine, the relay and secret swaps under a race detector. A report
# fails the test that printed it (unit tests stop at once; the end-to-end tests
# look for it in the relay's standard error).
if [ -z "${SKIP_TSAN:-}" ]; then
  cmake -S . -B build-tsan -G Ninja -DTESSALINE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSALINE_TSAN=ON -DTESSALINE_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs"
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs"
fi
