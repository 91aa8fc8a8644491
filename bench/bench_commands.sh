#!/bin/sh
# Two commands through orvn-cmd, each beside a standard tool doing the least
# any program must with the same files, one hyperfine run each:
# - list_journals over 200 journals (4 of 10,000 steps, the rest of 50)
#   beside `jq -c '{id,time,title}'` over the same files;
# - create_backup of the tree of the real portable installation's shape
#   (bench/tree_from_manifest.py, CONTENTS as bench_backup.sh takes them)
#   beside `zip -r -6 -q` with the options bench_backup.sh gives it, then
#   bench_backup.sh on the same contents for write_backup's own ratio.
#
#   bench/bench_commands.sh [BUILD_DIR] [CONTENTS]
#
# BUILD_DIR must be configured with -DORVN_BENCH=ON (default: build-bench,
# made here if missing, in Release mode); CONTENTS defaults to mixed.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
kind=${2:-mixed}
realdata=$src/../shared/realdata
manifest=$realdata/portable-win64/TREE-MANIFEST.tsv
[ -f "$manifest" ] || { echo "needs $manifest" >&2; exit 1; }
. "$src/bench/lib.sh"
bench_build "$build" orvn-cmd bench_journal bench_backup
cmd=$build/tests/tools/orvn-cmd/orvn-cmd
stored=.flac:.opus:.wav:.mp3:.ogg:.zip:.7z:.png:.jpg:.jpeg:.webp:.mp4:.mov

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
data=$("$cmd" app_info | jq -r .ok.dataDir)

ratio() {  # JSON OURS THEIRS
  python3 - "$@" <<'PY'
import json, sys
path, ours, theirs = sys.argv[1:]
runs = {r["command"]: r for r in json.load(open(path))["results"]}
o, t = runs[ours]["median"], runs[theirs]["median"]
print(f"  {ours} {o * 1000:.1f} ms, {theirs} {t * 1000:.1f} ms, ratio {o / t:.3f}")
PY
}

echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"

# --- list_journals -----------------------------------------------------------
# The 10,000-step journal of bench_journal, as the executor writes it.
mkdir -p "$work/tmp" "$work/j"
TMPDIR=$work/tmp "$build/bench/bench_journal" --benchmark_filter='BM_JournalWrite$' \
  --benchmark_min_time=0.01 >/dev/null 2>&1
echo x >"$work/j/reaper.ini"
# A copy of sleep named reaper makes the folder a portable installation.
cp "$(command -v sleep)" "$work/j/reaper"
jid=$("$cmd" add_install "{\"dir\":\"$work/j\"}" | jq -r .ok.id)
python3 - "$work/tmp/orvn-bench-journal.json" "$work/j/Orvenast/journal" "$jid" <<'PY'
import json, os, sys
big, folder, install_id = sys.argv[1:]
journal = json.load(open(big, encoding="utf-8"))
os.makedirs(folder, exist_ok=True)
for i in range(200):
    j = dict(journal)
    j["id"] = f"20250131T12{i // 60:02}{i % 60:02}123Z-1a2b-{i % 100:02}"
    j["install_id"] = install_id
    j["title"] = f"Change {i}"
    j["applied"] = journal["applied"] if i % 50 == 0 else journal["applied"][:50]
    with open(os.path.join(folder, j["id"] + ".json"), "w", encoding="utf-8") as f:
        json.dump(j, f, indent=2, ensure_ascii=False)
PY
sync
n=$("$cmd" list_journals "{\"installId\":\"$jid\"}" | jq '.ok | length')
echo "== list_journals: $n journals, $(du -sb "$work/j/Orvenast/journal" | cut -f1) bytes"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/journals.json" \
  --command-name list_journals "$cmd list_journals '{\"installId\":\"$jid\"}'" \
  --command-name jq "sh -c 'jq -c \"{id,time,title}\" $work/j/Orvenast/journal/*.json'" >/dev/null
ratio "$work/journals.json" list_journals jq

# --- create_backup -----------------------------------------------------------
tree=$work/tree
python3 "$src/bench/tree_from_manifest.py" "$manifest" "$realdata" "$tree" "$kind"
cp "$(command -v sleep)" "$tree/reaper"
# The new tree on disk first, so its write-back does not fall into the timings.
sync
bid=$("$cmd" add_install "{\"dir\":\"$tree\"}" | jq -r .ok.id)
echo "== create_backup, $kind: $(find "$tree" -type f | wc -l) files, $(du -sb "$tree" | cut -f1) bytes"
hyperfine -N --warmup 1 --runs 3 --export-json "$work/backup.json" \
  --prepare "rm -rf $data/backups $work/zip.zip" \
  --command-name create_backup "$cmd create_backup '{\"installId\":\"$bid\"}'" \
  --command-name zip "sh -c 'cd $tree && zip -r -6 -q -X -n $stored $work/zip.zip .'" >/dev/null
ratio "$work/backup.json" create_backup zip
rm -rf "$data/backups" "$work/zip.zip"
ours=$("$cmd" create_backup "{\"installId\":\"$bid\"}" 2>/dev/null | jq -r .ok.size)
(cd "$tree" && zip -r -6 -q -X -n "$stored" "$work/zip.zip" .)
theirs=$(stat -c %s "$work/zip.zip")
python3 -c "import sys; o, t = map(int, sys.argv[1:]); print(f'  size: create_backup {o}, zip {t}, ratio {o / t:.4f}')" "$ours" "$theirs"
rm -rf "$tree" "$work/zip.zip"

echo "== bench_backup.sh $kind (write_backup in process), same run:"
"$src/bench/bench_backup.sh" "$build" "$kind" | grep -E 'load|==|backup:|size:'
