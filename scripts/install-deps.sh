#!/usr/bin/env bash
# Installs the Debian packages that building and running the relay needs: the
# compiler and build tools, and the development files of every library the
# relay links or loads. scripts/install-test-deps.sh adds what the tests need.
set -euo pipefail
source "$(dirname "$0")/apt-install.sh"
apt_install \
  build-essential cmake ninja-build ccache pkg-config \
  libboost1.81-dev libboost-url1.81-dev \
  libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev nlohmann-json3-dev libfmt-dev \
  libmimalloc-dev \
  ca-certificates
