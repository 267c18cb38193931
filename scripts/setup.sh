#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with, and the test-only
# npm packages. Installs only what is missing; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libcurl4-openssl-dev libssl-dev libfyaml-dev libcli11-dev libfmt-dev libicu-dev
  libmimalloc-dev libsimdjson-dev
  libgtest-dev googletest libbenchmark-dev clang-16 libclang-rt-16-dev clang-format
  curl openssl ca-certificates wrk nghttp2-client nghttp2-server hyperfine nginx valgrind strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm run the end-to-end tests with the official SDK. A machine may already have a
# Node.js build that bundles npm (and conflicts with Debian's npm package): only the commands count.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The client SDKs of the end-to-end tests (test-only), exactly as the lock file pins them. They are
# installed again whenever the lock file differs from the one last installed, so a pull that adds
# or bumps a package needs nothing but this script.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
e2e="$here/tests/e2e"
if [[ -f "$e2e/package-lock.json" ]]; then
  stamp="$e2e/node_modules/.vestigar-lock.sha256"
  want=$(sha256sum "$e2e/package-lock.json" | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
fi
