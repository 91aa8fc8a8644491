#!/usr/bin/env bash
# set_note on a full notes.json (5,000 notes of 2,000 characters, about 15 MB)
# beside what any program must at least do with such a file: jq reading and
# writing it compactly, plus a copy of the file.
#
#   bench/bench_notes.sh PATH/TO/orvn-cmd
set -euo pipefail
cmd=$(realpath "${1:?the path of orvn-cmd (a Release or RelWithDebInfo build)}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
data=$("$cmd" app_info | jq -r .ok.dataDir)
mkdir -p "$data"
jq -n '("ж" * 1000) as $half | [range(5000)]
       | map({key: "pkg:ReaTeam Scripts/Various/script_\(.).lua", value: {note: ($half + "n" * 1000), rating: (. % 6)}})
       | from_entries' >"$data/notes.json"
cp "$data/notes.json" "$work/full.json"
echo "notes.json: $(jq length "$data/notes.json") notes, $(stat -c %s "$data/notes.json") bytes"

# Each run changes one existing note, so the file keeps its size.
note=$(printf 'x%.0s' {1..2000})
cat >"$work/set_note.sh" <<EOF
"$cmd" set_note '{"key":"pkg:ReaTeam Scripts/Various/script_42.lua","note":"$note","rating":3}' >/dev/null
EOF
hyperfine --warmup 3 --min-runs 20 -N \
  --command-name 'set_note (orvn-cmd)' "bash $work/set_note.sh" \
  --command-name 'jq -c . + cp' "bash -c 'jq -c . $work/full.json >/dev/null && cp $work/full.json $work/copy.json'"
