#!/usr/bin/env bash
# A fresh `orvn-cmd overview` of the real portable folder, as one whole
# process on the cache-only road (the 8 real indexes and small stand-ins for
# the other built-in sources, all cached: no network), beside
# `xmllint --stream --noout` over the same 8 index files, timed by hyperfine.
#
#   bench/bench_overview_cmd.sh PATH/TO/orvn-cmd [hyperfine options...]
#
# orvn-cmd should come from a Release build (-DORVN_BENCH=ON, build-bench).
# With ORVN_COMPARE_WITH=PATH/TO/another/orvn-cmd (an earlier build, say) the
# two answers must be the same bytes, and the other one is timed too.
set -euo pipefail
cmd=$(realpath "${1:?the path of orvn-cmd}")
shift
src=$(cd "$(dirname "$0")/.." && pwd)
REAL=$(realpath "$src/../shared/realdata")
set +e
source "$src/tests/scenarios/lib.sh" "$cmd"
source "$src/tests/scenarios/catalog_lib.sh" "$cmd" "$REAL"
set -e
"$cmd" add_install "{\"dir\":\"$PORTABLE\"}" >/dev/null
seed_source_cache

request="{\"installId\":\"$ID\"}"
"$cmd" overview "$request" > "$WORK/answer.json"
jq -c '.ok | {components: (.components | length), counts, fromCache: ([.sources[].fromCache] | all)}' "$WORK/answer.json"
other=()
if [ -n "${ORVN_COMPARE_WITH:-}" ]; then
  compare=$(realpath "$ORVN_COMPARE_WITH")
  "$compare" overview "$request" | cmp - "$WORK/answer.json" || { echo "the two answers differ" >&2; exit 1; }
  echo "the answer is the same bytes as $compare's"
  other=(--command-name 'other orvn-cmd overview' "$compare overview $(printf '%q' "$request")")
fi
files=()
for f in "$PORTABLE/ReaPack/cache"/*.xml; do files+=("$(printf '%q' "$f")"); done
echo "$(ls "$PORTABLE/ReaPack/cache"/*.xml | wc -l) index files, $(cat "$PORTABLE/ReaPack/cache"/*.xml | wc -c) bytes"

options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--warmup 3 --min-runs 30)
hyperfine -N "${options[@]}" --export-json "$WORK/times.json" \
  --command-name 'orvn-cmd overview (cache-only)' "$cmd overview $(printf '%q' "$request")" \
  "${other[@]}" \
  --command-name 'xmllint --stream --noout' "xmllint --stream --noout ${files[*]}"
jq -r '.results[] | "\(.command): wall mean \(.mean * 1000 | floor) ms, user \(.user * 1000 | floor) ms, system \(.system * 1000 | floor) ms"' "$WORK/times.json"
jq -r '.results[-1] as $x | .results[:-1][] | "\(.command): wall ratio \(.mean / $x.mean * 100 | floor / 100), CPU ratio \((.user + .system) / ($x.user + $x.system) * 100 | floor / 100)"' "$WORK/times.json"
