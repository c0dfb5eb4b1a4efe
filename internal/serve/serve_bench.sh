#!/bin/sh
# Load test of GET /v1/health through the whole /v1 chain (method check,
# bearer authentication, client and content tracking, routing, JSON) beside
# nginx serving a 200-byte file, on loopback, plain and TLS, with keep-alive.
# Usage: internal/serve/serve_bench.sh BUILD_DIR [SECONDS] [CONNECTIONS]
set -eu
build=${1:?usage: serve_bench.sh BUILD_DIR [SECONDS] [CONNECTIONS]}
seconds=${2:-10}
conns=${3:-64}
server_bin=$build/internal/serve/serve_bench_server
[ -x "$server_bin" ] || { echo "missing: $server_bin" >&2; exit 1; }
. "$(dirname "$0")/../httpx/bench_nginx.sh"

token=$(openssl rand -hex 32)
mkdir -p "$work/plain" "$work/tls"
"$server_bin" "$work/plain" "$token" 127.0.0.1:0 > "$work/plain.port" & pids="$pids $!"
"$server_bin" "$work/tls" "$token" 127.0.0.1:0 "$work/cert.pem" "$work/key.pem" \
  > "$work/tls.port" & pids="$pids $!"
plain_port=$(wait_port "$work/plain.port")
tls_port=$(wait_port "$work/tls.port")
start_nginx

auth="Authorization: Bearer $token"
echo "wrk -t2 -c$conns -d${seconds}s, keep-alive, $(nproc) cores"
run "health plain" -H "$auth" "http://127.0.0.1:$plain_port/v1/health"
run "nginx plain" "http://127.0.0.1:$nginx_port/"
run "health TLS" -H "$auth" "https://127.0.0.1:$tls_port/v1/health"
run "nginx TLS" "https://127.0.0.1:$nginx_tls_port/"
