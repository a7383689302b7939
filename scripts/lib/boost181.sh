#!/usr/bin/env bash
# Builds the host unit tests against Boost 1.81 beside the system's default Boost and runs them, so
# the server keeps to the interface both releases share. Only headers are needed (Asio and Beast
# are header-only, and nothing links a Boost library): Debian's libboost1.81-dev is downloaded and
# unpacked into the build tree, never installed, so the system's own Boost stays as it is.
#
#   scripts/lib/boost181.sh            package, headers and build in build/boost181
#
# Ends with "boost 1.81: N passed, N failed" (test cases; a failed download, unpacking or build,
# or a run that dies outside a test, counts as one failed). Exits non-zero on any failure.
set -u -o pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/scripts/lib/compiler_cache.sh"
package=libboost1.81-dev
dir="$root/build/boost181"
headers="$dir/unpacked/usr/include"
jobs="${QEL_BOOST181_JOBS:-2}"

fail() {
  echo "boost 1.81: $1"
  echo "boost 1.81: 0 passed, 1 failed"
  exit 1
}

# The package, once: apt-get download takes the candidate version into the working directory.
if [ ! -f "$headers/boost/version.hpp" ]; then
  mkdir -p "$dir/download"
  rm -f "$dir/download/${package}_"*.deb
  if ! (cd "$dir/download" && apt-get download "$package" >/dev/null 2>&1); then
    # A machine whose package lists were never fetched knows no such package yet.
    [ "$(id -u)" -eq 0 ] && apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1
    (cd "$dir/download" && apt-get download "$package" >/dev/null) || fail "apt-get download $package failed"
  fi
  rm -rf "$dir/unpacked"
  dpkg-deb -x "$dir/download/${package}_"*.deb "$dir/unpacked" || fail "dpkg-deb -x failed"
fi
version="$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' "$headers/boost/version.hpp")"
[ "$version" = "1_81" ] || fail "the unpacked headers are Boost $version, not 1_81"
echo "boost 1.81: headers in $headers"

if ! cmake -S "$root" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBOOST_INCLUDE_DIR="$headers" \
    >"$dir/configure.log" 2>&1 ||
  ! cmake --build "$dir/build" --target unit_tests -j"$jobs" >"$dir/build.log" 2>&1; then
  tail -n 40 "$dir/build.log" 2>/dev/null
  fail "build failed (see $dir/build.log)"
fi
# Every object of the build read its Boost headers from the unpacked package.
if grep -rlq --include='*.d' '\(^\| \)/usr/include/boost/' "$dir/build/CMakeFiles"; then
  fail "some objects read the system's Boost headers"
fi

log="$dir/run.log"
ctest --test-dir "$dir/build" --output-on-failure --timeout 120 -j"$jobs" >"$log" 2>&1
status=$?
total="$(grep -Eo 'out of [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+')"
bad="$(grep -Eo '[0-9]+ tests failed' "$log" | tail -n 1 | grep -Eo '^[0-9]+')"
total="${total:-0}"
bad="${bad:-0}"
[ "$status" -ne 0 ] && [ "$bad" -eq 0 ] && bad=1
[ "$total" -eq 0 ] && bad=1
[ "$status" -ne 0 ] && grep -E -A 20 '\*\*\*Failed|\(Failed\)' "$log" | head -n 60
echo "boost 1.81: $((total - bad < 0 ? 0 : total - bad)) passed, $bad failed"
[ "$status" -eq 0 ] && [ "$bad" -eq 0 ]
