#!/bin/sh
# Installs what the browser end-to-end tests need: Debian's Chromium and Firefox ESR, Node.js with
# npm, openssl (the public-site pages' certificate), and the locked npm packages of this folder.
# Idempotent and quiet; run as root on Debian 12. The tests drive /usr/bin/chromium and
# /usr/bin/firefox-esr: npm downloads no browser.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

missing=""
[ -x /usr/bin/chromium ] || missing="$missing chromium"
[ -x /usr/bin/firefox-esr ] || missing="$missing firefox-esr"
command -v openssl >/dev/null 2>&1 || missing="$missing openssl"
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
  # shellcheck disable=SC2086  # one word per package
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing >/dev/null
fi

# puppeteer-core downloads nothing itself; the switches also cover any package that would.
export PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 \
  PUPPETEER_SKIP_CHROME_HEADLESS_SHELL_DOWNLOAD=1 PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

# npm ci starts from a clean node_modules every time, so it runs only when the lock file differs
# from the copy kept beside the packages at the last install.
if ! cmp -s "$here/package-lock.json" "$here/node_modules/.qel-installed-lock" 2>/dev/null; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$here/package-lock.json" "$here/node_modules/.qel-installed-lock"
fi
