#!/bin/sh
# One 256 MiB download from the loopback TLS server: the program's client
# (bench_download) beside `curl -o /dev/null` on the same URL, timed by
# hyperfine in one run, with the peak memory of each.
#
#   bench/bench_download.sh [BUILD_DIR]
#
# BUILD_DIR must be configured with -DORVN_BENCH=ON (default: build-bench,
# made here if missing, in Release mode).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
. "$src/bench/lib.sh"
bench_build "$build" bench_download orvn-tls-serve

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir "$work/root"
head -c 268435456 /dev/urandom >"$work/root/big.bin"
"$build/tests/tools/tls-serve/orvn-tls-serve" --root "$work/root" --ca-out "$work/ca.pem" \
  >"$work/port" &
server_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
port=$(cat "$work/port")

host=dlcf.reaper.fm
url="https://$host/big.bin"
map="$host:443:127.0.0.1:$port"
ours="$build/bench/bench_download --ca $work/ca.pem --connect-to $map $url"
theirs="curl -sS --cacert $work/ca.pem --connect-to $map -o /dev/null $url"

hyperfine -N --warmup 3 --runs 30 --export-json "$work/times.json" \
  --command-name curl "$theirs" --command-name orvenast "$ours"

peak_kib() {
  /usr/bin/time -f %M sh -c "$1 >/dev/null" 2>&1 >/dev/null | tail -n 1
}
ours_kib=0
curl_kib=0
for _ in 1 2 3; do
  k=$(peak_kib "$ours"); [ "$k" -gt "$ours_kib" ] && ours_kib=$k
  k=$(peak_kib "$theirs"); [ "$k" -gt "$curl_kib" ] && curl_kib=$k
done

python3 - "$work/times.json" "$ours_kib" "$curl_kib" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours_kib, curl_kib = int(sys.argv[2]), int(sys.argv[3])
body_kib = 268435456 / 1024
for stat in ("mean", "median", "min"):
    ours, curl = runs["orvenast"][stat], runs["curl"][stat]
    print(f"time ({stat}): orvenast {ours:.3f} s, curl {curl:.3f} s, ratio {ours / curl:.3f} "
          f"(goal <= 1.2)")
print(f"memory: orvenast peak {ours_kib / 1024:.1f} MiB = {ours_kib / body_kib:.3f} x body "
      f"(goal <= 1.1); curl peak {curl_kib / 1024:.1f} MiB")
PY
