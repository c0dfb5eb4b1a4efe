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
for tool in wrk nginx openssl "$server_bin"; do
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

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
head -c 200 /dev/zero | tr '\0' k > "$work/body.txt"
# nginx's workers drop root: they must be able to read the body, or every
# answer is a 404 and the comparison is meaningless. The key stays private.
chmod 755 "$work"
chmod 644 "$work/body.txt"
chmod 600 "$work/key.pem"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

"$server_bin" 127.0.0.1:0 > "$work/plain.port" & pids="$pids $!"
"$server_bin" 127.0.0.1:0 "$work/cert.pem" "$work/key.pem" > "$work/tls.port" & pids="$pids $!"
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
  url=$2
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "$url")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  printf '%-14s %12s req/s   p99 %s\n' "$label" "$rps" "$p99"
}
echo "wrk -t2 -c$conns -d${seconds}s, keep-alive, 200-byte answers, $(nproc) cores"
run "httpx plain" "http://127.0.0.1:$plain_port/"
run "nginx plain" "http://127.0.0.1:$nginx_port/"
run "httpx TLS" "https://127.0.0.1:$tls_port/"
run "nginx TLS" "https://127.0.0.1:$nginx_tls_port/"
