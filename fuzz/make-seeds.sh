#!/usr/bin/env bash
# Writes a small seed corpus for every fuzz target into OUT/<target>/ (default: build-fuzz/seeds).
# Pictures are made with ffmpeg's test sources; everything else is text written here.
set -euo pipefail
out="${1:-build-fuzz/seeds}"
rm -rf "$out"
mkdir -p "$out"

seed() {  # seed TARGET NAME TEXT  (printf escapes in TEXT are expanded; \x00 for NUL)
    mkdir -p "$out/$1"
    printf "$3" > "$out/$1/$2"
}
picture() {  # picture DIR NAME FFMPEG-OUTPUT-OPTIONS...
    local dir="$1" name="$2"; shift 2
    mkdir -p "$out/$dir"
    ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=96x64" -frames:v 1 "$@" "$out/$dir/$name"
}
reversed_base64() { printf '%s' "$1" | base64 -w0 | rev; }

# Marker answers, target descriptions, the scenario record and a record of every kind.
seed fuzz_records video '{"error":"","response":{"content":{"type":"video","url":"media/a.mp4","data":{"transform":{"position":{"x":1,"y":2,"z":3},"rotation":{"x":0,"y":90,"z":0},"scale":{"x":1,"y":1,"z":1}},"aspectRatioMode":4294967297}}}}'
seed fuzz_records special '{"error":"","response":{"content":{"type":"special","url":null,"data":{"data":"{\\"name\\":\\"intro\\",\\"clipNumber\\":2}"}}}}'
seed fuzz_records error '{"error":"no such marker","response":null}'
seed fuzz_records target '{"UserID":7,"isPrivate":true,"DisplayName":"x","Width":640,"height":480,"ContentType":"video","Layout":1,"Transform":null}'
seed fuzz_records every '{"text":"t","flag":true,"small":-5,"large":9007199254740993,"single":1.5e3,"real":-0.25,"leaf":{"text":null},"maybe":{"flag":false},"numbers":[1,2,3],"grid":[[1.0],[2,3]],"leaves":[{},{"text":"a"}],"texts":["a",null]}'

config='{"cloud_server":"http://127.0.0.1:5051","crs_app_id":"app","api_key":"key","api_secret":"secret"}'
seed fuzz_service_config wire "$(reversed_base64 "$config")"
seed fuzz_service_config wrapped "$(printf '%s' "$config" | base64 -w 16 | rev)"
seed fuzz_service_config json "$config"

seed fuzz_base64 padded 'aGVsbG8gd29ybGQ='
seed fuzz_base64 spaced 'aGVs\nbG8g\r\nd29y bGQh'
seed fuzz_base64 two 'QQ=='
seed fuzz_base64 binary '\x00\xff\x10\x80'

seed fuzz_urls base 'http://Example.test:8080/orbisto'
seed fuzz_urls ipv6 'HTTP://[::1]/a%%20b/'
seed fuzz_urls value 'a b&c=d/e?f#g%%41'
seed fuzz_urls utf8 '\xc3\xa9t\xc3\xa9\x00x'

seed fuzz_input_script every '# every command\n1 tap 10 20\n2 down 1 5 5\n3 move 1 6 7\n4 up 1\n5 drag 0 0 100 100 10\n6 pinch 200 150 10 80 5\n7 key Escape\n8 keydown a\n9 keyup a\n10 click Menu Play Button\n11 wheel -1.5\n12 text hello world\n13 resize 800 600\n'
seed fuzz_input_script crlf '1 tap 1 1\r\n\r\n2 key 1\r\n'

seed fuzz_camera_source synthetic 'synthetic:size=320x240,frames=90,seed=3,script=A:0-30/none:30-60/B:60-90:still'
seed fuzz_camera_source options 'size=64x48,blur=0.5,noise=1,tilt=10,fov=70,occlusion=0.3'
seed fuzz_camera_source script 'A:0-120/none:120-150/B:150-300:still:occluded'
seed fuzz_camera_source device '/dev/video0'
seed fuzz_camera_source sequence 'shots/f%%04d.png'
seed fuzz_camera_source still 'photo.JPG'

picture pictures small.png
picture pictures small.jpg -q:v 5
picture pictures grey.png -pix_fmt gray
picture pictures full.jpg -q:v 8 -pix_fmt yuvj444p
mkdir -p "$out/fuzz_feature_extractor" "$out/fuzz_recognition_answer"
cp "$out/pictures/"* "$out/fuzz_feature_extractor/"
for file in "$out/pictures/"*; do
    name="$(basename "$file")"
    { printf '!'; cat "$file"; } > "$out/fuzz_recognition_answer/raw-$name"
done
png="$(base64 -w0 "$out/pictures/small.png")"
seed fuzz_recognition_answer found '{"status":"found","targets":[{"uid":"m1","name":"Marker","image_type":"image/png","image":"'"$png"'"}]}'
seed fuzz_recognition_answer none '{"status":"none","targets":[]}'
seed fuzz_recognition_answer error '{"status":"error","error":"unauthorized"}'
rm -rf "$out/pictures"

# Request texts split at NUL: target, link, placement, timestamp, nonce, signature, body.
seed fuzz_server_request marker '/api/get_marker_data.php?id=m%%201&x=2\x00http://example.test/a?b=c\x00{"position":{"x":1,"y":2,"z":3},"scale":{"x":2,"y":2,"z":2}}\x001700000000\x000123456789abcdef0123456789abcdef\x00abc\x00\xff\xd8\xff'
seed fuzz_server_request scan 'scan_num.php?k=1&id=a&b\x00https://EXAMPLE.test\x00{}\x00-1\x00short\x00\x00'
echo "seeds written to $out"
