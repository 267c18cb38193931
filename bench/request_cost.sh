#!/usr/bin/env bash
# CPU instructions and system calls per request, measured on a busy machine where wall-clock
# figures mean nothing: VESTIGAR runs once under callgrind (instructions) and once under strace
# (system calls) while h2load sends a fixed number of requests through it to the fake upstream.
# Counters are zeroed after a warm-up, so start-up costs are left out.
#
# Usage: bench/request_cost.sh [BUILD_DIR]   (default build/release). Environment: REQUESTS
#        (default 2000), KIND (small | large | stream | gapped, default small; large is a 200 KiB
#        body, as in bench/proxy_load.sh), PROTO (h1 | h2c, default
#        h1), BYPASS (1 default, 0 routed), CONNECTIONS (default 4),
#        KEEP_PROFILE=FILE (keeps the callgrind profile for callgrind_annotate).
# Needs valgrind, strace, h2load, ss. Every process it starts is killed by its PID at exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
requests=${REQUESTS:-2000}
kind=${KIND:-small}
proto=${PROTO:-h1}
bypass=${BYPASS:-1}
connections=${CONNECTIONS:-4}
vestigar_bin=$build/src/main/vestigar
fake_bin=$build/bench/vestigar_fake_upstream
for tool in valgrind callgrind_control strace h2load ss; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

source "$root/bench/lib.sh"

"$fake_bin" --port 0 --chunks 100 >"$tmp/upstream.out" 2>&1 &
pids+=($!)
up_port=$(read_port "$tmp/upstream.out")
cat >"$tmp/vestigar.yaml" <<EOF
server:
  bind: 127.0.0.1:0
  upstream-url: http://127.0.0.1:$up_port/v1
llm:
  endpoint: http://127.0.0.1:$up_port/local/v1/chat/completions
logging:
  level: warn
EOF
case $kind in
  small) body='{"model":"bench-model","messages":[{"role":"user","content":"Please design the module layout for a plugin system."}]}' ;;
  large)
    body=$(python3 - <<'PY'
import json
filler = "x" * 64
messages = [{"role": "system", "content": "You are a helpful code assistant."}]
text = ""
while len(json.dumps({"model": "bench-model", "messages": messages + [{"role": "user", "content": text}]})) < 200 * 1024:
    text += "Please design the module layout for a plugin system; " + filler + " "
print(json.dumps({"model": "bench-model", "messages": messages + [{"role": "user", "content": text}]}, separators=(",", ":")), end="")
PY
    ) ;;
  stream) body='{"model":"bench-model","stream":true,"messages":[{"role":"user","content":"Please design the module layout."}]}' ;;
  gapped) body='{"model":"gapped","stream":true,"messages":[{"role":"user","content":"Please design the module layout."}]}' ;;
  *) echo "unknown KIND $kind" >&2; exit 1 ;;
esac
printf '%s' "$body" >"$tmp/body.json"
load() {  # port count
  local h1=(--h1)
  [[ $proto == h2c ]] && h1=()
  local headers=(-H 'content-type: application/json')
  [[ $bypass == 1 ]] && headers+=(-H 'x-vestigar-bypass: true')
  h2load "${h1[@]}" -n "$2" -c "$connections" -m 1 -d "$tmp/body.json" "${headers[@]}" \
    "http://127.0.0.1:$1/v1/chat/completions" >"$tmp/h2load.out" 2>&1
  awk '/^requests:/{print}' "$tmp/h2load.out" >&2
}

# Instructions: callgrind, zeroed after the warm-up.
valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.%p" "$vestigar_bin" -c "$tmp/vestigar.yaml" \
  >"$tmp/vg.log" 2>&1 &
vg_pid=$!; pids+=($vg_pid)
port=$(listening_port "$vg_pid")
load "$port" 200
callgrind_control -z "$vg_pid" >/dev/null
load "$port" "$requests"
callgrind_control -d "$vg_pid" >/dev/null
sleep 1
if [[ -n ${KEEP_PROFILE:-} ]]; then cat "$tmp"/cg.*.1 >"$KEEP_PROFILE"; fi
ir=$(cat "$tmp"/cg.* | awk '/^summary:|^totals:/{s = $2} END{print s}')
kill "$vg_pid"; wait "$vg_pid" 2>/dev/null || true

# System calls: strace -c over the measured requests only.
"$vestigar_bin" -c "$tmp/vestigar.yaml" >"$tmp/v.log" 2>&1 &
v_pid=$!; pids+=($v_pid)
port=$(listening_port "$v_pid")
load "$port" 200
strace -c -f -p "$v_pid" -o "$tmp/strace.out" &
st_pid=$!; pids+=($st_pid)
sleep 1
load "$port" "$requests"
kill -INT "$st_pid"; wait "$st_pid" 2>/dev/null || true
calls=$(awk '$NF=="total"{print $4}' "$tmp/strace.out")

echo "kind=$kind proto=$proto bypass=$bypass requests=$requests connections=$connections"
awk -v ir="$ir" -v n="$requests" 'BEGIN{printf "instructions per request: %.0f\n", ir / n}'
awk -v c="$calls" -v n="$requests" 'BEGIN{printf "system calls per request: %.2f\n", c / n}'
awk -v n="$requests" '$NF != "total" && $1 ~ /^[0-9.]+$/ { printf "  %-16s %.2f\n", $NF, $4 / n }' \
  "$tmp/strace.out" |
  sort -k2 -nr | head -12
