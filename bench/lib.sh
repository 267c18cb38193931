# Shared by the benchmark scripts (sourced, not run). Sets `tmp` to a fresh folder and `pids` to
# an empty list; every process a script starts goes into `pids` and is killed by its PID at exit,
# together with the folder.

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits (at most 10 s) for the first line "PORT n" of a file and prints n.
read_port() {
  local file=$1
  for _ in $(seq 1 200); do
    if [[ -s $file ]] && grep -q '^PORT ' "$file"; then awk '/^PORT /{print $2; exit}' "$file"; return; fi
    sleep 0.05
  done
  echo "no port in $file" >&2; exit 1
}

# The TCP port a process listens on after binding port 0. Waits at most 60 s: under valgrind
# start-up takes seconds.
listening_port() {
  local pid=$1
  for _ in $(seq 1 600); do
    local port
    port=$(ss -ltnpH 2>/dev/null | awk -v p="pid=$pid," '$0 ~ p {split($4, a, ":"); print a[length(a)]; exit}')
    if [[ -n $port ]]; then echo "$port"; return; fi
    sleep 0.1
  done
  echo "process $pid does not listen" >&2; exit 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
