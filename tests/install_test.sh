#!/usr/bin/env bash
# cmake --install into a scratch prefix: programs (stripped), console files and the service unit in place,
# the unit naming the programs where this prefix put them, and the installed server serving its console
# from beside itself.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/orbisto bin/orbisto-server bin/orbisto-track bin/orbisto-demo share/orbisto/console/index.html \
         share/orbisto/console/console.js share/orbisto/console/console.css lib/systemd/system/orbisto-server.service \
         lib/sysusers.d/orbisto.conf; do
    [ -f "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
unit="$prefix/lib/systemd/system/orbisto-server.service"
grep -q "^ExecStart=$prefix/bin/orbisto-server serve --data-dir /var/lib/orbisto" "$unit" || { echo "bad ExecStart: $(grep ExecStart "$unit")"; exit 1; }
grep -q '^Environment=ORBISTO_SERVER_OPTIONS="--bind 127.0.0.1 ' "$unit" || { echo "the unit does not listen on this machine only"; exit 1; }
grep -q '^After=.*postgresql.service' "$unit" || { echo "the unit does not start after PostgreSQL"; exit 1; }
for program in orbisto orbisto-server orbisto-track orbisto-demo; do
    if readelf -S "$prefix/bin/$program" | grep -q '\.debug_info'; then echo "$program is installed with its debug symbols"; exit 1; fi
done
if command -v systemd-analyze > /dev/null; then
    exposure="$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*exposure level for .*: \([0-9.]*\) .*/\1/p')"
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 3.0) }' || { echo "systemd rates the unit's exposure $exposure (over 3.0)"; exit 1; }
fi
grep -q '^ExecReload=/bin/kill -HUP $MAINPID' "$unit" || { echo "no ExecReload"; exit 1; }
grep -q '^User=orbisto' "$unit" || { echo "no own user"; exit 1; }
grep -q '^StateDirectory=orbisto' "$unit" || { echo "no state directory"; exit 1; }

data="$prefix/data"
# A cross build's programs run through the emulator the tests are given.
launch=(${ORBISTO_TEST_LAUNCHER:+"$ORBISTO_TEST_LAUNCHER"})
"${launch[@]}" "$prefix/bin/orbisto-server" init --data-dir "$data" > /dev/null
# Any free port, read back from the server's own line: two runs on one machine never collide. A slow
# (sanitizer) build on a busy machine may take many seconds to start; a server that ends is noticed at once.
"${launch[@]}" "$prefix/bin/orbisto-server" serve --data-dir "$data" --port 0 --quiet > "$prefix/serve.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 1200); do
    port="$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$prefix/serve.log")"
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the installed server ended before serving:"; cat "$prefix/serve.log"; exit 1; }
    sleep 0.1
done
[ -n "$port" ] || { echo "the installed server did not say \"listening on port\" within 120 s:"; cat "$prefix/serve.log"; exit 1; }
page="$(curl -fsS --max-time 60 "http://127.0.0.1:$port/admin/")" || { echo "no console page:"; cat "$prefix/serve.log"; exit 1; }
grep -q 'lang="ru"' <<< "$page" || { echo "the installed console is not served"; exit 1; }
echo "install: ok"
