#!/usr/bin/env bash
# The registry queries on the real registry (1,992 entries, 4,222 files) beside
# the sqlite3 command running the same statements, each as a whole process:
#   entries  a view's read: every entry, then every file, ordered as the reader orders them
#   owners   for every file path, its owning entry and that entry's files
#
#   bench/bench_registry.sh PATH/TO/bench_registry [hyperfine options...]
set -euo pipefail
bench=$(realpath "${1:?the path of bench_registry (a Release build with -DORVN_BENCH=ON)}")
shift
resource=$(realpath "$(dirname "$0")/../../shared/realdata/portable-win64")
db=$resource/ReaPack/registry.db
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/entries.sql" <<'EOF'
SELECT id, remote, category, package, desc, type, version, author, COALESCE(flags, 0) FROM entries ORDER BY id;
SELECT entry, path, main, type FROM files ORDER BY entry, path;
EOF
sqlite3 -readonly "$db" "SELECT path FROM files ORDER BY id" >"$work/paths.txt"
sqlite3 -readonly "$db" "SELECT 'SELECT e.id, e.remote, e.category, e.package, e.desc, e.type, e.version, e.author, COALESCE(e.flags, 0) FROM entries e JOIN files f ON f.entry = e.id WHERE f.path = ' || quote(path) || ' LIMIT 1; SELECT path, main, type FROM files WHERE entry = ' || entry || ' ORDER BY path;' FROM files ORDER BY id" >"$work/owners.sql"
echo "registry.db: $(sqlite3 -readonly "$db" 'SELECT count(*) FROM entries') entries, $(wc -l <"$work/paths.txt") files"

options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--min-runs 20)
hyperfine --warmup 3 -N "${options[@]}" \
  --command-name 'entries (bench_registry)' "$bench --once entries $resource" \
  --command-name 'entries (sqlite3)' "sqlite3 -readonly $db '.read $work/entries.sql'" \
  --command-name 'owners (bench_registry)' "$bench --once owners $resource $work/paths.txt" \
  --command-name 'owners (sqlite3)' "sqlite3 -readonly $db '.read $work/owners.sql'"
