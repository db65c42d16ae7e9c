#!/usr/bin/env bash
# Fetches real photographs from Debian packages into a cache folder (never into the repo) and prints its path.
# Usage: scripts/fetch-photos.sh [DIR]   (default: $ORBISTO_PHOTO_CACHE or ~/.cache/orbisto/photos)
# The packages are downloaded with `apt-get download` and unpacked with `dpkg-deb -x`; nothing is installed.
set -euo pipefail
dir="${1:-${ORBISTO_PHOTO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orbisto/photos}}"
stamp="$dir/.complete-v2"
if [ -f "$stamp" ]; then
    echo "$dir"
    exit 0
fi
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

packages=(python3-skimage mate-backgrounds opencv-doc lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 ukui-wallpapers
    xfdesktop4-data sway-backgrounds plasma-workspace-wallpapers gnome-backgrounds)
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
# Photos are copied as they are; large ones are scaled down when a set is built.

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

# The larger evaluation set keeps each package's photos in a folder of its own, so that markers,
# backgrounds and distractors can be drawn from disjoint packages (see tests/realset/photo_pool.cpp).
copy_into() {  # FOLDER SOURCE [NAME]
    mkdir -p "$dir/$1"
    cp -L "$2" "$dir/$1/${3:-$(basename "$2")}"
}
opencv="$work/x/usr/share/doc/opencv-doc/examples/data"
for f in baboon.jpg fruits.jpg home.jpg building.jpg messi5.jpg starry_night.jpg butterfly.jpg apple.jpg orange.jpg \
    smarties.png squirrel_cls.jpg stuff.jpg board.jpg \
    graf1.png graf3.png box.png box_in_scene.png aloeL.jpg aloeR.jpg leuvenA.jpg leuvenB.jpg aero1.jpg aero3.jpg \
    basketball1.png basketball2.png rubberwhale1.png rubberwhale2.png left.jpg right.jpg; do
    copy_into opencv "$opencv/$f"
done
for f in "$work"/x/usr/share/backgrounds/*_by_*.jpg; do
    case "$(basename "$f")" in
        Fossa_by_*|Infinite-Sea_by_*|Kleiber_by_*|Painting-Colors_by_*) copy_into lomiri-20.04 "$f" ;;
        *) copy_into lomiri-16.04 "$f" ;;
    esac
done
for f in 2004default.jpg calla.png city.png desert.png firstgeneration.jpg fluent-color.png focal-ubuntukylin.png \
    goldfish.png rhythm.jpg rollpaper.png string.jpg the-mouse.jpg; do
    copy_into ukui "$work/x/usr/share/backgrounds/$f"
done
for f in "$work"/x/usr/share/backgrounds/xfce/*; do copy_into xfce "$f"; done
copy_into sway "$work/x/usr/share/backgrounds/sway/Sway_Wallpaper_Blue_2048x1536.png"
for f in "$mate"/desktop/* "$mate"/abstract/*; do
    case "$(basename "$f")" in Elephants_*) continue ;; esac
    copy_into mate "$f"
done
for f in "$mate"/nature/*; do copy_into mate "$f"; done
# Plasma: each wallpaper's largest picture, and its dark variant where it has one.
for folder in "$work"/x/usr/share/wallpapers/*/contents; do
    name="$(basename "$(dirname "$folder")")"
    for variant in images images_dark; do
        [ -d "$folder/$variant" ] || continue
        largest="$(ls -S "$folder/$variant" | head -1)"
        suffix=""
        [ "$variant" = images_dark ] && suffix="-dark"
        copy_into plasma "$folder/$variant/$largest" "$name$suffix.${largest##*.}"
    done
done
for f in "$work"/x/usr/share/backgrounds/gnome/*.webp; do
    # vnc-*.webp are tiny flat fills
    [ "$(stat -c %s "$f")" -gt 10000 ] && copy_into gnome "$f"
done
touch "$stamp"
echo "$dir"
