#!/usr/bin/env bash
# Builds every fuzz target and runs each for the given number of seconds (default 5, a smoke run;
# 600 for a long run), then prints the executions of each. Exits non-zero when a target fails to
# build or the fuzzer finds a crash; the crashing input is kept under build/fuzz/artifacts/.
set -u -o pipefail

seconds="${1:-5}"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
. "$root/scripts/lib/compiler_cache.sh"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
targets=(fuzz_form_decoder fuzz_launch_target fuzz_quote fuzz_registry_command fuzz_command_word
         fuzz_http_request)

mkdir -p "$build"
CC="${CC:-clang-14}" CXX="${CXX:-clang++-14}" \
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log"
  exit 1
}

status=0
declare -A outcome
for target in "${targets[@]}"; do
  if ! cmake --build "$build" --target "$target" -j2 >"$build/$target.build.log" 2>&1; then
    tail -n 30 "$build/$target.build.log"
    outcome[$target]="build failed (see $build/$target.build.log)"
    status=1
    continue
  fi
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$here/corpus/$target/"* "$corpus/" 2>/dev/null || true
  dict=()
  case "$target" in
    fuzz_form_decoder | fuzz_launch_target) dict=(-dict="$here/uri.dict") ;;
    fuzz_http_request) dict=(-dict="$here/http.dict") ;;
  esac
  log="$build/$target.run.log"
  if "$build/$target" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')"
    outcome[$target]="ok, ${runs:-?} executions in ${seconds}s"
  else
    tail -n 40 "$log"
    outcome[$target]="FINDING (see $log and $artifacts)"
    status=1
  fi
done

for target in "${targets[@]}"; do
  printf '%-24s %s\n' "$target" "${outcome[$target]}"
done
exit "$status"
