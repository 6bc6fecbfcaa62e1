#!/usr/bin/env bash
# Builds and runs the test suite: everything in a normal build; everything that
# runs the code again in an AddressSanitizer + UndefinedBehaviorSanitizer build,
# with the fuzz corpora replayed there; and the tests with real concurrency
# (CTest label "concurrency") in a ThreadSanitizer build (SKIP_TSAN=1 leaves
# that one out). scripts/install-test-deps.sh installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Compiler-cache hits across checkouts in other folders (CI clones anew).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# run_suite DIR CTEST-ARGS -- CMAKE-ARGS...
run_suite() {
  local dir=$1 ctest_args=()
  shift
  while (($#)) && [ "$1" != "--" ]; do
    ctest_args+=("$1")
    shift
  done
  shift
  # Tests asked for explicitly: a missing framework fails the configuration.
  cmake -S . -B "$dir" -G Ninja -DTESSALINE_WERROR=ON -DTESSALINE_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"
}
if [ -z "${SKIP_FORMAT_CHECK:-}" ]; then
  bash scripts/format.sh --check
fi
# The benchmarks are built here only, to keep them compiling; nothing runs them.
run_suite build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_BENCH=ON
# Debug leaves NDEBUG undefined, so the libraries' own assertions stay on; the
# sanitizer option raises the optimisation to -O1 and adds the standard
# library's checks (cmake/Targets.cmake). A small quarantine keeps
# use-after-free detection for recent frees while letting the streaming tests'
# memory bounds hold.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4" \
  run_suite build-asan -- -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_SANITIZE=ON -DTESSALINE_BENCH=OFF
# ThreadSanitizer: the event loops, the token store and refresher, the
# outbound engine, the server, the relay and secret swaps under a race
# detector. The build makes only what the labelled tests need. A report fails
# the test that printed it (unit tests stop at once; the end-to-end tests look
# for it in the relay's standard error).
if [ -z "${SKIP_TSAN:-}" ]; then
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
    run_suite build-tsan -L concurrency -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_TSAN=ON \
    -DTESSALINE_BENCH=OFF
fi
