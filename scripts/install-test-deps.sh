#!/usr/bin/env bash
# Installs everything the test suite needs on top of scripts/install-deps.sh:
# the test frameworks, the tools the tests call, and the Node.js peers of the
# end-to-end tests.
set -euo pipefail
here=$(dirname "$0")
bash "$here/install-deps.sh"
source "$here/apt-install.sh"
packages=(
  git libgtest-dev libgmock-dev libbenchmark-dev
  clang-format curl openssl procps
  python3 python3-jwt python3-cryptography python3-yaml
  nodejs
  prometheus
  dpkg-dev lintian systemd man-db
  # libFuzzer and its sanitizer runtimes, for scripts/fuzz.sh (clang 19: the
  # older clang of the archive cannot compile the C++23 library headers).
  clang-19 libclang-rt-19-dev
)
apt_install "${packages[@]}"
# A NodeSource build of nodejs brings its own npm (and conflicts with Debian's
# npm package); Debian's nodejs needs the npm package beside it.
command -v npm >/dev/null || apt_install npm
bash "$here/install-test-peers.sh"
