#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz/ with clang++-16 (fuzzer, address, undefined).
# Not clang 14: libstdc++ 12 offers <expected> only when __cpp_concepts is 202002L, which neither
# clang 14 nor 16 reports, and clang 14 also lacks the conditionally trivial special members that
# <expected> needs. Clang 16 has them, so the macro is raised by hand.
# Usage: fuzz/build.sh [target...]   (default: every target)
# Run one:  build/fuzz/<target> fuzz/corpus/<target> -max_total_time=300
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

CXX=${CXX:-clang++-16}
OUT=build/fuzz
mkdir -p "$OUT"
FLAGS=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -Wno-macro-redefined -D__cpp_concepts=202002L
       -Isrc -DBOOST_JSON_DYN_LINK -DFMT_SHARED)

# Sources of each target beside its fuzz/<target>.cpp, and the libraries it links.
declare -A SOURCES LIBS
ERROR_SOURCES="src/error/proxy_error.cpp src/config/config_error.cpp src/chat_types/json_writer.cpp src/log/quoted.cpp"
SOURCES[parse_classification]="src/intent/parse_classification.cpp src/intent/intent.cpp src/text/case_mapping.cpp $ERROR_SOURCES"
LIBS[parse_classification]="-licuuc -lboost_json -lfmt"
SOURCES[truncate_output]="src/pipeline/compression.cpp src/chat_types/chat_types.cpp"
LIBS[truncate_output]="-lboost_json -lfmt"
SOURCES[read_request]="$(ls src/chat_types/*.cpp | tr '\n' ' ') src/log/quoted.cpp"
LIBS[read_request]="-lboost_json -lfmt"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=("${!SOURCES[@]}"); fi
for target in "${targets[@]}"; do
  echo "building $OUT/$target"
  # shellcheck disable=SC2086  # the source and library lists are word lists
  "$CXX" "${FLAGS[@]}" "fuzz/$target.cpp" ${SOURCES[$target]} -o "$OUT/$target" ${LIBS[$target]}
  mkdir -p "fuzz/corpus/$target"
done
