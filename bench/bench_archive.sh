#!/usr/bin/env bash
# Extraction and the program-folder backup on a tree shaped like the real
# portable folder (file sizes and paths of TREE-MANIFEST.tsv, content
# compressible about as program files are; its unmeasured rows left out), beside the standard tools:
#   extract .tar.xz   bench_archive vs tar -xJf
#   extract .zip      bench_archive vs unzip -q
#   backup            bench_archive vs cp -a followed by sha256sum of every copy
#   compare           bench_archive after 20 files changed vs find -newer, then
#                     sha256sum of the 20 and of their copies
#
#   bench/bench_archive.sh PATH/TO/bench_archive [hyperfine options...]
set -euo pipefail
bench=$(realpath "${1:?the path of bench_archive (a Release build with -DORVN_BENCH=ON)}")
shift
manifest=$(realpath "$(dirname "$0")/../../shared/realdata/portable-win64/TREE-MANIFEST.tsv")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$manifest" "$work/tree" <<'PY'
import base64, codecs, os, random, sys
manifest, root = sys.argv[1], sys.argv[2]
rng = random.Random(7)
for line in open(manifest, encoding="utf-8"):
    size, path = line.rstrip("\n").split("\t", 1)
    if not size.isdigit():  # files the manifest could not measure
        continue
    size = int(size)
    if path.startswith('"'):  # a name with quotes or non-ASCII bytes, written C-style
        path = codecs.escape_decode(path[1:-1].encode())[0].decode("utf-8")
    dest = os.path.join(root, path)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    data = base64.b64encode(rng.randbytes(size * 3 // 4 + 3))[:size]
    with open(dest, "wb") as f:
        f.write(data)
PY
chmod 0755 "$work/tree/BR.ini"
(cd "$work/tree" && tar -cf - . | xz -1 -T1 >"$work/tree.tar.xz" && zip -qr -1 "$work/tree.zip" .)
echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sb "$work/tree" | cut -f1) bytes;" \
  "tar.xz $(stat -c %s "$work/tree.tar.xz") bytes, zip $(stat -c %s "$work/tree.zip") bytes"

options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--runs 5)
out=$work/out
hyperfine --warmup 1 -N "${options[@]}" --prepare "rm -rf $out" \
  --command-name 'tar.xz (bench_archive)' "$bench --once extract $work/tree.tar.xz $out" \
  --command-name 'tar.xz (tar -xJf)' "bash -c 'mkdir -p $out && tar -xJf $work/tree.tar.xz -C $out'" \
  --command-name 'zip (bench_archive)' "$bench --once extract $work/tree.zip $out" \
  --command-name 'zip (unzip -q)' "unzip -q $work/tree.zip -d $out" \
  --command-name 'backup (bench_archive)' "$bench --once backup $work/tree $out" \
  --command-name 'backup (cp -a + sha256sum)' \
  "bash -c 'cp -a $work/tree $out && find $out -type f -print0 | xargs -0 sha256sum >/dev/null'"

# The comparison after an "installer" rewrote 20 files.
"$bench" --once backup "$work/tree" "$work/copy"
touch "$work/stamp" && sleep 1
find "$work/tree" -type f | sort | awk 'NR % 300 == 0' | head -20 >"$work/changed.txt"
while IFS= read -r f; do printf 'changed' >>"$f"; done <"$work/changed.txt"
sed "s|^$work/tree/|$work/copy/|" "$work/changed.txt" >"$work/copies.txt"
"$bench" --once compare "$work/tree" "$work/copy"
hyperfine --warmup 1 -N "${options[@]}" \
  --command-name 'compare (bench_archive)' "$bench --once compare $work/tree $work/copy" \
  --command-name 'compare (find -newer + sha256sum)' \
  "bash -c 'find $work/tree -type f -newer $work/stamp -print0 | xargs -0 sha256sum >/dev/null && tr \"\\n\" \"\\0\" <$work/copies.txt | xargs -0 sha256sum >/dev/null'"
