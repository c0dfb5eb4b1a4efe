#!/bin/sh
# Load test of the HTTP layer beside nginx, on loopback, plain and TLS:
# wrk with keep-alive against a handler that answers 200 bytes, and nginx
# serving a 200-byte file with the same certificate and TLS versions.
# Usage: internal/httpx/httpx_bench.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -eu
build=${1:?usage: httpx_bench.sh BUILD_DIR [SECONDS] [CONNECTIONS]}
seconds=${2:-10}
conns=${3:-64}
server_bin=$build/internal/httpx/httpx_bench_server
[ -x "$server_bin" ] || { echo "missing: $server_bin" >&2; exit 1; }
. "$(dirname "$0")/bench_nginx.sh"

"$server_bin" 127.0.0.1:0 > "$work/plain.port" & pids="$pids $!"
"$server_bin" 127.0.0.1:0 "$work/cert.pem" "$work/key.pem" > "$work/tls.port" & pids="$pids $!"
plain_port=$(wait_port "$work/plain.port")
tls_port=$(wait_port "$work/tls.port")
start_nginx

echo "wrk -t2 -c$conns -d${seconds}s, keep-alive, 200-byte answers, $(nproc) cores"
run "httpx plain" "http://127.0.0.1:$plain_port/"
run "nginx plain" "http://127.0.0.1:$nginx_port/"
run "httpx TLS" "https://127.0.0.1:$tls_port/"
run "nginx TLS" "https://127.0.0.1:$nginx_tls_port/"
