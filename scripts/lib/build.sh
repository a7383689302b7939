#!/usr/bin/env bash
# Configures and builds one or more configurations: host (Linux, unit tests), win32 (the i686
# product) and win64 (the x86_64 build the tests run under Wine).
# The win32 build ends with the product's Windows Installer package in build/dist
# (scripts/lib/package.py; signed when QEL_SIGN_PKCS12 names a certificate).
# Usage: build.sh [host] [win32] [win64]   (default: all three)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
. "$root/scripts/lib/compiler_cache.sh"

configure_and_build() {
  local name="$1"; shift
  local dir="$root/build/$name"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  fi
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 || {
    tail -n 60 "$dir/build.log" >&2
    echo "build of $name failed (full log: $dir/build.log)" >&2
    return 1
  }
  echo "built $name"
}

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(host win32 win64)
for t in "${targets[@]}"; do
  case "$t" in
    host) configure_and_build host ;;
    win32) configure_and_build win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
           python3 "$root/scripts/lib/package.py" ;;
    win64) configure_and_build win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" ;;
    *) echo "unknown configuration: $t" >&2; exit 2 ;;
  esac
done
