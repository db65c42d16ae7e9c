#!/usr/bin/env bash
# Rebuilds recognition/data/vocabulary.bin, the recognition vocabulary, from the photographs of a Debian
# package (real objects, animals and food photographed on plain ground), disjoint from the photographs
# the tests and benches use. Usage: scripts/build-vocabulary.sh [BUILD_DIR]   (default: build)
# The package is downloaded with `apt-get download` and unpacked with `dpkg-deb -x`; nothing is installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
tool="$build/tools/vocabulary/orbisto-vocabulary"
[ -x "$tool" ] || { echo "build-vocabulary: build $tool first (cmake --build $build --target orbisto-vocabulary)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
package=tuxpaint-stamps-default
(cd "$work" && apt-get download "$package" >/dev/null 2>&1) || {
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" apt-get update -qq >/dev/null
    (cd "$work" && apt-get download "$package" >/dev/null 2>&1)
}
dpkg-deb -x "$work"/*.deb "$work/x"
mkdir -p "$work/photos"
# The photographed stamps: the small files are drawings.
find "$work/x/usr/share/tuxpaint/stamps" -name '*.png' -size +40k -exec cp {} "$work/photos/" \;
"$tool" "$root/recognition/data/vocabulary.bin" "$work/photos"
