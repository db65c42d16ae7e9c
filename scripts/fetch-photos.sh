#!/usr/bin/env bash
# Fetches real photographs from Debian packages into a cache folder (never into the repo) and prints its path.
# Usage: scripts/fetch-photos.sh [DIR]   (default: $ORBISTO_PHOTO_CACHE or ~/.cache/orbisto/photos)
# The packages are downloaded with `apt-get download` and unpacked with `dpkg-deb -x`; nothing is installed.
set -euo pipefail
dir="${1:-${ORBISTO_PHOTO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orbisto/photos}}"
stamp="$dir/.complete-v1"
if [ -f "$stamp" ]; then
    echo "$dir"
    exit 0
fi
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

packages=(python3-skimage mate-backgrounds)
download() {
    (cd "$work" && apt-get download "${packages[@]}" >/dev/null 2>&1)
}
if ! download; then
    # A fresh machine may not have read the package lists yet.
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" apt-get update -qq >/dev/null
    download || { echo "fetch-photos: cannot download ${packages[*]}" >&2; exit 1; }
fi
for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$work/x"
done

skimage="$work/x/usr/lib/python3/dist-packages/skimage/data"
mate="$work/x/usr/share/backgrounds/mate"
# name in the cache <- file in the package; chosen for real texture (people, animals, food, nature, streets)
copy() { cp "$2" "$dir/$1"; }
copy astronaut.png "$skimage/astronaut.png"
copy chelsea.png "$skimage/chelsea.png"
copy coffee.png "$skimage/coffee.png"
copy rocket.jpg "$skimage/rocket.jpg"
copy camera.png "$skimage/camera.png"
copy brick.png "$skimage/brick.png"
copy gravel.png "$skimage/gravel.png"
copy grass.png "$skimage/grass.png"
copy coins.png "$skimage/coins.png"
copy page.png "$skimage/page.png"
copy hubble.jpg "$skimage/hubble_deep_field.jpg"
# one scene taken twice from two places: an independent pair
copy motorcycle_left.png "$skimage/motorcycle_left.png"
copy motorcycle_right.png "$skimage/motorcycle_right.png"
for f in Aqua Blinds Dune FreshFlower Garden GreenMeadow LadyBird RainDrops Storm TwoWings Wood YellowFlower; do
    copy "$f.jpg" "$mate/nature/$f.jpg"
done
copy GreenTraditional.jpg "$mate/desktop/GreenTraditional.jpg"
copy Elephants.jpg "$mate/abstract/Elephants.jpg"
touch "$stamp"
echo "$dir"
