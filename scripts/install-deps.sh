#!/usr/bin/env bash
# Installs every Debian package that building and testing the relay needs.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev nlohmann-json3-dev libfmt-dev
  libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format curl openssl procps
  python3 python3-jwt python3-cryptography python3-yaml
  prometheus
  dpkg-dev lintian systemd man-db
  # libFuzzer and its sanitizer runtimes, for scripts/fuzz.sh (clang 19: the
  # older clang of the archive cannot compile the C++23 library headers).
  clang-19 libclang-rt-19-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
bash "$(dirname "$0")/install-test-peers.sh"
