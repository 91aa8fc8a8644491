#!/bin/sh
# A plan of 2,000 downloaded files placed into a resource folder, run by the
# executor against the loopback TLS server (orvn-apply timed by hyperfine,
# one run), beside `cp -r` of the same tree; then the split of the run
# (bench_apply), its undo beside sha256sum, cp and sync doing the same by
# hand, and the journal rewrites alone for 15,555 recorded steps.
#
#   bench/bench_apply.sh [BUILD_DIR]
#
# BUILD_DIR must be configured with -DORVN_BENCH=ON (default: build-bench).
# SKIP_LONG_JOURNAL=1 leaves out the 15,555-step journal (minutes).
# BASE_APPLY=PATH times that orvn-apply (an older build) in the same runs,
# with RUNS runs of each (default 1).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
. "$src/bench/lib.sh"
bench_build "$build" bench_apply orvn-tls-serve orvn-apply

files=2000
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/root/f"
i=0
while [ $i -lt $files ]; do
  head -c $((4096 + i)) /dev/urandom >"$work/root/f/$(printf %05d $i).bin"
  i=$((i + 1))
done
"$build/tests/tools/tls-serve/orvn-tls-serve" --root "$work/root" --ca-out "$work/ca.pem" >"$work/port" &
server_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
port=$(cat "$work/port")
host=gitlab.com

python3 - "$work" "$host" "$files" <<'PY'
import json, sys
work, host, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
steps = [{"op": "download", "url": f"https://{host}/f/{i:05}.bin", "sha256": None, "stage": f"{i:05}.bin",
          "size_hint": None} for i in range(n)]
steps += [{"op": "place_file", "stage": f"{i:05}.bin", "target": f"Data/{i:05}.bin", "sha256": ""} for i in range(n)]
json.dump({"title": "bench", "steps": steps}, open(f"{work}/plan.json", "w"))
json.dump({"id": "p-bench", "label": "bench", "kind": "portable", "platform": "linux-x86-64",
           "program_dir": None, "resource_dir": f"{work}/res"}, open(f"{work}/install.json", "w"))
PY

apply_args="--ca $work/ca.pem --connect-to $host=127.0.0.1:$port $work/install.json $work/plan.json"
set -- --command-name "cp -r" "cp -r $work/root/f $work/copy" \
  --command-name orvn-apply "$build/tests/tools/orvn-apply/orvn-apply $apply_args"
[ -z "${BASE_APPLY:-}" ] || set -- "$@" --command-name "orvn-apply (base)" "$BASE_APPLY $apply_args"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine -N --runs "${RUNS:-1}" --export-json "$work/times.json" \
  --prepare "sh -c 'rm -rf $work/res $work/copy && mkdir $work/res'" "$@" >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
cp, new = runs["cp -r"]["mean"], runs["orvn-apply"]
print(f"cp -r: {cp:.3f} s, orvn-apply (whole run with downloads): {new['mean']:.3f} s "
      f"(median {new['median']:.3f}), ratio {new['mean'] / cp:.1f}")
if "orvn-apply (base)" in runs:
    base = runs["orvn-apply (base)"]
    print(f"orvn-apply (base): {base['mean']:.3f} s (median {base['median']:.3f}); "
          f"new/base {new['mean'] / base['mean']:.2f} (medians {new['median'] / base['median']:.2f})")
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# The plan's targets exist, so every place step keeps a copy that its undo puts back.
rm -rf "$work/res"
mkdir -p "$work/res/Data"
for f in "$work/root/f/"*; do echo old >"$work/res/Data/$(basename "$f")"; done
"$build/bench/bench_apply" --ca "$work/ca.pem" --connect-to "$host:443:127.0.0.1:$port" --host "$host" \
  --files $files --res "$work/res" --served "$work/root/f"
# What the undo does by hand: hash the targets twice, copy the copies back, flush.
copies=$(ls -d "$work/res/Orvenast/backup/"*/files/Data)
cp -r "$copies" "$work/copies"
hyperfine -N --runs 1 --export-json "$work/undo.json" \
  --command-name tools "sh -c 'sha256sum $work/res/Data/* >/dev/null; sha256sum $work/res/Data/* >/dev/null; cp $work/copies/* $work/res/Data/; sync'" \
  >/dev/null
python3 -c "import json,sys; print('sha256sum x2 + cp + sync: %.3f s' % json.load(open(sys.argv[1]))['results'][0]['mean'])" "$work/undo.json"

mkdir -p "$work/j"
[ "${SKIP_LONG_JOURNAL:-}" ] || "$build/bench/bench_apply" --journal-steps 15555 --res "$work/j"
