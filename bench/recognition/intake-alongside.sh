#!/bin/bash
# add-marker, the bare start and import of two orbisto-server programs run alongside on the same data:
# PEER on DATA/data, OURS on a copy of it (DATA/data-ours, made once; OURS upgrades its schema at its
# first writable open, timed apart), the same new pictures for both, taken in turn so that both see the
# same machine load. DATA is a folder `orbisto_intake_scale_bench --dir DATA` filled (with PEER's schema);
# PICTURES holds picture-N.jpg written by `orbisto_intake_scale_bench --write-pictures PICTURES`.
#
#   bench/recognition/intake-alongside.sh DATA PICTURES FIRST PEER OURS [THREADS]
#
# FIRST: the number of the first picture to use (each run takes 106 from there: 6 added one by one,
# twice 50 imported). THREADS: the import's picture workers (4).
set -u
if [ $# -lt 5 ]; then sed -n 2,12p "$0"; exit 2; fi
data=$1 pictures=$2 first=$3 peer=$4 ours=$5 threads=${6:-4}
log=$data/alongside.log
seconds() { # wall seconds and exit status of one run, output to the log
    local t0 t1 rc
    t0=$(date +%s.%N); "$@" >>"$log" 2>&1; rc=$?; t1=$(date +%s.%N)
    printf '%.3f %d\n' "$(echo "$t1 - $t0" | bc)" "$rc"
}
manifest() { # folder first count
    rm -rf "$1"; mkdir -p "$1/m"
    local rows='' i
    for i in $(seq "$2" $(($2 + $3 - 1))); do
        cp "$pictures/picture-$i.jpg" "$1/m/p$i.jpg"
        rows="$rows${rows:+, }{\"name\": \"imported-$i\", \"image\": \"m/p$i.jpg\", \"content\": \"model\"}"
    done
    echo "{\"markers\": [$rows]}" > "$1/manifest.json"
}
[ -d "$data/data-ours" ] || cp -a "$data/data" "$data/data-ours"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ours, first writable open (schema upgrade): $(seconds "$ours" edit no-such-marker --name x --data-dir "$data/data-ours")"
for k in 0 1 2 3 4 5; do
    picture=$pictures/picture-$((first + k)).jpg
    echo "add-marker peer $(seconds "$peer" add-marker --data-dir "$data/data" --name "added-$first-$k" --image "$picture" --model)"
    echo "add-marker ours $(seconds "$ours" add-marker --data-dir "$data/data-ours" --name "added-$first-$k" --image "$picture" --model)"
done
for k in 1 2 3 4 5; do
    echo "start peer $(seconds "$peer" --help)"
    echo "start ours $(seconds "$ours" --help)"
done
manifest "$data/alongside-a" $((first + 6)) 50
manifest "$data/alongside-b" $((first + 56)) 50
echo "import 50 peer $(seconds "$peer" import "$data/alongside-a" --data-dir "$data/data")"
echo "import 50 ours $(seconds "$ours" import "$data/alongside-a" --data-dir "$data/data-ours" --threads "$threads")"
echo "import 50 ours $(seconds "$ours" import "$data/alongside-b" --data-dir "$data/data-ours" --threads "$threads")"
echo "import 50 peer $(seconds "$peer" import "$data/alongside-b" --data-dir "$data/data")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
