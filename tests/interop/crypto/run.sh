#!/usr/bin/env bash
# Runs the Node interop tests of our ciphers. Installs the pinned npm packages
# into a folder of the build tree (not the source tree) the first time; when
# the registry cannot be reached the test fails at once with a clear message.
set -euo pipefail
helper=${1:?usage: run.sh PATH_TO_crypto_interop_helper}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work="${STEWARD_BUILD_DIR:?STEWARD_BUILD_DIR must be set}/interop-crypto"
mkdir -p "$work"
cp "$here/package.json" "$here/crypto_interop.mjs" "$work/"

if ! (cd "$work" && npm ls --depth=0 @samuelthomas2774/saltpack tweetnacl >/dev/null 2>&1); then
  echo "interop: installing npm packages into $work"
  if ! (cd "$work" && timeout 300 npm install --no-audit --no-fund --prefer-offline \
          --fetch-retries=1 --fetch-timeout=30000 --fetch-retry-maxtimeout=30000 >"$work/npm-install.log" 2>&1); then
    echo "interop: FAILED to install the npm packages (is the npm registry reachable?). npm said:" >&2
    tail -n 20 "$work/npm-install.log" >&2
    exit 1
  fi
fi

cd "$work"
QUORK_CRYPTO_HELPER="$helper" exec node --test --test-reporter=spec crypto_interop.mjs
