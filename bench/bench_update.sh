#!/bin/sh
# The self-update with a 256 MiB build, timed by hyperfine beside the
# standard tools in one run:
#   * proving a kept download (verify_update_file) beside `sha256sum`;
#   * the install's fetch, check and write from the loopback TLS server
#     beside `curl -o f && sha256sum f`.
#
#   bench/bench_update.sh [BUILD_DIR]
#
# BUILD_DIR must be configured with -DORVN_BENCH=ON (default: build-bench,
# made here if missing, in Release mode).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
. "$src/bench/lib.sh"
bench_build "$build" bench_update orvn-tls-serve

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir "$work/root" "$work/out"
head -c 268435456 /dev/urandom >"$work/root/big.bin"
sha=$(sha256sum "$work/root/big.bin" | cut -d' ' -f1)
"$build/tests/tools/tls-serve/orvn-tls-serve" --root "$work/root" --ca-out "$work/ca.pem" \
  >"$work/port" &
server_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
port=$(cat "$work/port")

bench="$build/bench/bench_update"
host=dlcf.reaper.fm
url="https://$host/big.bin"
map="$host:443:127.0.0.1:$port"

hyperfine -N --warmup 3 --runs 20 --export-json "$work/verify.json" \
  --command-name sha256sum "sha256sum $work/root/big.bin" \
  --command-name orvenast "$bench verify $work/root/big.bin $sha"
hyperfine --warmup 2 --runs 15 --export-json "$work/install.json" \
  --command-name curl "curl -sS --cacert $work/ca.pem --connect-to $map -o $work/out/c.bin $url && sha256sum $work/out/c.bin" \
  --command-name orvenast "$bench download --ca $work/ca.pem --connect-to $map $url $sha 268435456 $work/out"

python3 - "$work/verify.json" "$work/install.json" <<'PY'
import json, sys
for path, other, goal, what in ((sys.argv[1], "sha256sum", 1.05, "verify"),
                                (sys.argv[2], "curl", 1.2, "fetch, check, write")):
    runs = {r["command"]: r for r in json.load(open(path))["results"]}
    for stat in ("mean", "median", "min"):
        ours, theirs = runs["orvenast"][stat], runs[other][stat]
        print(f"{what} ({stat}): orvenast {ours:.3f} s, {other} {theirs:.3f} s, "
              f"ratio {ours / theirs:.3f} (goal <= {goal})")
PY
