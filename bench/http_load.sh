#!/usr/bin/env bash
# Loopback load on GET /health: vestigar (Release build) against nginx answering `return 200` with
# the same body and headers, in the same run and interleaved, so that both see the same machine
# load. HTTP/1.1 with wrk, cleartext HTTP/2 (prior knowledge) with h2load.
#
#   bench/http_load.sh            # 3 rounds x 5 s per tool and server, 64 connections
#   ROUNDS=1 DURATION=3 bench/http_load.sh
#
# Prints requests per second per round and the median ratio vestigar / nginx per protocol.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${VESTIGAR_BINARY:-$root/build/release/src/main/vestigar}
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
connections=${CONNECTIONS:-64}
client_threads=${CLIENT_THREADS:-2}
nginx_workers=${NGINX_WORKERS:-$(nproc)}

for tool in wrk h2load nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x $binary ]] || { echo "missing Release binary: $binary" >&2; exit 1; }

source "$root/bench/lib.sh"

# Bounded wait until a server answers GET /health.
wait_ready() {
  local url=$1 flag=$2
  for _ in $(seq 1 100); do
    if curl -s --noproxy '*' $flag -o /dev/null --max-time 1 "$url"; then return 0; fi
    sleep 0.1
  done
  echo "not ready: $url" >&2
  exit 1
}

body='{"service":"vestigar","status":"healthy","version":"0.1.0"}'
vestigar_port=$(free_port)
nginx_port=$(free_port)
nginx_h2_port=$(free_port)

cat >"$tmp/vestigar.yaml" <<EOF
server:
  bind: "127.0.0.1:$vestigar_port"
EOF
"$binary" -c "$tmp/vestigar.yaml" -l warn >"$tmp/vestigar.log" 2>&1 &
pids+=($!)

mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_h2_port http2;
    location = /health {
      default_type application/json;
      add_header access-control-allow-origin * always;
      add_header vary "origin, access-control-request-method, access-control-request-headers" always;
      return 200 '$body';
    }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx/stdout.log" 2>&1 &
pids+=($!)

vestigar_url="http://127.0.0.1:$vestigar_port/health"
nginx_url="http://127.0.0.1:$nginx_port/health"
nginx_h2_url="http://127.0.0.1:$nginx_h2_port/health"
wait_ready "$vestigar_url" --http1.1
wait_ready "$nginx_url" --http1.1
wait_ready "$nginx_h2_url" --http2-prior-knowledge
[[ $(curl -s --noproxy '*' "$vestigar_url") == "$body" ]] || { echo "unexpected vestigar body" >&2; exit 1; }

wrk_rps() {
  wrk -t "$client_threads" -c "$connections" -d "${duration}s" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
h2load_rps() {
  h2load -t "$client_threads" -c "$connections" -m 10 -D "$duration" "$1" |
    awk '/^finished in/ { print $4 }'
}

declare -a v1 n1 v2 n2
for round in $(seq 1 "$rounds"); do
  v1+=("$(wrk_rps "$vestigar_url")")
  n1+=("$(wrk_rps "$nginx_url")")
  v2+=("$(h2load_rps "$vestigar_url")")
  n2+=("$(h2load_rps "$nginx_h2_url")")
  printf 'round %d  HTTP/1.1 vestigar %10.0f  nginx %10.0f   h2c vestigar %10.0f  nginx %10.0f\n' \
    "$round" "${v1[-1]}" "${n1[-1]}" "${v2[-1]}" "${n2[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
report() {
  local name=$1 ours=$2 theirs=$3
  awk -v n="$name" -v o="$ours" -v t="$theirs" \
    'BEGIN { printf "%-8s median req/s: vestigar %.0f, nginx %.0f, ratio %.2f\n", n, o, t, o / t }'
}
report "HTTP/1.1" "$(median "${v1[@]}")" "$(median "${n1[@]}")"
report "h2c" "$(median "${v2[@]}")" "$(median "${n2[@]}")"
