#!/bin/sh
# Throughput of tidying in bulk through `korvalind serve` over HTTPS on
# loopback, on one file system (photos, Trash and catalog side by side):
#   - a delete job of duplicate pairs (keeper and copy of the same random
#     bytes): every pair reads both files whole to verify them, so the floor
#     is sha256sum over the same files, timed in the same run;
#   - a bulk deletion of verified files: POST /v1/verify-assets over every
#     file (the phone's check, which digests them), then POST
#     /v1/delete-assets of all of them in one request (moves only).
# Where the time goes: digesting inside the daemon (verify-assets) against
# sha256sum, and the rest of each deletion (checks, moves, the one catalog
# pruning). Figures in files per second.
# Usage: internal/serve/delete_throughput.sh BUILD_DIR [PAIRS] [SIZE_KIB]
set -eu
build=${1:?usage: delete_throughput.sh BUILD_DIR [PAIRS] [SIZE_KIB]}
pairs=${2:-1000}
size_kib=${3:-3072}
daemon=$build/cmd/korvalind/korvalind
[ -x "$daemon" ] || { echo "missing: $daemon" >&2; exit 1; }
for tool in curl openssl python3 sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

mkdir -p "$build/bench"
BENCH_TMP=$(cd "$build/bench" && pwd)
. "$(dirname "$0")/../httpx/bench_common.sh"

files=$((pairs * 2))
photos=$work/photos
mkdir -p "$photos/d" "$work/home"
i=0
while [ "$i" -lt "$pairs" ]; do
  head -c "$((size_kib * 1024))" /dev/urandom > "$photos/d/k$i.jpg"
  cp "$photos/d/k$i.jpg" "$photos/d/c$i.jpg"
  i=$((i + 1))
done
# Written back before anything is timed: a library's files are long on disk,
# and the Trash's fsync would otherwise pay for writing these.
sync
token=$(openssl rand -hex 32)
auth="Authorization: Bearer $token"
now() { date +%s.%N; }
rate() { echo "$1 $2 $3" | awk '{ printf "%.1f", $1 / ($3 - $2) }'; }
secs() { echo "$1 $2" | awk '{ printf "%.2f", $2 - $1 }'; }

scan() {
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$daemon" scan --out "$work/data" \
    --allow "$photos" --root "$photos" --device-id bench > "$work/scan.log" 2>&1
}
scan
port=$(free_port)
HOME=$work/home DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent "$daemon" serve \
  --out "$work/data" --allow "$photos" --token "$token" --listen "127.0.0.1:$port" \
  --mdns=false > "$work/daemon.log" 2>&1 &
pids="$pids $!"
url="https://127.0.0.1:$port"
until curl -ks -o /dev/null -H "$auth" "$url/v1/health"; do sleep 0.05; done
post() { curl -ks -H "$auth" --data-binary "@$2" "$url$1"; }

# Request bodies from the served manifest: KIND is pairs, verify or bulk.
bodies() {
  curl -ks -H "$auth" "$url/v1/manifest" > "$work/manifest.json"
  python3 - "$work" "$1" <<'EOF'
import json, sys
work, kind = sys.argv[1], sys.argv[2]
members = {}
for asset in json.load(open(work + "/manifest.json"))["assets"]:
    for m in asset["members"]:
        members[m["path"]] = m
def item(path):
    m = members[path]
    return {"fileId": m["fileId"], "revision": "%d-%d-" % (m["size"], m["modTime"]),
            "sha256": m["sha256"], "path": path}
items = [item(p) for p in sorted(members)]
if kind == "pairs":
    pairs = [{"keep": item(p), "remove": item(p.replace("/k", "/c"))}
             for p in sorted(members) if "/k" in p]
    json.dump({"id": "0000000c-0000-4000-8000-000000000001", "pairs": pairs},
              open(work + "/job.json", "w"))
for n in range(0, len(items), 250):
    batch = [{k: i[k] for k in ("fileId", "revision", "sha256")} for i in items[n:n + 250]]
    json.dump({"items": batch}, open("%s/verify-%04d.json" % (work, n // 250), "w"))
json.dump({"fileIDs": [i["fileId"] for i in items]}, open(work + "/bulk.json", "w"))
EOF
}

verify_all() {
  for body in "$work"/verify-*.json; do
    post /v1/verify-assets "$body" | grep -c '"status":"verified"' > /dev/null
  done
}

# 1. The floor, then the daemon's own digesting, over the same files.
bodies pairs
sha_start=$(now)
sha256sum "$photos"/d/*.jpg > /dev/null
sha_done=$(now)
verify_all
verify_done=$(now)
echo "files: $files of $size_kib KiB"
echo "sha256sum:           $(secs "$sha_start" "$sha_done") s  $(rate "$files" "$sha_start" "$sha_done") files/s"
echo "verify-assets:       $(secs "$sha_done" "$verify_done") s  $(rate "$files" "$sha_done" "$verify_done") files/s"

# 2. The duplicate job: accepted at once, followed until completed.
started=$(now)
post /v1/delete-jobs "$work/job.json" > /dev/null
until curl -ks -H "$auth" "$url/v1/delete-jobs/0000000c-0000-4000-8000-000000000001" |
  grep -q '"status":"completed"'; do
  sleep 0.05
done
job_done=$(now)
result=$(curl -ks -H "$auth" "$url/v1/delete-jobs/0000000c-0000-4000-8000-000000000001")
deleted=$(echo "$result" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["deleted"]))')
echo "duplicate job:       $(secs "$started" "$job_done") s  $(rate "$pairs" "$started" "$job_done") pairs/s," \
  "$(rate "$files" "$started" "$job_done") files read/s ($deleted copies deleted)"
echo "  against the floor: $(echo "$sha_start $sha_done $started $job_done" |
  awk '{ printf "%.2f", ($2 - $1) / ($4 - $3) }')x sha256sum's files/s"

# 3. The copies back from the Trash, a rescan, then the verified bulk
#    deletion of every file.
mv "$work"/home/.local/share/Trash/files/*.jpg "$photos/d/"
rm -f "$work"/home/.local/share/Trash/info/*
scan
sync
bodies bulk
started=$(now)
verify_all
verified=$(now)
answer=$(post /v1/delete-assets "$work/bulk.json")
bulk_done=$(now)
removed=$(echo "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["removed"])')
echo "bulk verify:         $(secs "$started" "$verified") s  $(rate "$files" "$started" "$verified") files/s"
echo "bulk delete-assets:  $(secs "$verified" "$bulk_done") s  $(rate "$files" "$verified" "$bulk_done") files/s ($removed removed)"
echo "bulk, verified:      $(secs "$started" "$bulk_done") s  $(rate "$files" "$started" "$bulk_done") files/s"
