#!/usr/bin/env bash
# The backup commands on a small portable installation: a backup and its
# row, the list, throttled progress, a restore refused while REAPER of the
# installation runs (the slot left free), a restore, the refusal of another
# installation's archive, deletion, and journals of an installation that has
# none.
#
#   backup_commands.sh ORVN_CMD
source "$(dirname "$0")/lib.sh"

P=$WORK/p Q=$WORK/q
mkdir -p "$P/Scripts" "$Q"
echo x > "$P/reaper.ini"
echo y > "$Q/reaper.ini"
for i in $(seq 40); do head -c 50000 /dev/urandom > "$P/Scripts/f$i.bin"; done
# A copy of sleep named reaper is REAPER running from the program folder.
cp "$(command -v sleep)" "$P/reaper"
cp "$(command -v sleep)" "$Q/reaper"
ID=$("$CMD" add_install "{\"dir\":\"$P\"}" | jq -r .ok.id)
QID=$("$CMD" add_install "{\"dir\":\"$Q\"}" | jq -r .ok.id)

call list_backups "{\"installId\":\"$ID\"}" \
  "{\"ok\":{\"dir\":\"$DATA/backups\",\"isDefault\":true,\"items\":[],\"totalBytes\":0}}"
call list_journals "{\"installId\":\"$ID\"}" '{"ok":[]}'
# Blanks alone: the default folder.
printf '{"backupDir":"  "}' > "$DATA/settings.json"
call list_backups "{\"installId\":\"$ID\"}" \
  "{\"ok\":{\"dir\":\"$DATA/backups\",\"isDefault\":true,\"items\":[],\"totalBytes\":0}}"
rm "$DATA/settings.json"
call create_backup '{"installId":"nope"}' '{"err":{"code":"not_found","message":"installation not found"}}'

BYTES=$(find "$P" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
start=$(date +%s%N)
OUT=$(echo "{\"id\":1,\"cmd\":\"create_backup\",\"args\":{\"installId\":\"$ID\"}}" | "$CMD" --session)
ms=$((($(date +%s%N) - start) / 1000000))
ROW=$(echo "$OUT" | jq -c 'select(.id == 1) | .ok')
B=$(echo "$ROW" | jq -r .id)
want='{"created":"-","size":"-","kind":"manual","label":"p","files":42,"bytes":'$BYTES',"skipped":0,"verified":true}'
got=$(echo "$ROW" | jq -c 'del(.id) | .created = "-" | .size = "-"')
[ "$got" == "$want" ] || fail "backup row: $got"
[ "$(echo "$ROW" | jq -r 'keys_unsorted | join(",")')" == "id,created,size,kind,label,files,bytes,skipped,verified" ] \
  || fail "backup row key order: $ROW"
events=$(echo "$OUT" | jq -c 'select(.event == "backup_progress") | .payload')
n=$(echo "$events" | wc -l)
[ "$n" -le $((ms / 80 + 2)) ] || fail "$n backup_progress events in $ms ms"
echo "$events" | tail -1 | jq -e '.done == .total and .phase == "backup"' > /dev/null \
  || fail "no final backup_progress: $events"
[ "$(echo "$OUT" | tail -1 | jq -r .id)" == 1 ] || fail "an event after the answer: $OUT"
echo "backup_progress: $n events in $ms ms"

LIST=$("$CMD" list_backups "{\"installId\":\"$ID\"}")
[ "$(echo "$LIST" | jq -r '.ok.items[0] | keys_unsorted | join(",")')" == \
  "bytes,created,files,id,kind,label,size,skipped,verified" ] || fail "list item key order: $LIST"
[ "$(echo "$LIST" | jq '.ok.totalBytes == .ok.items[0].size')" == true ] || fail "totalBytes: $LIST"

"$P/reaper" 30 &
RP=$!
wait_until runs "$RP" "$P/reaper"
call restore_backup "{\"installId\":\"$ID\",\"backupId\":\"$B\"}" \
  "{\"err\":{\"code\":\"reaper_running\",\"message\":\"REAPER is running (pid $RP); close it first\"}}"
kill "$RP"
wait "$RP" 2>/dev/null
[ "$(ls "$DATA/backups" | wc -l)" == 1 ] || fail "a safety backup while REAPER ran"

echo changed > "$P/Scripts/f1.bin"
OUT=$("$CMD" restore_backup "{\"installId\":\"$ID\",\"backupId\":\"$B\"}")
[ "$(echo "$OUT" | jq -c '[.ok.restored, .ok.failed, .ok.safety.kind]')" == '[42,[],"pre_restore"]' ] \
  || fail "restore: $OUT"
[ "$(wc -c < "$P/Scripts/f1.bin")" == 50000 ] || fail "f1.bin not restored"

# An archive of one installation is not another's to delete.
call delete_backup "{\"installId\":\"$QID\",\"backupId\":\"$B\"}" \
  "{\"err\":{\"code\":\"not_found\",\"message\":\"not found: backup $B\"}}"
[ -f "$DATA/backups/$B" ] || fail "another installation deleted the archive"
call delete_backup "{\"installId\":\"$ID\",\"backupId\":\"../x.zip\"}" \
  '{"err":{"code":"unsupported","message":"unsupported: invalid backup name"}}'
call delete_backup "{\"installId\":\"$ID\",\"backupId\":\"$B\"}" '{"ok":null}'
[ ! -e "$DATA/backups/$B" ] || fail "archive kept after delete"

# Nothing runs: cancel answers null and the next backup clears the flag.
call cancel_apply '{}' '{"ok":null}'
OUT=$(printf '%s\n' '{"id":1,"cmd":"cancel_apply","args":{}}' \
  "{\"id\":2,\"cmd\":\"create_backup\",\"args\":{\"installId\":\"$QID\"}}" | "$CMD" --session)
echo "$OUT" | jq -e 'select(.id == 2) | .ok.kind == "manual"' > /dev/null || fail "backup after cancel: $OUT"

exit $((FAILURES > 0))
