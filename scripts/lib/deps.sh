#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and the machine lacks.
# Usage: deps.sh [run|test]   ("run" needs only the Windows toolchain and Wine)
set -euo pipefail

want=(cmake make g++ python3 libboost-dev unicode-data
      g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
      binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine64)
if [ "${1:-test}" = test ]; then
  want+=(googletest libgtest-dev libgmock-dev iproute2 procps util-linux curl
         clang-14 libclang-rt-14-dev wrk nginx-light slowhttptest chromium)
fi

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Node.js may come from elsewhere on the machine; only a machine without it gets Debian's.
if [ "${1:-test}" = test ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx is used by the benchmark only; the package must not leave a server running.
if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
  (systemctl stop nginx || service nginx stop || nginx -s stop) >/dev/null 2>&1 || true
fi
