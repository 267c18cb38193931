#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz/ with clang++-16 (fuzzer, address, undefined).
# Not clang 14: libstdc++ 12 offers <expected> only when __cpp_concepts is 202002L, which neither
# clang 14 nor 16 reports, and clang 14 also lacks the conditionally trivial special members that
# <expected> needs. Clang 16 has them, so the macro is raised by hand.
# Usage: fuzz/build.sh [target...]   (default: every target; JOBS=n compiles n files at once)
# Run them all for a bounded time: fuzz/run.sh
set -euo pipefail
self=$(realpath "${BASH_SOURCE[0]}")
cd "$(dirname "$self")/.."

CXX=${CXX:-clang++-16}
JOBS=${JOBS:-$(nproc)}
OUT=build/fuzz
OBJ=$OUT/obj
mkdir -p "$OBJ"
FLAGS=(-std=c++2b -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -Wno-macro-redefined -D__cpp_concepts=202002L
       -Isrc -DBOOST_JSON_DYN_LINK -DBOOST_URL_DYN_LINK -DFMT_SHARED
       -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW)

if [[ ${1:-} == --compile ]]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(ccache); fi
  object=$OBJ/${2%.cpp}.o
  mkdir -p "$(dirname "$object")"
  exec "${launcher[@]}" "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$2" -o "$object"
fi

# Whole modules where a target needs much of one, so that files added to it are picked up.
modules() { for m in "$@"; do ls src/"$m"/*.cpp; done | tr '\n' ' '; }
# A library the configuration reader may use (the YAML library), when it is installed.
optional_lib() { pkg-config --libs "$1" 2>/dev/null || true; }

# Sources of each target beside its fuzz/<target>.cpp, and the libraries it links.
declare -A SOURCES LIBS
ERROR_SOURCES="src/error/proxy_error.cpp src/config/config_error.cpp src/chat_types/json_writer.cpp src/chat_types/escape_copy.cpp src/log/quoted.cpp"
SOURCES[parse_classification]="src/intent/parse_classification.cpp src/intent/intent.cpp src/text/case_mapping.cpp $ERROR_SOURCES"
LIBS[parse_classification]="-licuuc -lboost_json -lfmt"
SOURCES[truncate_output]="src/pipeline/compression.cpp src/chat_types/chat_types.cpp src/chat_types/written_escapes.cpp src/chat_types/escape_copy.cpp"
LIBS[truncate_output]="-lboost_json -lfmt"
SOURCES[escape_string]="src/chat_types/json_writer.cpp src/chat_types/escape_copy.cpp"
LIBS[escape_string]=""
SOURCES[read_request]="$(modules chat_types) src/log/quoted.cpp"
LIBS[read_request]="-lboost_json -lfmt -lsimdjson"
SOURCES[read_paths]="$(modules chat_types) src/log/quoted.cpp"
LIBS[read_paths]="-lboost_json -lfmt -lsimdjson"
SOURCES[sse_usage]="src/server/token_usage.cpp"
LIBS[sse_usage]="-lboost_json -lsimdjson"
SOURCES[config_from_yaml]="$(modules config log)"
LIBS[config_from_yaml]="$(optional_lib libfyaml) $(optional_lib yaml-cpp) -lfmt -lpthread"
SOURCES[server_connection]="$(modules net log)"
LIBS[server_connection]="-lnghttp2 -lcurl -lboost_url -lfmt -lpthread"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then targets=("${!SOURCES[@]}"); fi
for target in "${targets[@]}"; do
  if [[ -z ${SOURCES[$target]+set} ]]; then
    echo "unknown fuzz target: $target" >&2
    exit 2
  fi
done

# Each source is compiled once into build/fuzz/obj (targets share them), through ccache when it
# is installed, JOBS at a time (this script calls itself with --compile for one file).
all_sources=()
for target in "${targets[@]}"; do
  # shellcheck disable=SC2206  # the source lists are word lists
  all_sources+=("fuzz/$target.cpp" ${SOURCES[$target]})
done
printf '%s\n' "${all_sources[@]}" | sort -u | xargs -P "$JOBS" -n 1 "$self" --compile

for target in "${targets[@]}"; do
  echo "linking $OUT/$target"
  objects=()
  for source in "fuzz/$target.cpp" ${SOURCES[$target]}; do objects+=("$OBJ/${source%.cpp}.o"); done
  # shellcheck disable=SC2086  # the library list is a word list
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "${objects[@]}" -o "$OUT/$target" ${LIBS[$target]}
  mkdir -p "fuzz/corpus/$target"
done
