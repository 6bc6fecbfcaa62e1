#!/usr/bin/env bash
# Installs the npm packages of the end-to-end test peers from their lock file,
# when node_modules is missing or was installed from another lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
peers=tests/e2e/peers
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-test-peers: node or npm not found (scripts/install-test-deps.sh installs them);" \
    "the end-to-end tests need them" >&2
  exit 1
fi
stamp=$peers/node_modules/.lock-sha256
want=$(sha256sum "$peers/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --prefix "$peers" --no-audit --no-fund --loglevel=error
echo "$want" >"$stamp"
