# Sourced by the load-test scripts that compare one of our servers with nginx
# on loopback. Provides what bench_common.sh does, with cert.pem, key.pem and
# a 200-byte body.txt in `work`, and `wait_port FILE`,
# `start_nginx` (sets nginx_port and nginx_tls_port), `run LABEL WRK-ARGS...`
# (expects `seconds` and `conns`) and `compare_downloads LABEL URL
# [CURL-ARGS...]` (expects `size` and `runs`). Set `nginx_extra` before
# sourcing to add directives to nginx's http block.

for tool in wrk nginx openssl python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

. "$(dirname "$0")/../httpx/bench_common.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
head -c 200 /dev/zero | tr '\0' k > "$work/body.txt"
# nginx's workers drop root: they must be able to read the body, or every
# answer is a 404 and the comparison is meaningless. The key stays private.
chmod 755 "$work"
chmod 644 "$work/body.txt"
chmod 600 "$work/key.pem"

# Waits until a server has written its port to FILE, then prints it.
wait_port() {
  while [ ! -s "$1" ]; do sleep 0.1; done
  cat "$1"
}

start_nginx() {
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
  ${nginx_extra:-}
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
}

run() {
  label=$1
  shift
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "$@")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  bad=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  printf '%-18s %12s req/s   p99 %-9s %s\n' "$label" "$rps" "$p99" "${bad:+non-2xx $bad}"
}

# Prints MB/s (10^6 bytes per second) of one download of `size` bytes; fails
# on a short one.
fetch_mbps() {
  curl -k -s -o /dev/null -w '%{size_download} %{time_total}' "$@" | awk -v want="$size" '{
    if ($1 != want) { printf "short download: %s of %s bytes\n", $1, want > "/dev/stderr"; exit 1 }
    printf "%.0f\n", $1 / $2 / 1e6 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Downloads URL (with CURL-ARGS) and nginx's body over TLS `runs` times each,
# alternating, and prints MB/s per download, the medians and their ratio.
compare_downloads() {
  label=$1
  shift
  ours=""
  theirs=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    a=$(fetch_mbps "$@")
    b=$(fetch_mbps "https://127.0.0.1:$nginx_tls_port/")
    printf 'run %d   %s %5s MB/s   nginx %5s MB/s\n' "$((i + 1))" "$label" "$a" "$b"
    ours="$ours $a"
    theirs="$theirs $b"
    i=$((i + 1))
  done
  m_ours=$(echo $ours | tr ' ' '\n' | median)
  m_theirs=$(echo $theirs | tr ' ' '\n' | median)
  printf 'median  %s %5s MB/s   nginx %5s MB/s   ratio %.2f\n' "$label" "$m_ours" "$m_theirs" \
    "$(echo "$m_ours $m_theirs" | awk '{ print $1 / $2 }')"
}
