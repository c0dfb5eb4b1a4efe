#!/bin/sh
# The manifest of the 200,000-asset synthetic catalog over HTTPS on loopback:
# `korvalind serve` beside nginx serving the same bytes from a file, with the
# daemon's own certificate and TLS versions. Also times the daemon from exec
# to its first answered /v1/health. curl fetches each RUNS times, alternating.
# The catalog is the one the benchmarks cache in BUILD_DIR/bench (run
# serve_snapshot_bench once to make it).
# Usage: internal/serve/manifest_throughput.sh BUILD_DIR [RUNS]
set -eu
build=${1:?usage: manifest_throughput.sh BUILD_DIR [RUNS]}
runs=${2:-5}
daemon=$build/cmd/korvalind/korvalind
fixture=$build/bench/synthetic-catalog-v1-200000.db
[ -x "$daemon" ] || { echo "missing: $daemon" >&2; exit 1; }
[ -f "$fixture" ] || { echo "missing: $fixture (run serve_snapshot_bench once)" >&2; exit 1; }
command -v curl >/dev/null 2>&1 || { echo "missing: curl" >&2; exit 1; }
. "$(dirname "$0")/../httpx/bench_nginx.sh"

mkdir -p "$work/out" "$work/photos"
cp "$fixture" "$work/out/state.db"
token=$(openssl rand -hex 32)
auth="Authorization: Bearer $token"
port=$(free_port)
now() { date +%s.%N; }
# Starts the daemon and waits for its first answer; sets daemon_pid and
# took (seconds).
start_daemon() {
  started=$(now)
  # No D-Bus: nothing can reach a responder on the machine's network.
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$daemon" serve --out "$work/out" \
    --allow "$work/photos" --token "$token" --listen "127.0.0.1:$port" --mdns=false \
    > "$work/daemon.log" 2>&1 &
  daemon_pid=$!
  pids="$pids $daemon_pid"
  until curl -ks -o /dev/null -H "$auth" "https://127.0.0.1:$port/v1/health"; do sleep 0.02; done
  took=$(echo "$(now) $started" | awk '{ printf "%.2f", $1 - $2 }')
}
start_daemon
first=$took
stop_started=$(now)
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
stopped=$(echo "$(now) $stop_started" | awk '{ printf "%.2f", $1 - $2 }')
start_daemon
again=$took

# nginx with the daemon's certificate, serving the manifest's bytes.
cp "$work/out/tls/cert.pem" "$work/cert.pem"
cp "$work/out/tls/key.pem" "$work/key.pem"
chmod 600 "$work/key.pem"
start_nginx
curl -ks -H "$auth" -o "$work/large" "https://127.0.0.1:$port/v1/manifest"
size=$(wc -c < "$work/large")
chmod 644 "$work/large"
mv "$work/large" "$work/body.txt"

echo "exec to first /v1/health: $first s (first start), $again s (restart); SIGTERM to exit: $stopped s"
echo "manifest $size bytes, curl -k over TLS on loopback, $runs runs each, $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
compare_downloads korvalind "https://127.0.0.1:$port/v1/manifest" -H "$auth"
