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
for tool in wrk nginx openssl python3 "$server_bin"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

token=$(openssl rand -hex 32)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
head -c 200 /dev/zero | tr '\0' k > "$work/body.txt"
# nginx's workers drop to an unprivileged user: let them read the file.
chmod 755 "$work"
chmod 644 "$work/body.txt"
chmod 600 "$work/key.pem"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$work/plain" "$work/tls"
"$server_bin" "$work/plain" "$token" 127.0.0.1:0 > "$work/plain.port" & pids="$pids $!"
"$server_bin" "$work/tls" "$token" 127.0.0.1:0 "$work/cert.pem" "$work/key.pem" \
  > "$work/tls.port" & pids="$pids $!"
for f in plain tls; do
  while [ ! -s "$work/$f.port" ]; do sleep 0.1; done
done
plain_port=$(cat "$work/plain.port")
tls_port=$(cat "$work/tls.port")
nginx_port=$(free_port)
nginx_tls_port=$(free_port)

mkdir -p "$work/nginx/logs"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work;
    location / { try_files /body.txt =404; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx.conf" & pids="$pids $!"
until wrk -t1 -c1 -d1s "http://127.0.0.1:$nginx_port/" >/dev/null 2>&1; do sleep 0.2; done

run() {
  label=$1
  shift
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "$@")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  bad=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  printf '%-18s %12s req/s   p99 %-9s %s\n' "$label" "$rps" "$p99" "${bad:+non-2xx $bad}"
}
auth="Authorization: Bearer $token"
echo "wrk -t2 -c$conns -d${seconds}s, keep-alive, $(nproc) cores"
run "health plain" -H "$auth" "http://127.0.0.1:$plain_port/v1/health"
run "nginx plain" "http://127.0.0.1:$nginx_port/"
run "health TLS" -H "$auth" "https://127.0.0.1:$tls_port/v1/health"
run "nginx TLS" "https://127.0.0.1:$nginx_tls_port/"
