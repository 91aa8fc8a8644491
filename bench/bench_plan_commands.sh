#!/usr/bin/env bash
# plan_update_all on a copy of the real portable folder (every package of its
# registry at 0.0.1), first as the one whole orvn-cmd command a user runs
# (its catalog built from the source cache) beside sqlite3's JSON of the
# registry's entries joined with their files; then as whole orvn-cmd
# sessions with and without the plan, beside the standard tools doing the
# reading it rests on: that join piped to jq, and sha256sum of the targets
# that exist. Then bench_plan_commands' in-process timings.
#
#   bench/bench_plan_commands.sh ORVN_CMD BENCH_PLAN_COMMANDS [hyperfine options...]
scenarios=$(cd "$(dirname "$0")/../tests/scenarios" && pwd)
bench=$(realpath "${2:?the path of bench_plan_commands (a Release build with -DORVN_BENCH=ON)}")
REAL=$(realpath "$(dirname "$0")/../../shared/realdata")
source "$scenarios/lib.sh"
source "$scenarios/catalog_lib.sh" "$1" "$REAL"
shift 2
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--min-runs 20)

ID=$("$CMD" add_install "{\"dir\":\"$PORTABLE\"}" | jq -r .ok.id)
seed_source_cache
sqlite3 "$PORTABLE/ReaPack/registry.db" "UPDATE entries SET version = '0.0.1'"
catalog='{"id":1,"cmd":"catalog","args":{}}'
plan="{\"id\":2,\"cmd\":\"plan_update_all\",\"args\":{\"installId\":\"$ID\",\"includeUnknown\":false}}"
printf '%s\n' "$catalog" > "$WORK/without.txt"
printf '%s\n%s\n' "$catalog" "$plan" > "$WORK/with.txt"
join='SELECT e.*, f.path, f.main, f.type AS file_type FROM entries e LEFT JOIN files f ON f.entry = e.id ORDER BY e.id, f.path'
cat > "$WORK/tools.sh" <<SH
sqlite3 -readonly -json "$PORTABLE/ReaPack/registry.db" '$join' | jq -c . > /dev/null
cd "$PORTABLE" && sqlite3 -readonly "$PORTABLE/ReaPack/registry.db" 'SELECT path FROM files' |
  while IFS= read -r p; do [ -f "\$p" ] && printf '%s\0' "\$p"; done | xargs -0 -r sha256sum > /dev/null
SH

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --warmup 2 "${options[@]}" \
  --command-name 'orvn-cmd plan_update_all' "$CMD plan_update_all '{\"installId\":\"$ID\",\"includeUnknown\":false}' > /dev/null" \
  --command-name 'sqlite3 -json join' "sqlite3 -readonly -json $PORTABLE/ReaPack/registry.db '$join' > /dev/null"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --warmup 2 "${options[@]}" \
  --command-name 'session: catalog' "$CMD --session < $WORK/without.txt > /dev/null" \
  --command-name 'session: catalog + plan_update_all' "$CMD --session < $WORK/with.txt > /dev/null" \
  --command-name 'sqlite3 -json join | jq -c . ; sha256sum of existing targets' "bash $WORK/tools.sh"
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
