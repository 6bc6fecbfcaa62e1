#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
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
