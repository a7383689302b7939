#!/usr/bin/env bash
# Builds the host unit tests with the address and undefined-behaviour sanitizers and runs all of
# them, then builds them with the thread sanitizer and runs the tests labelled "threads" in CTest
# (the layers whose tests run several threads at once: the server's connections, its network
# threads, workers and shutdown, the service handler around a real server, the version cache and the stop
# control). Any sanitizer report fails its test.
#
#   scripts/lib/sanitizers.sh            build dirs: build/asan and build/tsan
#
# Prints each run's outcome and ends with "sanitizers: N passed, N failed" (test cases; a build
# failure or a run that dies outside a test counts as one failed). Exits non-zero on any failure.
set -u -o pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
. "$root/scripts/lib/compiler_cache.sh"
jobs="${QEL_SANITIZER_JOBS:-2}"
passed=0
failed=0

# build <dir> <sanitizers>: configures and builds unit_tests; answers non-zero on failure.
build() {
  local dir="$root/build/$1" sanitize="$2"
  mkdir -p "$dir"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE="$sanitize" \
      >"$dir/configure.log" 2>&1 ||
    ! cmake --build "$dir" --target unit_tests -j"$jobs" >"$dir/build.log" 2>&1; then
    echo "sanitizers: $1: build failed (see $dir/build.log)"
    tail -n 20 "$dir/build.log" 2>/dev/null
    return 1
  fi
}

# run <name> <dir> [ctest label]: runs the unit tests (those with the label, if given) through
# CTest and adds its counts to the totals.
run() {
  local name="$1" dir="$root/build/$2" label="${3:-}" log status total bad ok
  log="$dir/run.log"
  local select=()
  [ -n "$label" ] && select=(-L "$label")
  timeout 1800 ctest --test-dir "$dir" "${select[@]}" --output-on-failure --timeout 600 \
    -j"$jobs" >"$log" 2>&1
  status=$?
  total="$(grep -Eo 'out of [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+')"
  bad="$(grep -Eo '[0-9]+ tests failed' "$log" | tail -n 1 | grep -Eo '^[0-9]+')"
  total="${total:-0}"
  bad="${bad:-0}"
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    bad=1  # the run died outside a test
  fi
  ok=$((total - bad))
  [ "$ok" -lt 0 ] && ok=0
  if [ "$total" -eq 0 ]; then
    bad=1  # no test selected: the label lost its tests
    echo "sanitizers: $name: no tests ran (see $log)"
  elif [ "$status" -ne 0 ] || grep -q 'ERROR: \(Address\|Thread\|Leak\)Sanitizer\|runtime error:' "$log"; then
    [ "$bad" -eq 0 ] && bad=1
    echo "sanitizers: $name: FAILED (see $log)"
    grep -E -A 30 'ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|\*\*\*Failed|\(Failed\)' "$log" | head -n 80
  else
    echo "sanitizers: $name: $ok passed"
  fi
  passed=$((passed + ok))
  failed=$((failed + bad))
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

if build asan address,undefined; then
  run "address+undefined (all unit tests)" asan
else
  failed=$((failed + 1))
fi
if build tsan thread; then
  run "thread (tests labelled threads)" tsan threads
else
  failed=$((failed + 1))
fi

echo "sanitizers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
