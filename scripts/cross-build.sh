#!/usr/bin/env bash
# Cross-builds the app, the server, the tools and the tests for another architecture and runs the tests
# under user-mode emulation.
#
#   scripts/cross-build.sh arm64 [--jobs N] [--build-dir DIR] [--no-test] [-- CTEST_ARGS...]
#
# The target's libraries come from Debian's own arm64 packages, downloaded through a private apt state
# and unpacked into a cached sysroot: the host's installed packages are never changed (installing
# :arm64 -dev packages beside the host's would remove amd64 ones through multiarch version locks).
# Programs the tests start run through the emulator as well (ORBISTO_TEST_LAUNCHER), since nothing here
# registers the emulator with the kernel.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }

arch="${1:-}"
case "$arch" in
    arm64) triplet=aarch64-linux-gnu; emulator=qemu-aarch64-static ;;
    -h|--help) usage; exit 0 ;;
    *) echo "cross-build: unknown or missing architecture '${arch}' (known: arm64)" >&2; usage >&2; exit 2 ;;
esac
shift
jobs="${ORBISTO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
build_dir="build-$arch"
run_tests=1
ctest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --jobs) jobs="$2"; shift 2 ;;
        --jobs=*) jobs="${1#*=}"; shift ;;
        --build-dir) build_dir="$2"; shift 2 ;;
        --build-dir=*) build_dir="${1#*=}"; shift ;;
        --no-test) run_tests=0; shift ;;
        --) shift; ctest_args=("$@"); break ;;
        *) echo "cross-build: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    esac
done

started=$SECONDS
bash scripts/install-deps.sh

# --- the sysroot -------------------------------------------------------------------------------------
# Every library package of packages.txt, in the target's architecture, with everything it depends on.
# Root's cache lies outside /root: a test that runs a program as a plain user needs the emulated loader.
default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/orbisto/cross"
[ "$(id -u)" -ne 0 ] || default_cache=/var/cache/orbisto/cross
cache="${ORBISTO_CROSS_CACHE:-$default_cache}/$arch"
sysroot="$cache/sysroot"
mapfile -t wanted < <(grep -v '^\s*#' packages.txt | sed 's/\s.*//' | grep -E '^lib|-dev$' | grep -vE '^(libclang-rt|dpkg-dev$)' || true)
wanted+=(libc6-dev libstdc++-12-dev)
layout=2  # bump when make_sysroot changes what it unpacks
stamp="$(printf '%s\n' "$arch" "$layout" "${wanted[@]}" | sort | sha256sum | cut -c1-16)"

make_sysroot() {
    local apt_dir="$cache/apt"
    mkdir -p "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
    # An empty package status: apt resolves the whole dependency closure as for a new machine.
    : > "$apt_dir/status"
    local apt=(apt-get -q -y -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
               -o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/status"
               -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1)
    [ "$(id -u)" -ne 0 ] || apt+=(-o APT::Sandbox::User=root)
    echo "cross-build: downloading ${#wanted[@]} $arch packages and their dependencies into $apt_dir"
    "${apt[@]}" update > "$cache/apt-update.log" 2>&1 || { cat "$cache/apt-update.log" >&2; return 1; }
    "${apt[@]}" install --download-only --no-install-recommends "${wanted[@]}" > "$cache/apt-download.log" 2>&1 \
        || { tail -20 "$cache/apt-download.log" >&2; return 1; }
    local fresh="$cache/sysroot.new"
    rm -rf "$fresh"
    mkdir -p "$fresh"
    local deb count=0
    for deb in "$apt_dir"/cache/archives/*.deb; do
        # Only what a compiler, a linker and the emulated loader read (and the GUI library's backend
        # sources): the target's programs would shadow the host's under the emulator's path redirection.
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$fresh" --wildcards \
            './usr/include/*' './usr/lib/*' './lib/*' './usr/share/pkgconfig/*' './usr/share/cmake*' \
            './usr/share/doc/libimgui-dev/examples/*' 2>/dev/null || true  # tar complains of the patterns a package has no files for
        count=$((count + 1))
    done
    # Absolute links point into the host: make them relative to the sysroot.
    local link target
    while IFS= read -r -d '' link; do
        target="$(readlink "$link")"
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$fresh$target")" "$link"
    done < <(find "$fresh" -type l -lname '/*' -print0)
    # Links that update-alternatives would make at install time (BLAS and LAPACK for OpenCV).
    local libdir="$fresh/usr/lib/$triplet" alt
    for alt in blas/libblas.so.3 lapack/liblapack.so.3; do
        [ -e "$libdir/$alt" ] && [ ! -e "$libdir/${alt#*/}" ] && ln -s "$alt" "$libdir/${alt#*/}"
    done
    echo "$stamp" > "$fresh/.orbisto-sysroot"
    rm -rf "$sysroot"
    mv "$fresh" "$sysroot"
    echo "cross-build: sysroot of $count packages at $sysroot ($(du -sh "$sysroot" | cut -f1))"
}

if [ "$(cat "$sysroot/.orbisto-sysroot" 2>/dev/null)" != "$stamp" ]; then
    # Status 3: the target's packages could not be had (no mirror of that architecture within reach).
    make_sysroot || { echo "cross-build: cannot make the $arch sysroot" >&2; exit 3; }
else
    echo "cross-build: cached sysroot $sysroot"
fi
sysroot_done=$SECONDS

# --- build -------------------------------------------------------------------------------------------
# Found libraries are cached by path: a sysroot made elsewhere needs a fresh configuration.
mkdir -p "$build_dir"
if [ "$(cat "$build_dir/.orbisto-sysroot" 2>/dev/null)" != "$sysroot $stamp" ]; then
    rm -f "$build_dir/CMakeCache.txt"
    echo "$sysroot $stamp" > "$build_dir/.orbisto-sysroot"
fi
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBISTO_BENCH=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-$triplet.cmake" -DORBISTO_SYSROOT="$sysroot"
cmake --build "$build_dir" -j "$jobs"
built=$SECONDS
echo "cross-build: sysroot $((sysroot_done - started)) s, build $((built - sysroot_done)) s"
[ "$run_tests" = 1 ] || exit 0

# --- tests under the emulator ------------------------------------------------------------------------
export QEMU_LD_PREFIX="$sysroot"
export ORBISTO_TEST_LAUNCHER="$(command -v "$emulator")"
export ORBISTO_EMULATED=1
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 1800 "${ctest_args[@]}") || status=$?
echo "cross-build: $arch tests took $((SECONDS - built)) s; $((SECONDS - started)) s in all"
exit "$status"
