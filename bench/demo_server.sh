# Sourced by the benchmark scripts: a work folder and orbisto-server seeded with the demo content, serving on a
# free loopback port until the script exits. Usage: server=PROGRAM; source bench/demo_server.sh NAME
# Sets work (removed at exit unless KEEP=1), port, server_pid and markers (the demo marker pictures).
work=$(mktemp -d "${TMPDIR:-/tmp}/orbisto-$1-bench.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

"$server" init --data-dir "$work/server" >"$work/server-init.log" 2>&1
"$server" seed-demo --data-dir "$work/server" >"$work/server-seed.log" 2>&1

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A free port: probe random ones, then make sure the server really got it (another process may race us).
for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    "$server" serve --data-dir "$work/server" --bind 127.0.0.1 --port "$port" --quiet >"$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
        curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null && curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1; then break; fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
done
if [ -z "$server_pid" ]; then
    echo "run.sh: orbisto-server did not start (see $work/server.log)" >&2
    KEEP=1
    exit 1
fi
markers="$work/server/demo-assets/markers"
