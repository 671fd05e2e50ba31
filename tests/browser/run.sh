#!/usr/bin/env bash
# Runs the console's browser tests: installs the pinned npm packages
# (package-lock.json) into a folder of the build tree the first time, then
# drives Debian's Chromium (never a downloaded browser) headless.
#   tests/browser/run.sh [SCRIPT]   (default console_test.mjs here; scripts/run-bench passes
#                                    bench/console_bench.mjs)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work="${STEWARD_BUILD_DIR:?STEWARD_BUILD_DIR must be set}/browser-tests"
mkdir -p "$work"
script=${1:-$here/console_test.mjs}
# console_stage.mjs (the stage both scripts start) goes beside the script.
cp "$here/package.json" "$here/package-lock.json" "$here/console_stage.mjs" "$script" "$work/"
if ! (cd "$work" && npm ls --depth=0 playwright-core axe-core >/dev/null 2>&1); then
  echo "browser tests: installing npm packages into $work"
  if ! (cd "$work" && timeout 300 npm ci --no-audit --no-fund --prefer-offline \
          --fetch-retries=1 --fetch-timeout=30000 >"$work/npm-install.log" 2>&1); then
    echo "browser tests: FAILED to install the npm packages (is the npm registry reachable?). npm said:" >&2
    tail -n 20 "$work/npm-install.log" >&2
    exit 1
  fi
fi
browser=${QUORK_CHROMIUM:-/usr/bin/chromium}
if [[ ! -x "$browser" ]]; then
  echo "browser tests: $browser is missing; scripts/install-deps installs Debian's chromium" >&2
  exit 1
fi
cd "$work"
QUORK_CHROMIUM="$browser" exec node "$(basename "$script")"
