#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time from its corpus in fuzz/corpus/<target>.
# New inputs go to build/fuzz/work/<target> (the committed corpus stays as it is); a crashing
# input is written to build/fuzz/artifacts/ and fails the run.
# Usage: fuzz/run.sh [target...]   FUZZ_SECONDS=n sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/.."

SECONDS_EACH=${FUZZ_SECONDS:-60}
# Leaks inside third-party libraries that we cannot mend (each explained in the file).
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}
./fuzz/build.sh "$@"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

failed=()
for target in "${targets[@]}"; do
  work=build/fuzz/work/$target
  artifacts=build/fuzz/artifacts/$target/
  log=build/fuzz/$target.log
  mkdir -p "$work" "$artifacts"
  options=(-max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048
           -artifact_prefix="$artifacts" -print_final_stats=1)
  if [[ -f fuzz/$target.dict ]]; then options+=(-dict="fuzz/$target.dict"); fi
  echo "fuzzing $target for ${SECONDS_EACH}s (log: $log)"
  if "build/fuzz/$target" "${options[@]}" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    echo "FAILED: $target (the input is in $artifacts)"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
