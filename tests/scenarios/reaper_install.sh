# Installing REAPER from its Linux tarball through the executor: a package
# served over loopback TLS, downloaded with its checksum, unpacked and copied
# into a portable folder; an update of an existing portable folder with its
# journal record and its undo; a package without a program and a hostile
# package, each rolled back.
#
#   reaper_install.sh ORVN-CMD ORVN-APPLY ORVN-TLS-SERVE
source "$(dirname "$0")/lib.sh"
APPLY=${2:?the path of orvn-apply}
SERVE=${3:?the path of orvn-tls-serve}
HOST=dlcf.reaper.fm

# --- packages ------------------------------------------------------------------
WWW=$WORK/www
mkdir -p "$WWW"
make_package() { # make_package NAME VERSION [EXTRA...]: a REAPER-shaped tarball in $WWW
  local name=$1 version=$2 src=$WORK/src-$1
  shift 2
  mkdir -p "$src/reaper_linux_x86_64/REAPER/Plugins"
  printf '#!/bin/sh\n' >"$src/reaper_linux_x86_64/install-reaper.sh"
  printf 'ELF %s' "$version" >"$src/reaper_linux_x86_64/REAPER/reaper"
  printf 'swell %s' "$version" >"$src/reaper_linux_x86_64/REAPER/libSwell.so"
  printf 'host' >"$src/reaper_linux_x86_64/REAPER/Plugins/reaper_host_x86_64.so"
  printf 'v%s - December 2026\n  + news\n' "$version" >"$src/reaper_linux_x86_64/REAPER/whatsnew.txt"
  chmod 0755 "$src/reaper_linux_x86_64/install-reaper.sh" "$src/reaper_linux_x86_64/REAPER/reaper"
  chmod 0644 "$src/reaper_linux_x86_64/REAPER/libSwell.so"
  for extra in "$@"; do "$extra" "$src"; done
  tar -C "$src" --owner=0 --group=0 -cJf "$WWW/$name" reaper_linux_x86_64
}
not_executable() { chmod 0644 "$1/reaper_linux_x86_64/REAPER/reaper"; }
make_package reaper729_linux_x86_64.tar.xz 7.29
make_package noprogram.tar.xz 7.29 not_executable
# A tarball whose link leads out and whose next entry is written through it.
python3 - "$WWW/hostile.tar.xz" <<'PY'
import io, lzma, sys, tarfile
b = io.BytesIO()
with tarfile.open(fileobj=b, mode="w") as t:
    link = tarfile.TarInfo("reaper_linux_x86_64/up"); link.type = tarfile.SYMTYPE; link.linkname = "../../.."
    t.addfile(link)
    data = b"owned"
    f = tarfile.TarInfo("reaper_linux_x86_64/up/escaped"); f.size = len(data)
    t.addfile(f, io.BytesIO(data))
open(sys.argv[1], "wb").write(lzma.compress(b.getvalue()))
PY
sha() { sha256sum "$WWW/$1" | cut -d' ' -f1; }

"$SERVE" --root "$WWW" --ca-out "$WORK/ca.pem" --name "$HOST" >"$WORK/port" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; rm -rf "$WORK"' EXIT
wait_until test -s "$WORK/port"
PORT=$(head -n1 "$WORK/port")

# run_plan FOLDER PLAN-STEPS [OPTIONS...]: applies the steps to a portable
# installation in FOLDER; the output lines land in $WORK/out.
run_plan() {
  local folder=$1 steps=$2
  shift 2
  jq -n --arg d "$folder" '{id:"p-000000000001",label:"Portable",kind:"portable",
    platform:"linux-x86-64",program_dir:$d,resource_dir:$d}' >"$WORK/install.json"
  jq -n --argjson s "$steps" '{title:"Update REAPER",steps:$s}' >"$WORK/plan.json"
  "$APPLY" --ca "$WORK/ca.pem" --connect-to "$HOST=127.0.0.1:$PORT" "$@" \
    "$WORK/install.json" "$WORK/plan.json" >"$WORK/out"
}
steps() { # steps PACKAGE FOLDER REVERSIBLE: download, (backup), install
  local package=$1 folder=$2 reversible=$3
  jq -n --arg url "https://$HOST/$package" --arg sha "$(sha "$package")" --arg p "$package" \
    --arg d "$folder" --argjson r "$reversible" '
    [{op:"download",url:$url,sha256:$sha,stage:$p,size_hint:null}]
    + (if $r then [{op:"backup_program_dir",dir:$d}] else [] end)
    + [{op:"run_reaper_installer",stage:$p,portable:true,target_dir:$d,reversible:$r}]'
}
# The program folder as text: path, mode and SHA-256 of every file, the
# journals, step backups and run lock of the runs aside.
tree_of() {
  (cd "$1" && find . \( -path ./Orvenast/backup -o -path ./Orvenast/journal -o -path ./Orvenast/run.lock \) -prune -o -type f \
    -printf '%P %m ' -exec sh -c 'sha256sum <"$1" | cut -d" " -f1' _ {} \; | sort)
}
last_error() { jq -r 'select(.error) | .error.message' "$WORK/out"; }

# --- a new portable folder ---------------------------------------------------------
NEW=$WORK/new/REAPER
run_plan "$NEW" "$(steps reaper729_linux_x86_64.tar.xz "$NEW" false)" || fail "new folder: $(cat "$WORK/out")"
[ -x "$NEW/reaper" ] || fail "reaper is not executable"
file_is "$NEW/reaper.ini" ''
file_is "$NEW/reaper" 'ELF 7.29'
absent "$NEW/install-reaper.sh"
[ "$(jq -c 'select(.journal) | .journal.applied | map(.undo.undo)' "$WORK/out")" == '["none"]' ] ||
  fail "new folder journal: $(jq -c 'select(.journal) | .journal.applied' "$WORK/out")"
# Detection reads the version from the first line of whatsnew.txt (a unit test runs it).
[ "$(head -n1 "$NEW/whatsnew.txt")" == 'v7.29 - December 2026' ] || fail "whatsnew.txt of 7.29"

# --- an existing portable 7.28 -------------------------------------------------------
OLD=$WORK/old/REAPER
make_728() {
  rm -rf "$OLD"
  mkdir -p "$OLD/Orvenast" "$OLD/ReaPack"
  printf 'ELF 7.28' >"$OLD/reaper" && chmod 0755 "$OLD/reaper"
  printf 'swell 7.28' >"$OLD/libSwell.so"
  printf 'v7.28 - December 9 2024\n' >"$OLD/whatsnew.txt"
  printf 'gone' >"$OLD/old-only.txt"
  printf '[REAPER]\nlastwnd=1\n' >"$OLD/reaper.ini"
  printf 'KEY 1 65 _SWS 0\n' >"$OLD/reaper-kb.ini"
  printf 'db' >"$OLD/ReaPack/registry.db"
  printf '{}' >"$OLD/Orvenast/state.json"
  touch -d '2024-12-09 12:00:00' "$OLD"/* "$OLD"/*/*
}
make_728
BEFORE=$(tree_of "$OLD")
run_plan "$OLD" "$(steps reaper729_linux_x86_64.tar.xz "$OLD" true)" || fail "update: $(cat "$WORK/out")"
ID=$(jq -r 'select(.journal_id) | .journal_id' "$WORK/out")
MANIFEST=$OLD/Orvenast/backup/$ID/program/manifest.json
echo "manifest: $(cat "$MANIFEST")"
jq -e 'keys == ["libSwell.so","old-only.txt","reaper","whatsnew.txt"]' "$MANIFEST" >/dev/null ||
  fail "manifest keys: $(jq -c keys "$MANIFEST")"
DIFF=$(jq -c 'select(.journal) | .journal.applied[] | .undo | select(.undo == "program_dir_diff")
  | {restored: [.restored[][0]], created: [.created[][0]], removed, polluted}' "$WORK/out")
echo "program_dir_diff: $DIFF"
[ "$DIFF" == '{"restored":["libSwell.so","reaper","whatsnew.txt"],"created":["Plugins/reaper_host_x86_64.so"],"removed":[],"polluted":[]}' ] ||
  fail "the four lists: $DIFF"
file_is "$OLD/reaper.ini" $'[REAPER]\nlastwnd=1\n'
file_is "$OLD/reaper-kb.ini" $'KEY 1 65 _SWS 0\n'
file_is "$OLD/ReaPack/registry.db" 'db'
file_is "$OLD/reaper" 'ELF 7.29'
"$APPLY" --undo "$WORK/install.json" >"$WORK/undo" || fail "undo: $(cat "$WORK/undo")"
echo "undo: $(cat "$WORK/undo")"
[ "$(tree_of "$OLD")" == "$BEFORE" ] || fail "undo left the folder changed:
$(diff <(echo "$BEFORE") <(tree_of "$OLD"))"
absent "$OLD/Plugins"

# A file the user changed after the installer is left and named by the undo.
make_728
run_plan "$OLD" "$(steps reaper729_linux_x86_64.tar.xz "$OLD" true)" || fail "update: $(cat "$WORK/out")"
printf 'edited' >"$OLD/Plugins/reaper_host_x86_64.so"
"$APPLY" --undo "$WORK/install.json" >"$WORK/undo"
echo "undo after an edit: $(cat "$WORK/undo")"
[ "$(jq -c '.undo' "$WORK/undo")" == "$(jq -nc --arg p "$OLD/Plugins/reaper_host_x86_64.so" \
  '{reverted:1,skipped:[$p,"Run REAPER installer"]}')" ] || fail "undo after an edit: $(cat "$WORK/undo")"
file_is "$OLD/Plugins/reaper_host_x86_64.so" 'edited'
file_is "$OLD/reaper" 'ELF 7.28'

# --- failures roll the folder back ---------------------------------------------------
check_rolled_back() { # check_rolled_back WHAT EXPECTED-ERROR
  local got
  got=$(last_error)
  [ "$got" == "$2" ] || fail "$1: error
  want: $2
  got:  $got"
  [ "$(tree_of "$OLD")" == "$BEFORE" ] || fail "$1 left the folder changed:
$(diff <(echo "$BEFORE") <(tree_of "$OLD"))"
  absent "$OLD/Plugins"
  echo "$1: $got"
}
make_728
run_plan "$OLD" "$(steps noprogram.tar.xz "$OLD" true)"
check_rolled_back "no reaper" "no reaper program in noprogram.tar.xz"
make_728
run_plan "$OLD" "$(steps hostile.tar.xz "$OLD" true)"
check_rolled_back "hostile" "unsafe tar entry: reaper_linux_x86_64/up"
absent "$WORK/escaped"
find "$WORK" -name escaped | grep -q . && fail "an entry escaped: $(find "$WORK" -name escaped)"

finish
