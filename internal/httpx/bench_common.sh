# Sourced by the benchmark scripts that run servers on loopback. Provides
# `work` (a private directory under BENCH_TMP, else TMPDIR, else /tmp,
# removed on exit), `pids` (killed on exit) and `free_port`.

work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/bench.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script too (the shell would go on after its handler),
# and the exit runs the clean-up.
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
