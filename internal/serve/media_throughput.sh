#!/bin/sh
# What phones download, side by side with nginx on loopback: `korvalind
# serve` over a scanned tree and nginx serving the very same files with the
# daemon's certificate and TLS versions, measured with wrk in alternating
# rounds (the machine may be shared: the load is printed before and after).
#   - a 25 KB thumbnail, asked by its thumbnail revision (requests/s, p99);
#     target: at least 0.5x nginx's requests/s, p99 at most 2x nginx's;
#   - a 3 MiB original (bytes/s); target: at least 0.8x nginx's;
#   - the same original over plain HTTP (the daemon sends files with
#     sendfile; nginx with `sendfile on`);
#   - renditions of a 12 MP JPEG at max_edge=2048 (per second; one at a time);
#   - the daemon's resident memory while a 4 GiB original streams over plain
#     HTTP and over HTTPS; target: less than 20 MB above rest.
# Usage: internal/serve/media_throughput.sh BUILD_DIR [SECONDS] [ROUNDS]
set -eu
build=${1:?usage: media_throughput.sh BUILD_DIR [SECONDS] [ROUNDS]}
seconds=${2:-8}
rounds=${3:-3}
daemon=$build/cmd/korvalind/korvalind
[ -x "$daemon" ] || { echo "missing: $daemon" >&2; exit 1; }
for tool in curl convert; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done
nginx_extra="sendfile on;"
. "$(dirname "$0")/../httpx/bench_nginx.sh"

load() { uptime | sed 's/.*load average: *//'; }
echo "$(nproc) cores, load at start: $(load)"

# ---- The library: a thumbnail, a 3 MiB original, a 12 MP still, a 4 GiB
# original (sparse: what it costs the daemon is the point, not the disk).
mkdir -p "$work/photos" "$work/data"
head -c 3145728 /dev/urandom > "$work/photos/original.mov"
convert -size 4000x3000 plasma:fractal -quality 92 "$work/photos/still.jpg"
truncate -s 4G "$work/photos/huge.mov"
"$daemon" scan --out "$work/data" --allow "$work" --root "$work/photos" --device-id bench \
  > "$work/scan.log" 2>&1 || { cat "$work/scan.log" >&2; exit 1; }
# One line per member: path, file id, thumbnail name, thumbnail revision,
# asset revision.
python3 - "$work/data/manifest.json" > "$work/members" <<'PY'
import json, os, sys
for asset in json.load(open(sys.argv[1]))["assets"]:
    for m in asset["members"]:
        print(m["path"], m["fileId"], os.path.basename(m.get("thumbnail", "-")) or "-",
              m.get("thumbnailRevision", "-") or "-", asset["ref"]["revision"])
PY
member() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$work/members"; }
original_id=$(member original.mov 2)
still_id=$(member still.jpg 2)
still_rev=$(member still.jpg 5)
huge_id=$(member huge.mov 2)
thumb_name=$(member still.jpg 3)
thumb_rev=$(member still.jpg 4)
# The still's thumbnail becomes a 25 KB file: the daemon serves its bytes
# whatever they are, and nginx serves the same ones.
head -c 25600 /dev/urandom > "$work/thumb25k"
cp "$work/thumb25k" "$work/data/thumbnails/$thumb_name"

token=$(openssl rand -hex 32)
auth="Authorization: Bearer $token"
start_daemon() { # PORT TLS
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$daemon" serve --out "$work/data" \
    --allow "$work" --token "$token" --listen "127.0.0.1:$1" --mdns=false --tls="$2" \
    >> "$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids="$pids $daemon_pid"
  scheme=https
  [ "$2" = true ] || scheme=http
  until curl -ks -o /dev/null -H "$auth" "$scheme://127.0.0.1:$1/v1/health"; do sleep 0.05; done
}
tls_port=$(free_port)
start_daemon "$tls_port" true
tls_pid=$daemon_pid
plain_port=$(free_port)
start_daemon "$plain_port" false
plain_pid=$daemon_pid

cp "$work/data/tls/cert.pem" "$work/cert.pem"
cp "$work/data/tls/key.pem" "$work/key.pem"
chmod 600 "$work/key.pem"
start_nginx
# nginx serves body.txt; each part swaps in its file.
serve_with_nginx() {
  cp "$1" "$work/next"
  chmod 644 "$work/next"
  mv "$work/next" "$work/body.txt"
}

# ---- wrk, read into numbers.
to_ms() { # "1.23ms" / "850.00us" / "1.02s"
  echo "$1" | awk '{ v = $1 + 0; if ($1 ~ /us$/) v /= 1000; else if ($1 ~ /[^m]s$/) v *= 1000; print v }'
}
to_bytes() { # "1.23GB" / "512.00MB" / "12KB" / "900B"
  echo "$1" | awk '{ v = $1 + 0; u = 1
    if ($1 ~ /KB$/) u = 1024; else if ($1 ~ /MB$/) u = 1048576; else if ($1 ~ /GB$/) u = 1073741824
    printf "%.0f\n", v * u }'
}
# Sets rps, p99_ms and bps for one wrk run (threads, connections, then wrk's
# own arguments); fails on a non-2xx answer.
measure() {
  threads=$1
  connections=$2
  shift 2
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@")
  if echo "$out" | grep -q "Non-2xx"; then
    echo "$out" >&2
    echo "non-2xx answers" >&2
    exit 1
  fi
  rps=$(echo "$out" | awk '/Requests\/sec/ { print $2 }')
  requests=$(echo "$out" | awk '/requests in/ { print $1 }')
  p99_ms=$(to_ms "$(echo "$out" | awk '$1 == "99%" { print $2 }')")
  bps=$(to_bytes "$(echo "$out" | awk '/Transfer\/sec/ { print $2 }')")
}
# The CPU time a process has used, user and system, in microseconds.
cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1e6 / hz }' "/proc/$1/stat"; }
# sort -g: figures may come in exponent form, which sort -n misreads.
median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }
mbps() { echo "$1" | awk '{ printf "%.0f", $1 / 1e6 }'; }

# ---- 25 KB thumbnails over HTTPS.
serve_with_nginx "$work/thumb25k"
thumb_url="https://127.0.0.1:$tls_port/v1/thumbnails/$still_id?v=$thumb_rev"
ours_rps=""; ours_p99=""; theirs_rps=""; theirs_p99=""; ours_cpu=""
echo
echo "25 KB thumbnail over HTTPS: wrk -t2 -c32 -d${seconds}s, $rounds rounds, alternating"
i=1
while [ "$i" -le "$rounds" ]; do
  cpu_before=$(cpu_us "$tls_pid")
  measure 2 32 -H "$auth" "$thumb_url"
  a_rps=$rps; a_p99=$p99_ms
  # The daemon's CPU time per answer (TLS included).
  a_cpu=$(echo "$(cpu_us "$tls_pid") $cpu_before $requests" | awk '{ printf "%.0f", ($1 - $2) / $3 }')
  measure 2 32 "https://127.0.0.1:$nginx_tls_port/"
  printf 'round %d   korvalind %9.0f req/s  p99 %7.2f ms  %4d us CPU/req   nginx %9.0f req/s  p99 %7.2f ms\n' \
    "$i" "$a_rps" "$a_p99" "$a_cpu" "$rps" "$p99_ms"
  ours_rps="$ours_rps $a_rps"; ours_p99="$ours_p99 $a_p99"; ours_cpu="$ours_cpu $a_cpu"
  theirs_rps="$theirs_rps $rps"; theirs_p99="$theirs_p99 $p99_ms"
  i=$((i + 1))
done
m_rps=$(echo "$ours_rps" | median); n_rps=$(echo "$theirs_rps" | median)
m_p99=$(echo "$ours_p99" | median); n_p99=$(echo "$theirs_p99" | median)
echo "median    korvalind $m_rps req/s, p99 $m_p99 ms, $(echo "$ours_cpu" | median) us CPU/req;" \
  "nginx $n_rps req/s, p99 $n_p99 ms;" \
  "req/s ratio $(ratio "$m_rps" "$n_rps") (target >= 0.5), p99 ratio $(ratio "$m_p99" "$n_p99") (target <= 2)"

# ---- 3 MiB originals, over HTTPS and over plain HTTP.
serve_with_nginx "$work/photos/original.mov"
for scheme in https http; do
  if [ "$scheme" = https ]; then port=$tls_port; nport=$nginx_tls_port; else port=$plain_port; nport=$nginx_port; fi
  url="$scheme://127.0.0.1:$port/v1/originals/$original_id"
  ours=""; theirs=""
  echo
  echo "3 MiB original over $scheme: wrk -t2 -c8 -d${seconds}s, $rounds rounds, alternating"
  i=1
  while [ "$i" -le "$rounds" ]; do
    measure 2 8 -H "$auth" "$url"
    a=$bps
    measure 2 8 "$scheme://127.0.0.1:$nport/"
    printf 'round %d   korvalind %6s MB/s   nginx %6s MB/s\n' "$i" "$(mbps "$a")" "$(mbps "$bps")"
    ours="$ours $a"; theirs="$theirs $bps"
    i=$((i + 1))
  done
  m=$(echo "$ours" | median); n=$(echo "$theirs" | median)
  target=""
  [ "$scheme" = https ] && target=" (target >= 0.8)"
  echo "median    korvalind $(mbps "$m") MB/s; nginx $(mbps "$n") MB/s; ratio $(ratio "$m" "$n")$target"
done

# ---- Renditions of a 12 MP JPEG.
echo
rendition_url="https://127.0.0.1:$tls_port/v1/renditions/$still_id?v=$still_rev&max_edge=2048"
curl -ks -H "$auth" -o "$work/rendition.jpg" -w '%{http_code}' "$rendition_url" | grep -q 200 ||
  { echo "rendition failed" >&2; exit 1; }
echo "12 MP JPEG (4000x3000, $(wc -c < "$work/photos/still.jpg") bytes) -> $(identify -format %wx%h "$work/rendition.jpg") JPEG of $(wc -c < "$work/rendition.jpg") bytes"
now() { date +%s.%N; }
# CLIENTS clients each ask for EACH renditions one after another; prints
# renditions/s and the slowest answer (wrk's two-second time-out would drop
# most of them on a busy machine).
renditions() { # CLIENTS EACH
  : > "$work/times"
  started=$(now)
  clients=""
  c=0
  while [ "$c" -lt "$1" ]; do
    (
      k=0
      while [ "$k" -lt "$2" ]; do
        curl -ks -H "$auth" -o /dev/null -w '%{http_code} %{time_total}\n' "$rendition_url" >> "$work/times"
        k=$((k + 1))
      done
    ) &
    clients="$clients $!"
    c=$((c + 1))
  done
  for pid in $clients; do wait "$pid"; done
  took=$(echo "$(now) $started" | awk '{ print $1 - $2 }')
  if awk '$1 != 200 { bad = 1 } END { exit !bad }' "$work/times"; then
    echo "rendition failed" >&2
    exit 1
  fi
  total=$(wc -l < "$work/times")
  slowest=$(awk '$2 > m { m = $2 } END { printf "%.0f", m * 1000 }' "$work/times")
  printf '%d client(s) x %d   %6.2f renditions/s   slowest answer %6s ms\n' "$1" "$2" \
    "$(echo "$total $took" | awk '{ print $1 / $2 }')" "$slowest"
}
renditions 1 5
renditions 4 2
echo "(four clients queue for the one rendition slot)"

# ---- Resident memory while a 4 GiB original streams.
echo
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Downloads URL to nowhere while sampling the daemon PID's VmRSS; prints the
# rest and peak figures.
stream_rss() { # PID URL
  rest=$(rss_kb "$1")
  curl -ks -H "$auth" -o /dev/null -w '%{size_download} %{speed_download}\n' "$2" > "$work/stream" &
  curl_pid=$!
  peak=$rest
  while kill -0 "$curl_pid" 2>/dev/null; do
    now=$(rss_kb "$1")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  wait "$curl_pid"
  read -r got speed < "$work/stream"
  [ "$got" = 4294967296 ] || { echo "short download: $got bytes" >&2; exit 1; }
  printf '%-6s rest %4d MB, peak %4d MB, change %3d MB (target < 20), %s MB/s\n' "$3" \
    $((rest / 1024)) $((peak / 1024)) $(((peak - rest) / 1024)) "$(mbps "$speed")"
}
echo "4 GiB original, one download each:"
stream_rss "$plain_pid" "http://127.0.0.1:$plain_port/v1/originals/$huge_id" http
stream_rss "$tls_pid" "https://127.0.0.1:$tls_port/v1/originals/$huge_id" https

echo
echo "load at end: $(load)"
