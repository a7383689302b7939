#!/bin/sh
# Installs what the browser end-to-end tests need: Debian's Chromium, Node.js with npm, and the
# locked npm packages of this folder. Idempotent and quiet; run as root on Debian 12. The tests
# drive /usr/bin/chromium: no browser is downloaded by npm.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

missing=""
[ -x /usr/bin/chromium ] || missing="$missing chromium"
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  # shellcheck disable=SC2086  # one word per package
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# npm ci starts from a clean node_modules every time, so it runs only when the lock file differs
# from the copy kept beside the packages at the last install.
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.qel-installed-lock" 2>/dev/null; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$here/package-lock.json" "$here/node_modules/.qel-installed-lock"
fi
