#!/usr/bin/env bash
# The sqlite3 command running the entries-and-files join on a copy of the real
# registry (1,992 entries, 4,222 files) as a whole process, and bench_planner's
# in-process timings beside it, in one run:
#
#   bench/bench_planner.sh PATH/TO/bench_planner [hyperfine options...]
set -euo pipefail
bench=$(realpath "${1:?the path of bench_planner (a Release build with -DORVN_BENCH=ON)}")
shift
resource=$(realpath "$(dirname "$0")/../../shared/realdata/portable-win64")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$resource/ReaPack/registry.db" "$work/registry.db"
join='SELECT e.id, e.remote, e.category, e.package, e.desc, e.type, e.version, e.author, COALESCE(e.flags, 0), f.path, f.main, f.type FROM entries e LEFT JOIN files f ON f.entry = e.id ORDER BY e.id, f.path'

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--min-runs 30)
hyperfine --warmup 3 -N "${options[@]}" --command-name 'join (sqlite3 -readonly COPY)' \
  "sqlite3 -readonly $work/registry.db '$join'"
"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
