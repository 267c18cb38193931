#!/usr/bin/env bash
# Loopback load comparison of VESTIGAR against nginx as a reference reverse proxy, in one run and
# interleaved: the same traffic goes to the fake upstream directly, to nginx (proxy_pass with an
# upstream keep-alive pool, proxy_buffering off), to VESTIGAR with the pipeline bypassed and to
# VESTIGAR routed (the fake local model classifies every request as remote-only). HTTP/1.1 with
# wrk and cleartext HTTP/2 with h2load; traffic: 1 KiB and 200 KiB requests, a 100-chunk stream
# sent back to back, and 100 chunks flushed 1 ms apart. Per run: req/s, CPU time per request of
# the serving process (nginx: master and workers), latency, peak RSS; the report gives medians
# over the rounds and the ratio to nginx.
#
# Usage: bench/proxy_load.sh [BUILD_DIR]     (default build/release; needs the targets vestigar
#        and vestigar_fake_upstream built there). Environment: DURATION (s per run, default 5),
#        ROUNDS (default 2), CONNECTIONS (default 64), SLOW_STREAMS (default 1000), KINDS (the
#        traffic to load with, default "small large stream gapped"), SKIP_LOAD=1 (only the chunk
#        count and the slow-stream memory).
# Needs wrk, h2load, nginx, curl, ss. Every process it starts is killed by its PID at exit.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
duration=${DURATION:-5}
rounds=${ROUNDS:-2}
connections=${CONNECTIONS:-64}
slow_streams=${SLOW_STREAMS:-1000}
kinds=${KINDS:-small large stream gapped}
vestigar_bin=$build/src/main/vestigar
fake_bin=$build/bench/vestigar_fake_upstream
for tool in wrk h2load nginx curl ss; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x $vestigar_bin && -x $fake_bin ]] || { echo "build vestigar and vestigar_fake_upstream in $build" >&2; exit 1; }

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
source "$root/bench/lib.sh"
# Peak resident set (KiB) of a process and its children since the last reset_peak.
peak_rss() {
  local total=0 pid
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p" || true; done); do
    total=$((total + $(awk '/^VmHWM/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
current_rss() {
  local total=0 pid
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p" || true; done); do
    total=$((total + $(awk '/^VmRSS/{print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
reset_peak() {
  local pid
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p" || true; done); do
    echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true
  done
}

# --- processes ------------------------------------------------------------------------------
"$fake_bin" --port 0 --chunks 100 --slow-gap-ms 100 >"$tmp/upstream.out" 2>&1 &
pids+=($!); fake_pid=$!
up_port=$(read_port "$tmp/upstream.out")

nginx_port=$(free_port)
nginx_h2_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 8192; }
http {
  access_log off;
  # Its default (1000 requests, then the connection closes) would cut the h2c runs short: h2load
  # does not reconnect.
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream fake { server 127.0.0.1:$up_port; keepalive 128; }
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    client_max_body_size 4m;
    client_body_buffer_size 4m;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 120s;
    }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!); nginx_pid=$!

cat >"$tmp/vestigar.yaml" <<EOF
server:
  bind: 127.0.0.1:0
  upstream-url: http://127.0.0.1:$up_port/v1
  upstream-timeout-secs: 120
llm:
  endpoint: http://127.0.0.1:$up_port/local/v1/chat/completions
logging:
  level: info
EOF
"$vestigar_bin" -c "$tmp/vestigar.yaml" >"$tmp/vestigar.log" 2>&1 &
pids+=($!); vestigar_pid=$!
vestigar_port=$(listening_port "$vestigar_pid")
listening_port "$nginx_pid" >/dev/null || true
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.05
done

# --- traffic ----------------------------------------------------------------------------------
python3 - "$tmp" <<'EOF'
import json, sys
tmp = sys.argv[1]
def request(size, stream=False, model="bench-model"):
    filler = "x" * 64
    messages = [{"role": "system", "content": "You are a helpful code assistant."}]
    text = ""
    while len(json.dumps({"model": model, "messages": messages + [{"role": "user", "content": text}]})) < size:
        text += "Please design the module layout for a plugin system; " + filler + " "
    body = {"model": model, "messages": messages + [{"role": "user", "content": text}]}
    if stream:
        body["stream"] = True
    return json.dumps(body, separators=(",", ":"))
open(f"{tmp}/small.json", "w").write(request(1024))
open(f"{tmp}/large.json", "w").write(request(200 * 1024))
open(f"{tmp}/stream.json", "w").write(request(1024, stream=True))
open(f"{tmp}/gapped.json", "w").write(request(1024, stream=True, model="gapped"))
open(f"{tmp}/slow.json", "w").write(request(1024, stream=True, model="slow"))
EOF
for kind in small large stream gapped; do
  for bypass in 0 1; do
    cat >"$tmp/$kind-$bypass.lua" <<EOF
local f = io.open("$tmp/$kind.json", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
EOF
    if [[ $bypass == 1 ]]; then
      echo 'wrk.headers["x-vestigar-bypass"] = "true"' >>"$tmp/$kind-$bypass.lua"
    fi
  done
done

declare -A url=(
  [direct]="http://127.0.0.1:$up_port/v1/chat/completions"
  [nginx]="http://127.0.0.1:$nginx_port/v1/chat/completions"
  [bypass]="http://127.0.0.1:$vestigar_port/v1/chat/completions"
  [routed]="http://127.0.0.1:$vestigar_port/v1/chat/completions"
)
declare -A h2_url=(
  [nginx]="http://127.0.0.1:$nginx_h2_port/v1/chat/completions"
  [bypass]="http://127.0.0.1:$vestigar_port/v1/chat/completions"
  [routed]="http://127.0.0.1:$vestigar_port/v1/chat/completions"
)
declare -A bypass_header=([direct]=0 [nginx]=0 [bypass]=1 [routed]=0)
declare -A proc=([direct]="$fake_pid" [nginx]="$nginx_pid" [bypass]="$vestigar_pid" [routed]="$vestigar_pid")
targets=(direct nginx bypass routed)
results=$tmp/results.tsv
: >"$results"

to_ms() {  # wrk latency text (us, ms, s) to milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}
# CPU time (clock ticks, user + system) of processes and their children.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p" || true; done); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
ticks_per_s=$(getconf CLK_TCK)
# Appends "target proto kind conns rps p50 p99 rss errors cpu_us_per_request".
record() {
  local target=$1 proto=$2 kind=$3 conns=$4 rps=$5 p50=$6 p99=$7 errors=$8 requests=$9 ticks=${10}
  local cpu_us
  cpu_us=$(awk -v t="$ticks" -v hz="$ticks_per_s" -v n="$requests" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print 0 }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$target" "$proto" "$kind" "$conns" "$rps" "$p50" "$p99" \
    "$(peak_rss ${proc[$target]})" "${errors:-none}" "$cpu_us" >>"$results"
}
run_wrk() {  # target kind connections
  local target=$1 kind=$2 conns=$3 threads=2
  ((conns < 2)) && threads=1
  reset_peak ${proc[$target]}
  local before; before=$(cpu_ticks ${proc[$target]})
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 30s --latency \
    -s "$tmp/$kind-${bypass_header[$target]}.lua" "${url[$target]}" 2>&1)
  local ticks=$(($(cpu_ticks ${proc[$target]}) - before))
  local rps p50 p99 errors requests
  rps=$(awk '/^Requests\/sec:/{print $2}' <<<"$out")
  requests=$(awk '/requests in/{print $1}' <<<"$out")
  p50=$(to_ms "$(awk '$1=="50%"{print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1=="99%"{print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx|Socket errors/{printf "%s ", $0}' <<<"$out")
  record "$target" h1 "$kind" "$conns" "$rps" "$p50" "$p99" "$errors" "${requests:-0}" "$ticks"
}
run_h2load() {  # target kind connections (cleartext HTTP/2, one stream per connection at a time)
  local target=$1 kind=$2 conns=$3
  reset_peak ${proc[$target]}
  local before; before=$(cpu_ticks ${proc[$target]})
  local headers=(-H 'content-type: application/json')
  [[ ${bypass_header[$target]} == 1 ]] && headers+=(-H 'x-vestigar-bypass: true')
  local out
  out=$(h2load -c "$conns" -m 1 -D "$duration" -d "$tmp/$kind.json" "${headers[@]}" \
    "${h2_url[$target]}" 2>&1)
  local ticks=$(($(cpu_ticks ${proc[$target]}) - before))
  local rps requests mean errors
  rps=$(awk '/^finished in/{gsub(",", "", $4); print $4}' <<<"$out")
  requests=$(awk '/^requests:/{print $8}' <<<"$out")
  mean=$(to_ms "$(awk '/^time for request:/{print $6}' <<<"$out")")
  errors=$(awk '/^requests:/{ if ($10 + $12 + $14 > 0) printf "failed %s errored %s timeout %s", $10, $12, $14 }' <<<"$out")
  # h2load gives no percentiles: the mean stands in both latency columns.
  record "$target" h2c "$kind" "$conns" "${rps:-0}" "$mean" "$mean" "$errors" "${requests:-0}" "$ticks"
}

idle_rss=$(current_rss "$vestigar_pid")
# One request of each kind, each way, on both protocols: what serving maps in for good (code pages of the binary and
# its libraries, first-use state) apart from what the load itself leaves behind.
for kind in small large stream gapped; do
  for header in "x-vestigar-bypass: true" "x-vestigar-bypass: false"; do
    for proto in --http1.1 --http2-prior-knowledge; do
      curl -s -o /dev/null "$proto" -H "Content-Type: application/json" -H "$header" \
        --data-binary "@$tmp/$kind.json" "${url[bypass]}" || true
    done
  done
done
sleep 1
warm_rss=$(current_rss "$vestigar_pid")
echo "fake upstream :$up_port  nginx :$nginx_port  vestigar :$vestigar_port  (duration ${duration}s, $rounds rounds, $connections connections)"
for round in $(seq 1 "$rounds"); do
  [[ ${SKIP_LOAD:-0} == 1 ]] && break
  for kind in $kinds; do
    for target in "${targets[@]}"; do run_wrk "$target" "$kind" "$connections"; done
  done
  for kind in $kinds; do
    for target in nginx bypass; do run_h2load "$target" "$kind" "$connections"; done
  done
  if [[ " $kinds " == *" small "* ]]; then
    for target in direct bypass nginx; do run_wrk "$target" small 1; done
  fi
done

if [[ ${SKIP_LOAD:-0} != 1 ]]; then
# --- report -----------------------------------------------------------------------------------
python3 - "$results" <<'EOF'
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    t, proto, k, c, rps, p50, p99, rss, err, cpu = line.rstrip("\n").split("\t")
    rows[(t, proto, k, int(c))].append((float(rps or 0), float(p50), float(p99), int(rss), err, float(cpu)))
def med(values):
    return statistics.median(values)
order = ["direct", "nginx", "bypass", "routed"]
print(f"\n{'target':8} {'proto':5} {'traffic':7} {'conns':>5} {'req/s':>9} {'x nginx':>7} {'CPU us/req':>10} "
      f"{'p50 ms':>8} {'p99 ms':>8} {'peak RSS MiB':>12}  errors")
for (t, proto, k, c) in sorted(rows, key=lambda r: (r[3] != 64, r[1], r[2], order.index(r[0]))):
    v = rows[(t, proto, k, c)]
    rps, p50, p99, cpu = (med([x[i] for x in v]) for i in (0, 1, 2, 5))
    rss = max(x[3] for x in v) / 1024
    ng = rows.get(("nginx", proto, k, c))
    ratio = f"{rps / med([x[0] for x in ng]):.2f}" if ng and med([x[0] for x in ng]) > 0 else "-"
    errs = ";".join(sorted(set(x[4] for x in v)))
    print(f"{t:8} {proto:5} {k:7} {c:5} {rps:9.0f} {ratio:>7} {cpu:10.1f} {p50:8.3f} {p99:8.3f} {rss:12.1f}  {errs}")
d = rows.get(("direct", "h1", "small", 1)); b = rows.get(("bypass", "h1", "small", 1)); n = rows.get(("nginx", "h1", "small", 1))
if d and b:
    print(f"\nadded latency at concurrency 1 (1 KiB, bypass): p50 {1000 * (med([x[1] for x in b]) - med([x[1] for x in d])):+.0f} us, "
          f"p99 {1000 * (med([x[2] for x in b]) - med([x[2] for x in d])):+.0f} us over direct")
if d and n:
    print(f"nginx at concurrency 1: p50 {1000 * (med([x[1] for x in n]) - med([x[1] for x in d])):+.0f} us, "
          f"p99 {1000 * (med([x[2] for x in n]) - med([x[2] for x in d])):+.0f} us over direct")
EOF
fi

sleep 2
after_rss=$(current_rss "$vestigar_pid")
awk -v i="$idle_rss" -v w="$warm_rss" -v a="$after_rss" 'BEGIN {
  printf "vestigar RSS: idle %.1f MiB, after one request of each kind %.1f MiB, after the load %.1f MiB (%+.0f%% over idle)\n", i / 1024, w / 1024, a / 1024, (a - i) * 100 / i }'

# --- chunks out = chunks in -------------------------------------------------------------------
count_chunks() {  # url bodyfile -> number of non-final chunks in the raw chunked answer
  { curl -s --raw -N --http1.1 -H 'content-type: application/json' --data-binary @"$2" "$1" |
    grep -caE $'^[0-9a-f]+\r$' || true; } | awk '{print $1 - 1}'
}
echo
for body in gapped stream; do
  d=$(count_chunks "${url[direct]}" "$tmp/$body.json")
  n=$(count_chunks "${url[nginx]}" "$tmp/$body.json")
  v=$(count_chunks "${url[bypass]}" "$tmp/$body.json")
  gap=$([[ $body == gapped ]] && echo "1 ms apart" || echo "back to back")
  echo "chunks ($gap): upstream sends $d, nginx relays $n, vestigar relays $v"
done

# --- memory per live slow stream ----------------------------------------------------------------
slow_run() {  # target -> "baseline peak live" (KiB, KiB, connections)
  local target=$1 pidlist=${proc[$1]}
  local base; base=$(current_rss $pidlist)
  h2load --h1 -n "$slow_streams" -c "$slow_streams" -d "$tmp/slow.json" \
    -H 'content-type: application/json' "${url[$target]}" >"$tmp/h2load-$target.out" 2>&1 &
  local load=$!
  local peak=$base live=0
  while kill -0 "$load" 2>/dev/null; do
    local now; now=$(current_rss $pidlist)
    local conns; conns=$(ss -tnH state established "( dport = :$up_port )" 2>/dev/null | wc -l)
    ((now > peak)) && peak=$now
    ((conns > live)) && live=$conns
    sleep 0.5
  done
  wait "$load" || true
  echo "$base $peak $live $(awk '/requests:/{print $0; exit}' "$tmp/h2load-$target.out")"
}
echo
for target in bypass nginx; do
  read -r base peak live rest < <(slow_run "$target")
  per=$(( (peak - base) * 1024 / slow_streams ))
  echo "$slow_streams slow streams via $target: RSS $((base / 1024)) MiB -> $((peak / 1024)) MiB with $live live upstream connections: ~$((per / 1024)) KiB per stream ($rest)"
done
