#!/bin/sh
# Download speed of one large HTTPS answer on loopback, ours beside nginx:
# httpx_bench_server answers every request with one in-memory body of MB MiB
# (Content-Length set, one Write), nginx serves a file of the same size with
# the same certificate and TLS versions, and curl fetches each RUNS times,
# alternating. Prints MB/s per download, the medians and their ratio.
# Usage: internal/httpx/httpx_throughput.sh BUILD_DIR [MB] [RUNS]
set -eu
build=${1:?usage: httpx_throughput.sh BUILD_DIR [MB] [RUNS]}
mb=${2:-180}
runs=${3:-5}
server_bin=$build/internal/httpx/httpx_bench_server
[ -x "$server_bin" ] || { echo "missing: $server_bin" >&2; exit 1; }
command -v curl >/dev/null 2>&1 || { echo "missing: curl" >&2; exit 1; }
. "$(dirname "$0")/bench_nginx.sh"

"$server_bin" --body-mb="$mb" 127.0.0.1:0 "$work/cert.pem" "$work/key.pem" > "$work/tls.port" &
pids="$pids $!"
tls_port=$(wait_port "$work/tls.port")
start_nginx
# nginx opens the file per request: swap the large one in once it is up, so
# its start-up probe stays cheap.
head -c "$((mb * 1048576))" /dev/urandom > "$work/large"
chmod 644 "$work/large"
mv "$work/large" "$work/body.txt"

size=$((mb * 1048576))
echo "curl -k over TLS on loopback, $mb MiB body, $runs runs each, $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
compare_downloads httpx "https://127.0.0.1:$tls_port/"
