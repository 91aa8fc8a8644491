#!/bin/sh
# The catalog built from the 8 real cached indexes of a REAPER installation,
# as one whole process (`bench_refresh --once`: read the files, serve them
# through a fake transport, write the source cache, parse, merge), beside
# `xmllint --stream --noout` over the same files, timed by hyperfine.
#
#   bench/bench_refresh.sh [BUILD_DIR]
#
# BUILD_DIR must be configured with -DORVN_BENCH=ON (default: build-bench,
# made here if missing, in Release mode).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
. "$src/bench/lib.sh"
bench_build "$build" bench_refresh

cache="$src/../shared/realdata/portable-win64/ReaPack/cache"
if [ ! -d "$cache" ]; then
  echo "the real data folder $cache is absent" >&2
  exit 2
fi
files=
for f in "$cache"/*.xml; do files="$files \"$f\""; done

"$build/bench/bench_refresh" --once
hyperfine -N --warmup 3 --min-runs 20 \
  -n "catalog refresh (bench_refresh --once)" "$build/bench/bench_refresh --once" \
  -n "xmllint --stream --noout" "xmllint --stream --noout$files"
