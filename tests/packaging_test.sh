#!/usr/bin/env bash
# The Debian packages: made by CPack from the build tree, checked with dpkg-deb and lintian, installed
# with `apt-get install ./…deb` into a root of their own (this system seen through an overlay, so that
# nothing lands on it and no package is fetched), and the installed server started as its unit starts
# it, as the unit's user, answering on loopback; then removed again.
#
# usage: packaging_test.sh BUILD_DIR   exit 0 passed, 1 failed, 77 skipped (a tool or privilege missing)
set -euo pipefail
build="$1"
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

for tool in cpack dpkg-deb tar; do
    command -v "$tool" > /dev/null || skip "no $tool (packages.txt lists what the tests need)"
done
work="$(mktemp -d)"
root="$work/root"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/debs" > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack could not make the packages"; }
server_deb="$(ls "$work"/debs/orbisto-server_*.deb)"
app_deb="$(ls "$work"/debs/orbisto_*.deb)"

# What each package holds and needs.
contents() { dpkg-deb --contents "$1" | awk '{print $6}'; }
for f in ./usr/bin/orbisto-server ./usr/lib/systemd/system/orbisto-server.service ./usr/lib/sysusers.d/orbisto.conf \
         ./usr/share/orbisto/console/index.html ./usr/share/orbisto/console/console.js \
         ./usr/share/doc/orbisto-server/copyright; do
    contents "$server_deb" | grep -qx -- "$f" || fail "orbisto-server lacks $f"
done
for f in ./usr/bin/orbisto ./usr/bin/orbisto-track ./usr/bin/orbisto-demo ./usr/share/doc/orbisto/copyright; do
    contents "$app_deb" | grep -qx -- "$f" || fail "orbisto lacks $f"
done
contents "$app_deb" | grep -q orbisto-server && fail "the app's package carries server files"
server_depends="$(dpkg-deb --field "$server_deb" Depends)"
app_depends="$(dpkg-deb --field "$app_deb" Depends)"
for lib in libmicrohttpd libsqlite3 libpq5 libopencv-features2d libavformat; do
    grep -q "$lib" <<< "$server_depends" || fail "orbisto-server does not depend on $lib: $server_depends"
done
for lib in libsdl2 libcurl4 libopencv-video fonts-dejavu-core; do
    grep -q "$lib" <<< "$app_depends" || fail "orbisto does not depend on $lib: $app_depends"
done
unit="$(dpkg-deb --fsys-tarfile "$server_deb" | tar -xO ./usr/lib/systemd/system/orbisto-server.service)"
grep -q '^ExecStart=/usr/bin/orbisto-server serve ' <<< "$unit" || fail "the unit does not start /usr/bin/orbisto-server"

if command -v lintian > /dev/null; then
    lintian --fail-on error,warning --suppress-tags no-manual-page "$server_deb" "$app_deb" 2>&1 \
        | grep -v 'root privileges' || true
    lintian --fail-on error,warning --suppress-tags no-manual-page "$server_deb" "$app_deb" > /dev/null 2>&1 \
        || fail "lintian finds errors or warnings (above)"
else
    echo "NOTE: lintian is not installed (packages.txt lists it): its checks are skipped"
fi

# A root of their own: this system under an overlay, in a mount namespace of the test's own.
command -v unshare > /dev/null && command -v apt-get > /dev/null && [ "$(id -u)" = 0 ] \
    || skip "the packages were checked, but installing them needs root, unshare and apt-get"
mkdir -p "$work/upper" "$work/overlay-work" "$root"
cat > "$work/in-root.sh" <<EOF
set -euo pipefail
mount -t overlay overlay -o lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work $root
mount -t proc proc $root/proc
mount --rbind /dev $root/dev
mkdir -p $root/debs
cp "$server_deb" "$app_deb" $root/debs/
chroot $root /bin/bash -s <<'INNER'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
[ ! -e /usr/bin/orbisto-server ] || { echo "the root is not clean: /usr/bin/orbisto-server is there"; exit 1; }
apt-get install -y -q --no-install-recommends /debs/orbisto-server_*.deb /debs/orbisto_*.deb \
    > /tmp/apt.log 2>&1 || { cat /tmp/apt.log; echo "apt-get could not install the packages"; exit 1; }
getent passwd orbisto > /dev/null || { echo "installing made no orbisto user"; exit 1; }
/usr/bin/orbisto --version > /dev/null
install -d -o orbisto -g orbisto -m 700 /var/lib/orbisto
runuser -u orbisto -- /usr/bin/orbisto-server init --data-dir /var/lib/orbisto > /tmp/init.log
# The unit's own command line, with its options for this run.
exec_start="\$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/orbisto-server.service)"
command_line="\${exec_start/\\\$ORBISTO_SERVER_OPTIONS/--bind 127.0.0.1 --port 0 --quiet}"
runuser -u orbisto -- \$command_line > /tmp/serve.log 2>&1 &
server=\$!
# Any free port, read back from the server's line; a slow start on a busy machine is waited for.
port=""
for _ in \$(seq 1200); do
    port="\$(sed -n 's/^listening on port \([0-9]*\)\$/\1/p' /tmp/serve.log)"
    [ -n "\$port" ] && break
    kill -0 "\$server" 2>/dev/null || { cat /tmp/serve.log; echo "the installed server stopped"; exit 1; }
    sleep 0.1
done
[ -n "\$port" ] || { cat /tmp/serve.log; echo "the installed server did not say it listens within 120 s"; exit 1; }
page="\$(curl -fsS --max-time 60 "http://127.0.0.1:\$port/admin/")" || { kill "\$server"; echo "no console from the installed server"; exit 1; }
grep -q 'lang="ru"' <<< "\$page" || { kill "\$server"; echo "the installed server's console is not its own"; exit 1; }
curl -fsS --max-time 60 "http://127.0.0.1:\$port/api/config.php" > /dev/null || { kill "\$server"; echo "no start-up configuration"; exit 1; }
kill "\$server"
wait "\$server" 2>/dev/null || true
apt-get remove -y -q orbisto-server orbisto > /tmp/remove.log 2>&1 || { cat /tmp/remove.log; exit 1; }
[ ! -e /usr/bin/orbisto-server ] || { echo "removing left the program behind"; exit 1; }
[ -e /var/lib/orbisto/orbisto.db ] || { echo "removing the package took the operator's data"; exit 1; }
INNER
EOF
if ! unshare -m true 2> /dev/null; then
    skip "the packages were checked, but this system refuses a mount namespace for the root"
fi
unshare -m bash "$work/in-root.sh" || fail "installing or running the packages failed (above)"
echo "packages: ok"
