#!/bin/sh
# The backup core beside the standard tools on a tree of the real portable
# installation's shape (the sizes and paths of TREE-MANIFEST.tsv), in three
# contents: "text" (real text of the shared real-data folder, each file
# cycled from an offset seeded by its path: compressible), "random" (seeded
# PRNG bytes: incompressible) and "mixed" (text for text extensions, random
# for the rest). For each: write_backup beside `zip -r -6 -q -X -n <stored>`
# (time and size), extraction (a restore into an empty folder) beside
# `unzip -o -q`, and a full restore over the tree beside
# cp + sha256sum + zip -r -6 (the safety copy) + unzip -o.
#
#   bench/bench_backup.sh [BUILD_DIR] [CONTENTS...]
#
# BUILD_DIR must be configured with -DORVN_BENCH=ON (default: build-bench,
# made here if missing, in Release mode).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
[ $# -gt 0 ] && shift
contents=${*:-text random mixed}
realdata=$src/../shared/realdata
manifest=$realdata/portable-win64/TREE-MANIFEST.tsv
[ -f "$manifest" ] || { echo "needs $manifest" >&2; exit 1; }
. "$src/bench/lib.sh"
bench_build "$build" bench_backup
tool=$build/bench/bench_backup
stored=.flac:.opus:.wav:.mp3:.ogg:.zip:.7z:.png:.jpg:.jpeg:.webp:.mp4:.mov

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in $contents; do
  tree=$work/$kind/tree
  python3 "$src/bench/tree_from_manifest.py" "$manifest" "$realdata" "$tree" "$kind"
  dir=$work/$kind
  echo "== $kind: $(find "$tree" -type f | wc -l) files, $(du -sb "$tree" | cut -f1) bytes"

  # write_backup beside zip
  hyperfine -N --warmup 1 --runs 3 --export-json "$dir/backup.json" \
    --prepare "rm -rf $dir/b $dir/zip.zip $dir/i.json" \
    --command-name zip "sh -c 'cd $tree && zip -r -6 -q -X -n $stored $dir/zip.zip .'" \
    --command-name orvenast "$tool backup $tree $dir/b $dir/i.json" >/dev/null
  rm -rf "$dir/b" "$dir/i.json"
  name=$("$tool" backup "$tree" "$dir/b" "$dir/i.json")
  (cd "$tree" && zip -r -6 -q -X -n "$stored" "$dir/zip.zip" .)
  ours_size=$(stat -c %s "$dir/b/$name")
  zip_size=$(stat -c %s "$dir/zip.zip")

  # extraction: a restore into an empty folder beside unzip
  hyperfine -N --warmup 1 --runs 3 --export-json "$dir/extract.json" \
    --prepare "sh -c 'rm -rf $dir/e $dir/u && mkdir $dir/e $dir/u && find $dir/b -name \"*before-restore*\" -delete'" \
    --command-name unzip "unzip -o -q $dir/zip.zip -d $dir/u" \
    --command-name orvenast "$tool restore $dir/e $dir/b $dir/i.json $name" >/dev/null

  # a full restore over the tree beside copy + checksum + safety zip + unzip
  cp -a "$tree" "$dir/t2"
  hyperfine -N --warmup 1 --runs 3 --export-json "$dir/restore.json" \
    --prepare "sh -c 'rm -f $dir/w.zip $dir/s.zip && find $dir/b -name \"*before-restore*\" -delete'" \
    --command-name tools "sh -c 'cp $dir/zip.zip $dir/w.zip && sha256sum $dir/w.zip >/dev/null && cd $dir/t2 && zip -r -6 -q $dir/s.zip . && unzip -o -q $dir/w.zip -d $dir/t2'" \
    --command-name orvenast "$tool restore $dir/t2 $dir/b $dir/i.json $name" >/dev/null

  python3 - "$dir" "$ours_size" "$zip_size" <<'PY'
import json, sys
d, ours_size, zip_size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def ratio(name, theirs):
    runs = {r["command"]: r for r in json.load(open(f"{d}/{name}.json"))["results"]}
    o, t = runs["orvenast"]["median"], runs[theirs]["median"]
    print(f"  {name}: orvenast {o:.3f} s, {theirs} {t:.3f} s, ratio {o / t:.3f} (goal <= 1.0)")
ratio("backup", "zip")
print(f"  size: orvenast {ours_size}, zip {zip_size}, ratio {ours_size / zip_size:.4f} (goal <= 1.02)")
ratio("extract", "unzip")
ratio("restore", "tools")
PY
  rm -rf "$dir"
done
