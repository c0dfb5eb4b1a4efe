#!/bin/sh
# `korvalind serve` at line rate, side by side with nginx on loopback over
# HTTPS (the daemon's own certificate, TLS 1.2/1.3 on both; nginx with 4
# workers, sendfile and keep-alive, on unprivileged ports from a config in a
# temporary directory), in alternating rounds of `wrk -t4 -c64 --latency`:
#   - a 25 KB thumbnail;
#   - a 3 MiB original;
#   - /v1/health beside nginx serving the health answer's bytes as a file;
#   - the manifest of the 200,000-asset synthetic catalog beside nginx
#     serving the same bytes;
#   - a 256 MiB upload beside `dd conv=fdatasync` of the same bytes to the
#     same disk (curl, one at a time).
# Both servers are pinned to the same cores (SERVER_CPUS, default 0-3) and
# wrk to others (CLIENT_CPUS, default 4-7). Per CPU-second is what each
# server did per second of CPU it used (user + system, from /proc/PID/stat;
# nginx's master and workers together). Reported: medians of the rounds,
# the ratio korvalind/nginx, p99 latency, and the load before and after
# (the figures mean little on a busy machine).
#
# Usage: bench/serve_line_rate.sh BUILD_DIR [SECONDS] [ROUNDS]
# ROWS picks rows (default "thumbnail original health manifest upload");
# UPLOAD_MIB and UPLOAD_RUNS size the upload row (256, 3).
set -eu
build=${1:?usage: serve_line_rate.sh BUILD_DIR [SECONDS] [ROUNDS]}
build=$(cd "$build" && pwd -P)
seconds=${2:-10}
rounds=${3:-3}
rows=${ROWS:-thumbnail original health manifest upload}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
upload_mib=${UPLOAD_MIB:-256}
upload_runs=${UPLOAD_RUNS:-3}
daemon=$build/cmd/korvalind/korvalind
make_catalog=$build/bench/make_catalog
[ -x "$daemon" ] || { echo "missing: $daemon" >&2; exit 1; }
for tool in wrk nginx openssl curl convert dd taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

# The work directory lies on the disk of the build tree (uploads and dd
# write there), not in a tmpfs.
mkdir -p "$build/bench"
BENCH_TMP=$build/bench
. "$(dirname "$0")/../internal/httpx/bench_common.sh"
# nginx's workers drop root: they must be able to reach and read the files.
chmod 755 "$work"

load() { uptime | sed 's/.*load average: *//'; }
load_start=$(load)

# ---- The library: a still whose thumbnail becomes a 25 KB file, a 3 MiB
# original.
mkdir -p "$work/photos/inbox" "$work/data" "$work/www"
head -c 3145728 /dev/urandom > "$work/photos/original.mov"
convert -size 640x480 plasma:fractal -quality 90 "$work/photos/still.jpg"
"$daemon" scan --out "$work/data" --allow "$work" --root "$work/photos" --device-id bench \
  > "$work/scan.log" 2>&1 || { cat "$work/scan.log" >&2; exit 1; }
python3 - "$work/data/manifest.json" > "$work/members" <<'PY'
import json, os, sys
for asset in json.load(open(sys.argv[1]))["assets"]:
    for m in asset["members"]:
        print(m["path"], m["fileId"], os.path.basename(m.get("thumbnail", "-")) or "-",
              m.get("thumbnailRevision", "-") or "-")
PY
member() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$work/members"; }
original_id=$(member original.mov 2)
still_id=$(member still.jpg 2)
thumb_name=$(member still.jpg 3)
thumb_rev=$(member still.jpg 4)
head -c 25600 /dev/urandom > "$work/www/thumbnail"
cp "$work/www/thumbnail" "$work/data/thumbnails/$thumb_name"
# The same file for both, linked rather than copied: a copy's pages may sit
# in the page cache in larger pieces than the original's, and reading them is
# then cheaper for whichever server has the copy.
ln "$work/photos/original.mov" "$work/www/original"

token=$(openssl rand -hex 32)
auth="Authorization: Bearer $token"
# Starts a daemon over DATA on the server cores; sets daemon_pid and url.
start_daemon() { # DATA EXTRA-FLAGS...
  data=$1
  shift
  port=$(free_port)
  # No D-Bus: nothing can reach a responder on the machine's network.
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent taskset -c "$server_cpus" "$daemon" serve \
    --out "$data" --token "$token" --listen "127.0.0.1:$port" --mdns=false "$@" \
    >> "$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids="$pids $daemon_pid"
  url="https://127.0.0.1:$port"
  until curl -ks -o /dev/null -H "$auth" "$url/v1/health"; do
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log" >&2; exit 1; }
    sleep 0.05
  done
}
start_daemon "$work/data" --allow "$work" --inbox "$work/photos/inbox" --user bench
media_pid=$daemon_pid
media_url=$url
curl -ks -H "$auth" -o "$work/www/health" "$media_url/v1/health"

manifest_pid=""
case " $rows " in *" manifest "*)
  [ -x "$make_catalog" ] || { echo "missing: $make_catalog" >&2; exit 1; }
  mkdir -p "$work/catalog"
  echo "placing the 200,000-asset catalog (built once per build tree; the first time takes minutes)"
  "$make_catalog" "$build/bench" "$work/catalog/state.db"
  start_daemon "$work/catalog" --allow "$work/photos"
  manifest_pid=$daemon_pid
  manifest_url=$url
  curl -ks -H "$auth" -o "$work/www/manifest" "$manifest_url/v1/manifest"
  ;;
esac

# ---- nginx with the daemon's certificate, serving the same bytes.
cp "$work/data/tls/cert.pem" "$work/cert.pem"
cp "$work/data/tls/key.pem" "$work/key.pem"
chmod 600 "$work/key.pem"
chmod 755 "$work/www"
chmod 644 "$work/www"/*
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx.conf" &
nginx_pid=$!
pids="$pids $nginx_pid"
nginx_url="https://127.0.0.1:$nginx_port"
until curl -ks -o /dev/null "$nginx_url/health"; do
  kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start" >&2; exit 1; }
  sleep 0.05
done

# ---- Reading wrk and /proc.
to_ms() { # "1.23ms" / "850.00us" / "1.02s"
  echo "$1" | awk '{ v = $1 + 0; if ($1 ~ /us$/) v /= 1000; else if ($1 ~ /[^m]s$/) v *= 1000; print v }'
}
to_bytes() { # "1.23GB" / "512.00MB" / "12KB" / "900B"
  echo "$1" | awk '{ v = $1 + 0; u = 1
    if ($1 ~ /KB$/) u = 1024; else if ($1 ~ /MB$/) u = 1048576; else if ($1 ~ /GB$/) u = 1073741824
    printf "%.0f\n", v * u }'
}
# CPU seconds (user + system) used so far by the processes PIDS.
cpu_s() {
  for pid in "$@"; do cat "/proc/$pid/stat"; done |
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); t += $12 + $13 } END { printf "%.3f", t / hz }'
}
nginx_pids() { echo "$nginx_pid $(ps -o pid= --ppid "$nginx_pid" | tr '\n' ' ')"; }
# One wrk run against URL (with HEADER-ARGS); sets rps, bps, p99_ms and
# per_cpu (requests per CPU-second of PIDS).
measure() { # PIDS URL WRK-ARGS...
  who=$1
  shift
  before=$(cpu_s $who)
  out=$(taskset -c "$client_cpus" wrk -t4 -c64 -d"${seconds}s" --timeout 30s --latency "$@")
  after=$(cpu_s $who)
  if echo "$out" | grep -q "Non-2xx"; then
    echo "$out" >&2
    echo "non-2xx answers" >&2
    exit 1
  fi
  rps=$(echo "$out" | awk '/Requests\/sec/ { print $2 }')
  requests=$(echo "$out" | awk '/requests in/ { print $1 }')
  p99_ms=$(to_ms "$(echo "$out" | awk '$1 == "99%" { print $2 }')")
  bps=$(to_bytes "$(echo "$out" | awk '/Transfer\/sec/ { print $2 }')")
  per_cpu=$(echo "$requests $after $before" | awk '{ d = $2 - $3; printf "%.0f", (d > 0 ? $1 / d : 0) }')
  # Bytes per CPU-second: a large answer may not finish within a run.
  per_cpu_bytes=$(echo "$bps $seconds $after $before" |
    awk '{ d = $3 - $4; printf "%.0f", (d > 0 ? $1 * $2 / d : 0) }')
}
# sort -g: figures may come in exponent form, which sort -n misreads.
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", ($2 > 0 ? $1 / $2 : 0) }'; }
mb() { echo "$1" | awk '{ printf "%.0f", $1 / 1e6 }'; }

table=""
add_row() { table="$table$(printf '%-30s|%12s|%12s|%6s|%9s|%9s|%9s' "$@")
"; }

# Alternating rounds of wrk; UNIT "req/s" compares requests per second,
# "MB/s" bytes per second.
compare() { # LABEL UNIT OUR-PID OUR-URL NGINX-URL
  label=$1 unit=$2 our_pid=$3 our_url=$4 their_url=$5
  o_rate="" o_cpu="" o_p99="" t_rate="" t_cpu="" t_p99=""
  echo
  echo "$label: wrk -t4 -c64 -d${seconds}s, $rounds rounds, alternating"
  i=1
  while [ "$i" -le "$rounds" ]; do
    measure "$our_pid" -H "$auth" "$our_url"
    a_rps=$rps a_bps=$bps a_p99=$p99_ms a_cpu=$per_cpu a_cpu_bytes=$per_cpu_bytes
    measure "$(nginx_pids)" "$their_url"
    printf 'round %d  korvalind %9.0f req/s %6s MB/s p99 %7.2f ms %8s req/CPU-s %6s MB/CPU-s | nginx %9.0f req/s %6s MB/s p99 %7.2f ms %8s req/CPU-s %6s MB/CPU-s\n' \
      "$i" "$a_rps" "$(mb "$a_bps")" "$a_p99" "$a_cpu" "$(mb "$a_cpu_bytes")" "$rps" "$(mb "$bps")" \
      "$p99_ms" "$per_cpu" "$(mb "$per_cpu_bytes")"
    if [ "$unit" = "MB/s" ]; then
      a_rate=$a_bps t_rate1=$bps
      a_cpu=$a_cpu_bytes per_cpu=$per_cpu_bytes
    else
      a_rate=$a_rps t_rate1=$rps
    fi
    o_rate="$o_rate $a_rate" o_cpu="$o_cpu $a_cpu" o_p99="$o_p99 $a_p99"
    t_rate="$t_rate $t_rate1" t_cpu="$t_cpu $per_cpu" t_p99="$t_p99 $p99_ms"
    i=$((i + 1))
  done
  mo=$(echo "$o_rate" | median) mt=$(echo "$t_rate" | median)
  co=$(echo "$o_cpu" | median) ct=$(echo "$t_cpu" | median)
  po=$(echo "$o_p99" | median) pt=$(echo "$t_p99" | median)
  if [ "$unit" = "MB/s" ]; then show_o="$(mb "$mo") MB/s" show_t="$(mb "$mt") MB/s"
  else show_o="$(printf '%.0f' "$mo") req/s" show_t="$(printf '%.0f' "$mt") req/s"; fi
  add_row "$label" "$show_o" "$show_t" "$(ratio "$mo" "$mt")x" "$(ratio "$co" "$ct")x" \
    "${po}ms" "${pt}ms"
}

echo "$(nproc) cores; servers on cores $server_cpus, wrk on $client_cpus; load at start: $load_start"
for row in $rows; do
  case $row in
    thumbnail)
      compare "25 KB thumbnail" "req/s" "$media_pid" \
        "$media_url/v1/thumbnails/$still_id?v=$thumb_rev" "$nginx_url/thumbnail" ;;
    original)
      compare "3 MiB original" "MB/s" "$media_pid" "$media_url/v1/originals/$original_id" \
        "$nginx_url/original" ;;
    health)
      compare "/v1/health vs $(wc -c < "$work/www/health")-byte file" "req/s" "$media_pid" \
        "$media_url/v1/health" "$nginx_url/health" ;;
    manifest)
      compare "manifest, 200,000 assets" "MB/s" "$manifest_pid" "$manifest_url/v1/manifest" \
        "$nginx_url/manifest" ;;
    upload)
      bytes=$((upload_mib * 1024 * 1024))
      head -c "$bytes" /dev/urandom > "$work/source"
      sha=$(sha256sum "$work/source" | cut -d' ' -f1)
      now() { date +%s.%N; }
      dd_rate() {
        started=$(now)
        taskset -c "$server_cpus" dd if="$work/source" of="$work/photos/dd.out" bs=1M \
          conv=fdatasync 2>/dev/null
        echo "$bytes $started $(now)" | awk '{ printf "%.0f", $1 / ($3 - $2) / 1e6 }'
        rm -f "$work/photos/dd.out"
      }
      upload_rate() {
        took=$(taskset -c "$client_cpus" curl -ks -H "$auth" -T "$work/source" -o "$work/answer" \
          -w '%{time_total}' "$media_url/v1/upload/$sha?device=bench&date=2024-05-01&filename=run.bin")
        case $(cat "$work/answer") in
          *'"stored"'*) ;;
          *) echo "upload failed: $(cat "$work/answer")" >&2; exit 1 ;;
        esac
        rm -f "$work/photos/inbox/bench/bench/2024-05-01/run.bin"
        echo "$bytes $took" | awk '{ printf "%.0f", $1 / $2 / 1e6 }'
      }
      echo
      echo "$upload_mib MiB upload over HTTPS (curl) vs dd conv=fdatasync, $upload_runs runs, alternating"
      ours="" theirs=""
      i=1
      while [ "$i" -le "$upload_runs" ]; do
        a=$(upload_rate)
        b=$(dd_rate)
        printf 'run %d  korvalind %5s MB/s | dd %5s MB/s\n' "$i" "$a" "$b"
        ours="$ours $a" theirs="$theirs $b"
        i=$((i + 1))
      done
      mo=$(echo "$ours" | median) mt=$(echo "$theirs" | median)
      add_row "$upload_mib MiB upload vs dd" "$mo MB/s" "$mt MB/s" "$(ratio "$mo" "$mt")x" "" "" ""
      rm -f "$work/source"
      ;;
    *) echo "unknown row: $row" >&2; exit 1 ;;
  esac
done

echo
printf '%-30s|%12s|%12s|%6s|%9s|%9s|%9s\n' "Request" "korvalind" "nginx / dd" "Ratio" "per CPU-s" \
  "p99 ours" "p99 nginx"
printf '%s' "$table"
echo "load at start: $load_start; at end: $(load)"
