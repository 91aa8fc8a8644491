#!/usr/bin/env bash
# A backup and a restore of a copy of the real portable folder that also
# holds names a Linux folder may hold: a backslash in a name, bytes that are
# not UTF-8, and a Windows device name that could not come back (skipped).
# Every other file comes back byte for byte under its exact name (the
# registry with the same contents, in the same file), and the
# last progress event of each run has reached its total.
#
#   backup_realdata.sh ORVN_CMD REALDATA_DIR
source "$(dirname "$0")/lib.sh"

REAL=${2:?the real data folder}
if [ ! -d "$REAL/portable-win64" ]; then
  echo "skipped: $REAL/portable-win64 is absent"
  exit 77
fi
P=$WORK/portable
cp -r "$REAL/portable-win64" "$P"
chmod -R u+w "$P"
# The folder comes from Windows: a stand-in `reaper` makes it a Linux installation.
printf '#!/bin/sh\n' > "$P/reaper"
chmod +x "$P/reaper"
mkdir -p "$P/Scripts" "$P/Effects"
printf -- '-- back' > "$P/Scripts/back\\slash.lua"
printf -- '-- latin1' > "$P/Scripts/Caf"$'\xE9'".lua"
printf 'desc:con' > "$P/Effects/CON.jsfx"
ID=$("$CMD" add_install "{\"dir\":\"$P\"}" | jq -r .ok.id)
[ "$ID" != null ] || fail "add_install refused the folder"

# A file's SHA-256; the registry's is that of what SQLite holds in it (a
# restore writes it through SQLite, where its pages may fall elsewhere).
digest() {
  if [ "$1" == ./ReaPack/registry.db ]; then
    sqlite3 -readonly "$1" .dump 'PRAGMA user_version' | sha256sum | cut -c1-64
  else
    sha256sum < "$1" | cut -c1-64
  fi
}
# Each file as its name's bytes in hex and its digest, in byte order.
tree() {
  (cd "$P" && find . -path ./Orvenast -prune -o -type f -print0 | LC_ALL=C sort -z |
    while IFS= read -r -d '' f; do
      printf '%s %s\n' "$(printf '%s' "$f" | od -An -tx1 | tr -d ' \n')" "$(digest "$f")"
    done)
}
REGISTRY_FILE=$(stat -c %i "$P/ReaPack/registry.db")
FILES=$(find "$P" -path "$P/Orvenast" -prune -o -type f -print | wc -l)
BEFORE=$(tree)

# session ID CMD ARGS: one long command in a session, its answer and events.
session() {
  echo "{\"id\":$1,\"cmd\":\"$2\",\"args\":$3}" | "$CMD" --session
}
last_progress() {
  echo "$1" | jq -c 'select(.event == "backup_progress") | .payload | [.phase, .done, .total]' | tail -1
}

OUT=$(session 1 create_backup "{\"installId\":\"$ID\"}")
ROW=$(echo "$OUT" | jq -c 'select(.id == 1) | .ok')
B=$(echo "$ROW" | jq -r .id)
echo "create_backup: $(echo "$ROW" | jq -c '{files, skipped, verified}')"
[ "$(echo "$ROW" | jq -c '[.files, .skipped, .verified]')" == "[$((FILES - 1)),1,true]" ] \
  || fail "backup row: $ROW"
[ "$(last_progress "$OUT")" == "[\"backup\",$((FILES - 1)),$((FILES - 1))]" ] \
  || fail "last backup progress: $(last_progress "$OUT")"

printf 'changed' > "$P/Scripts/back\\slash.lua"
printf 'changed' > "$P/Scripts/Caf"$'\xE9'".lua"
printf 'changed' > "$P/reaper.ini"
sqlite3 "$P/ReaPack/registry.db" "UPDATE entries SET version = '0'; DELETE FROM files WHERE id % 2 = 0;
  CREATE TABLE later(x); PRAGMA user_version = 7"
OUT=$(session 2 restore_backup "{\"installId\":\"$ID\",\"backupId\":\"$B\"}")
RESULT=$(echo "$OUT" | jq -c 'select(.id == 2) | .ok')
echo "restore_backup: $(echo "$RESULT" | jq -c '{restored, failed, safety: .safety.skipped}')"
[ "$(echo "$RESULT" | jq -c '[.restored, .failed]')" == "[$((FILES - 1)),[]]" ] \
  || fail "restore: $RESULT"
# The manifest entry counts among the restore's entries.
[ "$(last_progress "$OUT")" == "[\"restore\",$FILES,$FILES]" ] \
  || fail "last restore progress: $(last_progress "$OUT")"
AFTER=$(tree)
[ "$(stat -c %i "$P/ReaPack/registry.db")" == "$REGISTRY_FILE" ] \
  || fail "the registry is another file after the restore"
[ "$AFTER" == "$BEFORE" ] || fail "the folder differs after the restore:
$(diff <(echo "$BEFORE") <(echo "$AFTER"))"

finish
