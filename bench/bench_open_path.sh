#!/usr/bin/env bash
# The open_path guard with 100 installations, the asked folder inside the
# last one's program folder, beside `realpath -e` of the same folders (the
# path itself and every managed folder), each as a whole process.
#
# The reveal is left to fail at once (no session bus, no default handler),
# so what orvn-cmd spends is the start, the two store reads and the guard;
# get_settings shows the start alone.
#
#   bench/bench_open_path.sh PATH/TO/orvn-cmd
set -euo pipefail
cmd=$(realpath "${1:?the path of orvn-cmd (a Release or RelWithDebInfo build)}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config \
       XDG_DATA_DIRS=$work/none XDG_CONFIG_DIRS=$work/none DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
unset DISPLAY WAYLAND_DISPLAY
data=$("$cmd" app_info | jq -r .ok.dataDir)
cache=$("$cmd" app_info | jq -r .ok.cacheDir)
mkdir -p "$data" "$cache" "$data/backups"
for i in $(seq 1 100); do mkdir -p "$work/inst/$i/res" "$work/inst/$i/prog"; done
mkdir -p "$work/inst/100/prog/Plugins"
jq -n --arg w "$work/inst" '{detected: true, installs: [range(1; 101) | tostring as $i |
  {id: "p-\($i)", label: $i, kind: "portable", platform: "linux-x86-64",
   program_dir: "\($w)/\($i)/prog", resource_dir: "\($w)/\($i)/res"}]}' >"$data/installs.json"

target=$work/inst/100/prog/Plugins
"$cmd" open_path "$(jq -cn --arg p "$target" '{path: $p}')" || true
folders=("$target" "$data" "$cache" "$data/backups")
for i in $(seq 1 100); do folders+=("$work/inst/$i/res" "$work/inst/$i/prog"); done
printf '%s\n' "${folders[@]}" >"$work/folders.txt"

# The answer is the reveal's failure, so the exit status is 1.
hyperfine --warmup 5 --min-runs 50 -N --ignore-failure \
  --command-name 'start alone (orvn-cmd get_settings)' "$cmd get_settings" \
  --command-name 'open_path guard (orvn-cmd)' "$cmd open_path '{\"path\":\"$target\"}'" \
  --command-name "realpath -e (${#folders[@]} folders)" "realpath -e ${folders[*]}"
