#!/bin/sh
# Backup upload throughput of `korvalind serve` on loopback, plain HTTP and
# HTTPS, beside dd writing the same bytes to the same disk. The daemon
# answers "stored" only once the file is on disk, so the reference is dd
# with conv=fdatasync; dd into the page cache alone is printed beside it.
# Each upload is timed by curl itself (time_total), from before it connects
# until the answer is in. When the build has httpx_bench_server, curl also
# sends the same bytes over HTTPS to a server that reads and drops them:
# the most this client gets through TLS on this machine, disk aside.
# Runs alternate; medians are reported in MB/s (10^6 bytes per second).
# Usage: internal/serve/upload_throughput.sh BUILD_DIR [SIZE_MIB] [RUNS]
set -eu
build=${1:?usage: upload_throughput.sh BUILD_DIR [SIZE_MIB] [RUNS]}
size_mib=${2:-256}
runs=${3:-5}
daemon=$build/cmd/korvalind/korvalind
[ -x "$daemon" ] || { echo "missing: $daemon" >&2; exit 1; }
sink_server=$build/internal/httpx/httpx_bench_server
for tool in curl dd openssl python3 sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

# The work directory lies on the disk of the build tree, not in a tmpfs.
mkdir -p "$build/bench"
BENCH_TMP=$build/bench
. "$(dirname "$0")/../httpx/bench_common.sh"

bytes=$((size_mib * 1024 * 1024))
head -c "$bytes" /dev/urandom > "$work/source"
sha=$(sha256sum "$work/source" | cut -d' ' -f1)
token=$(openssl rand -hex 32)
auth="Authorization: Bearer $token"
mkdir -p "$work/photos/inbox"

# Starts a daemon (SCHEME http or https) and waits for its first answer;
# sets url.
start_daemon() {
  scheme=$1
  port=$(free_port)
  tls=true
  [ "$scheme" = http ] && tls=false
  # No D-Bus: nothing can reach a responder on the machine's network.
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$daemon" serve --out "$work/data-$scheme" \
    --allow "$work/photos" --inbox "$work/photos/inbox" --user bench --token "$token" \
    --listen "127.0.0.1:$port" --mdns=false --tls=$tls > "$work/daemon-$scheme.log" 2>&1 &
  pids="$pids $!"
  until curl -ks -o /dev/null -H "$auth" "$scheme://127.0.0.1:$port/v1/health"; do sleep 0.05; done
  url="$scheme://127.0.0.1:$port"
}

now() { date +%s.%N; }
rate() { echo "$bytes $1 $2" | awk '{ printf "%.0f", $1 / ($3 - $2) / 1e6 }'; }

dd_run() {
  started=$(now)
  dd if="$work/source" of="$work/photos/dd.out" bs=1M "$@" 2>/dev/null
  rate "$started" "$(now)"
  rm -f "$work/photos/dd.out"
}

# Sends the source to URL with curl and prints the rate curl measured;
# the answer goes to $work/answer.
curl_rate() {
  seconds=$(curl -ks -H "$auth" -T "$work/source" -o "$work/answer" -w '%{time_total}' "$1")
  echo "$bytes $seconds" | awk '{ printf "%.0f", $1 / $2 / 1e6 }'
}

upload_run() {
  curl_rate "$1/v1/upload/$sha?device=bench&date=2024-05-01&filename=run.bin"
  case $(cat "$work/answer") in
    *'"stored"'*) ;;
    *) echo "upload failed: $(cat "$work/answer")" >&2; exit 1 ;;
  esac
  rm -f "$work/photos/inbox/bench/bench/2024-05-01/run.bin"
}

sink_run() {
  curl_rate "$sink_url/"
  [ "$(cat "$work/answer")" = ok ] || { echo "sink failed: $(cat "$work/answer")" >&2; exit 1; }
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_daemon http
plain_url=$url
start_daemon https
tls_url=$url
sink_url=""
if [ -x "$sink_server" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  "$sink_server" --sink 127.0.0.1:0 "$work/cert.pem" "$work/key.pem" > "$work/sink.port" &
  pids="$pids $!"
  until [ -s "$work/sink.port" ]; do sleep 0.05; done
  sink_url="https://127.0.0.1:$(cat "$work/sink.port")"
fi

load_before=$(uptime | sed 's/.*load average: //')
dd_sync="" dd_cache="" plain="" tls="" sink=""
i=0
while [ "$i" -lt "$runs" ]; do
  dd_sync="$dd_sync $(dd_run conv=fdatasync)"
  plain="$plain $(upload_run "$plain_url")"
  tls="$tls $(upload_run "$tls_url")"
  dd_cache="$dd_cache $(dd_run)"
  [ -n "$sink_url" ] && sink="$sink $(sink_run)"
  i=$((i + 1))
done
load_after=$(uptime | sed 's/.*load average: //')

m_sync=$(echo "$dd_sync" | median)
m_cache=$(echo "$dd_cache" | median)
m_plain=$(echo "$plain" | median)
m_tls=$(echo "$tls" | median)
echo "upload of $size_mib MiB, $runs runs each, $(nproc) cores; load before: $load_before; after: $load_after"
printf '%-32s %6s MB/s   runs:%s\n' "dd conv=fdatasync (reference)" "$m_sync" "$dd_sync"
printf '%-32s %6s MB/s   runs:%s\n' "dd into the page cache" "$m_cache" "$dd_cache"
printf '%-32s %6s MB/s   runs:%s   %s x dd\n' "upload over HTTP" "$m_plain" "$plain" \
  "$(echo "$m_plain $m_sync" | awk '{ printf "%.2f", $1 / $2 }')"
printf '%-32s %6s MB/s   runs:%s   %s x dd\n' "upload over HTTPS" "$m_tls" "$tls" \
  "$(echo "$m_tls $m_sync" | awk '{ printf "%.2f", $1 / $2 }')"
if [ -n "$sink_url" ]; then
  m_sink=$(echo "$sink" | median)
  printf '%-32s %6s MB/s   runs:%s\n' "curl into a TLS sink" "$m_sink" "$sink"
fi
