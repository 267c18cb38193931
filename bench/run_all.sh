#!/usr/bin/env bash
# Runs every benchmark against the Release build: the micro-benchmarks, then the loopback load
# runs (which start and stop their own servers). Run on a quiet machine; numbers are reported,
# never asserted.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/release/bench
for program in "$build"/*_bench; do
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time=0.5
done
echo "== http_load.sh"
bench/http_load.sh
echo "== proxy_load.sh"
bench/proxy_load.sh
