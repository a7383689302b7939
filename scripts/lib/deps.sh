#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and the machine lacks.
# Usage: deps.sh [run|test|i386]   ("run" needs only the Windows toolchain and Wine; "i386" only
#                                  what building and booting the 32-bit guest needs)
set -euo pipefail

# The 32-bit guest: debootstrap builds it, qemu emulates it (no KVM needed).
i386_guest=(debootstrap qemu-system-x86 e2fsprogs cpio gzip xz-utils zstd debian-archive-keyring)
# The Windows Installer package: wixl builds it, msitools completes and reads its tables,
# osslsigncode signs it (and the exe) and openssl makes the tests' throw-away certificates.
package=(wixl msitools osslsigncode openssl)
toolchain=(cmake make g++ ccache python3 libboost-dev unicode-data publicsuffix
           g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
           binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine64 "${package[@]}")
case "${1:-test}" in
  run) want=("${toolchain[@]}") ;;
  i386) want=("${i386_guest[@]}") ;;
  # python3-pefile: check_exe.py reads the load configuration a second time, with a parser of its own.
  *) want=("${toolchain[@]}" googletest libgtest-dev libgmock-dev iproute2 procps util-linux curl python3-pefile
           clang-14 libclang-rt-14-dev wrk nginx-light slowhttptest chromium "${i386_guest[@]}") ;;
esac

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
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# nginx is used by the benchmark only; the package must not leave a server running.
if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
  (systemctl stop nginx || service nginx stop || nginx -s stop) >/dev/null 2>&1 || true
fi
