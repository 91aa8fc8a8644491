#!/usr/bin/env bash
# The plan commands over loopback TLS with a small fixture repository: plan
# views and their pre-flight (REAPER running, offline mode, hosts not yet
# approved), host approval, the component id rules, new installations, and
# that planning writes nothing into the installation.
#
#   plan_commands.sh ORVN_CMD REALDATA_DIR ORVN_TLS_SERVE
source "$(dirname "$0")/lib.sh"
TLS=${3:?the path of orvn-tls-serve}
source "$(dirname "$0")/catalog_lib.sh"

HOSTS=(www.reaper.fm api.github.com raw.githubusercontent.com github.com tools.example.org)
SRV=$WORK/srv
mkdir -p "$SRV/pellwick/reapack-Pellwick/main" "$SRV/ReaTeam/Extensions/master" "$SRV/fix"
# The server leaves the query out, so one file is both REAPER's page and its checksums.
cat "$FIXTURES/reaper.html" "$FIXTURES/reaper-hashes.html" > "$SRV/download.php"
cp "$FIXTURES/pellwick.xml" "$SRV/pellwick/reapack-Pellwick/main/index.xml"
cp "$PORTABLE/ReaPack/cache/ReaTeam Extensions.xml" "$SRV/ReaTeam/Extensions/master/index.xml"
# One package per kind of download host: allowed once the repository is
# added, approvable, and a local name that is never approved.
cat > "$SRV/fix/index.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<index version="1" name="Fixture">
<category name="Tools">
<reapack name="fa.lua" type="script"><version name="1.0"><source main="main">https://tools.example.org/fa.lua</source></version></reapack>
<reapack name="fb.lua" type="script"><version name="1.0"><source main="main">https://dl.example.com/fb.lua</source></version></reapack>
<reapack name="fc.lua" type="script"><version name="1.0"><source main="main">https://files.lan/fc.lua</source></version></reapack>
</category></index>
XML
# Served slowly (one byte per 50 ms), so that an apply of fa.lua can be caught while it runs.
printf -- '-- fa 1.0 %.0s' 1 2 3 > "$SRV/fa.lua"
FA=pkg:Fixture/Tools/fa.lua FB=pkg:Fixture/Tools/fb.lua FC=pkg:Fixture/Tools/fc.lua

names=()
for h in "${HOSTS[@]}"; do names+=(--name "$h"); done
"$TLS" --root "$SRV" --ca-out "$WORK/ca.pem" "${names[@]}" --slow fa.lua > "$WORK/port" &
SERVER=$!
REAPER_PID=
trap 'kill "$SERVER" $REAPER_PID 2>/dev/null; rm -rf "$WORK"' EXIT
wait_until test -s "$WORK/port"
PORT=$(head -1 "$WORK/port")
NET=(--ca "$WORK/ca.pem")
for h in "${HOSTS[@]}"; do NET+=(--connect-to "$h=127.0.0.1:$PORT"); done

ID=$("$CMD" add_install "{\"dir\":\"$PORTABLE\"}" | jq -r .ok.id)
# ReaPack holds fa.lua at 0.9 and fb.lua at an empty version: both count as updates.
mkdir -p "$PORTABLE/Orvenast" "$PORTABLE/Scripts/Fixture/Tools"
for f in fa fb; do echo "-- $f" > "$PORTABLE/Scripts/Fixture/Tools/$f.lua"; done
sqlite3 "$PORTABLE/ReaPack/registry.db" "
  INSERT INTO entries (remote, category, package, desc, type, version, author) VALUES
    ('Fixture', 'Tools', 'fa.lua', '', 1, '0.9', ''), ('Fixture', 'Tools', 'fb.lua', '', 1, '', '');
  INSERT INTO files (entry, path, main, type)
    SELECT id, 'Scripts/Fixture/Tools/' || package, 1, 1 FROM entries WHERE remote = 'Fixture';"
printf '{"%s":{"files":[["Scripts/Fixture/Tools/fa.lua","00"]],"time":"2026-01-01T00:00:00Z","version":"0.9"}}' \
  "$FA" > "$PORTABLE/Orvenast/state.json"
untouched() { sha256sum "$PORTABLE/ReaPack/registry.db" "$PORTABLE/Orvenast/state.json" "$PORTABLE/reapack.ini"; }
BEFORE=$(untouched)

view_of() { jq -c '.ok | del(.id)' <<<"$1"; }
args() { jq -cn "$@"; }

session_start "${NET[@]}"
ask 1 add_repo '{"url":"https://tools.example.org/fix/index.xml","approveHost":true}'
FIX=$(jq -r '.ok[] | select(.name == "Fixture") | .id' <<<"$LAST")

# --- plan_repo_to_reapack: numbered per process, the view byte for byte --------------
repo_view() {
  printf '{"id":%s,"ok":{"blocked":null,"components":[],"downloadBytes":0,"hosts":[],"id":"%s","installId":"%s","steps":[{"bytes":null,"detail":null,"host":null,"label":"Add ReaPack repository Fixture","op":"reapack_remote"}],"title":"Add Fixture to ReaPack","unapprovedHosts":[],"warnings":[]}}' "$1" "$2" "$ID"
}
ask 2 plan_repo_to_reapack "{\"installId\":\"$ID\",\"repoId\":\"$FIX\"}"
want_line "$(repo_view 2 p1)"
ask 3 plan_repo_to_reapack "{\"installId\":\"$ID\",\"repoId\":\"$FIX\"}"
want_line "$(repo_view 3 p2)"
ask 4 plan_repo_to_reapack "{\"installId\":\"$ID\",\"repoId\":\"repo-000000000000\"}"
want_line '{"id":4,"err":{"code":"not_found","message":"repository not found"}}'
ask 5 plan_repo_to_reapack "{\"installId\":\"nope\",\"repoId\":\"$FIX\"}"
want_line '{"id":5,"err":{"code":"not_found","message":"installation not found"}}'

# --- plan_action: one view whatever form the choice lists take ------------------------
ask 6 plan_action "$(args --arg i "$ID" --arg a "$FA" '{installId:$i,action:"install",ids:[$a]}')"
want_line "{\"id\":6,\"ok\":{\"blocked\":null,\"components\":[\"$FA\"],\"downloadBytes\":0,\"hosts\":[\"tools.example.org\"],\"id\":\"p3\",\"installId\":\"$ID\",\"steps\":[{\"bytes\":null,\"detail\":\"https://tools.example.org/fa.lua\",\"host\":\"tools.example.org\",\"label\":\"Download fa.lua\",\"op\":\"download\"},{\"bytes\":null,\"detail\":\"Scripts/Fixture/Tools/fa.lua\",\"host\":null,\"label\":\"Install Scripts/Fixture/Tools/fa.lua\",\"op\":\"place_file\"},{\"bytes\":null,\"detail\":null,\"host\":null,\"label\":\"Register action Fixture/Tools/fa.lua\",\"op\":\"kb_script_add\"},{\"bytes\":null,\"detail\":null,\"host\":null,\"label\":\"Register package fa.lua\",\"op\":\"registry_upsert\"},{\"bytes\":null,\"detail\":null,\"host\":null,\"label\":\"Record $FA\",\"op\":\"state_record\"}],\"title\":\"Install fa\",\"unapprovedHosts\":[],\"warnings\":[]}}"
FIRST=$(view_of "$LAST")
i=7
for lists in '' ',"replaceForeign":null,"skipRequires":null' ',"replaceForeign":[],"skipRequires":[]'; do
  ask $i plan_action "{\"installId\":\"$ID\",\"action\":\"install\",\"ids\":[\"$FA\"]$lists}"
  json_is "choice lists '$lists'" "$(view_of "$LAST")" "$FIRST"
  json_is "choice lists '$lists': plan id" "$(jq -r .ok.id <<<"$LAST")" "p$((i - 3))"
  i=$((i + 1))
done

# An unknown component registers nothing: the next plan takes the next number.
ask 10 plan_action "$(args --arg i "$ID" --arg a "$FA" '{installId:$i,action:"install",ids:[$a,"pkg:Fixture/Tools/none.lua"]}')"
want_line '{"id":10,"err":{"code":"other","message":"unknown component: pkg:Fixture/Tools/none.lua"}}'
ask 11 plan_action "$(args --arg i "$ID" --arg a "$FA" --arg b "$FB" '{installId:$i,action:"install",ids:[$a,$a,$b,$a]}')"
json_is "a, a, b, a" "$(jq -c '[.ok.id, .ok.components]' <<<"$LAST")" "[\"p7\",[\"$FA\",\"$FB\"]]"
ask 12 plan_action "$(args --arg i "$ID" '{installId:$i,action:"install",ids:["pw:*"]}')"
json_is "pw:*" "$(jq -c '.ok.components' <<<"$LAST")" '["pkg:Pellwick ReaScripts/Items/Pellwick_Tidy items.lua"]'

# --- plan_profile: the installation is looked up first --------------------------------
ask 13 plan_profile '{"installId":"nope","profileId":"nope"}'
want_line '{"id":13,"err":{"code":"not_found","message":"installation not found"}}'
ask 14 plan_profile "{\"installId\":\"$ID\",\"profileId\":\"nope\"}"
want_line '{"id":14,"err":{"code":"not_found","message":"profile not found"}}'

# --- plan_update_all ------------------------------------------------------------------
ask 15 plan_update_all "{\"installId\":\"$ID\",\"includeUnknown\":false}"
KNOWN=$(jq -c '.ok.components' <<<"$LAST")
ask 16 plan_update_all "{\"installId\":\"$ID\",\"includeUnknown\":true}"
json_is "updates" "$KNOWN" "[\"$FA\",\"$FB\"]"
json_is "includeUnknown keeps them" "$(jq -c --argjson k "$KNOWN" '$k - .ok.components' <<<"$LAST")" '[]'


# --- the pre-flight -------------------------------------------------------------------
ask 17 plan_action "$(args --arg i "$ID" --arg b "$FB" --arg c "$FC" '{installId:$i,action:"install",ids:[$b,$c]}')"
TWO=$(jq -r .ok.id <<<"$LAST")
json_is "two hosts" "$(jq -c '.ok | [.hosts, .unapprovedHosts, .blocked]' <<<"$LAST")" \
  '[["dl.example.com","files.lan"],["dl.example.com","files.lan"],"Downloads from dl.example.com, files.lan are not approved yet. Approve the host to continue."]'

ask 18 approve_plan_hosts "{\"planId\":\"$TWO\"}"
json_is "approved: the local name stays" "$(jq -c '.ok | [.id, .unapprovedHosts, .blocked]' <<<"$LAST")" \
  "[\"$TWO\",[\"files.lan\"],\"Downloads from files.lan are not approved yet. Approve the host to continue.\"]"
json_is "repos.json's hosts" "$(jq -c .approvedHosts "$DATA/repos.json")" '["dl.example.com","tools.example.org"]'
ask 19 approve_plan_hosts "{\"planId\":\"$TWO\"}"
json_is "approved twice" "$(jq -c '.ok | [.id, .unapprovedHosts]' <<<"$LAST")" "[\"$TWO\",[\"files.lan\"]]"
ask 20 approve_plan_hosts '{"planId":"p999"}'
want_line '{"id":20,"err":{"code":"not_found","message":"plan not found"}}'

printf '{"offline":true}' > "$DATA/settings.json"
ask 21 plan_action "$(args --arg i "$ID" --arg c "$FC" '{installId:$i,action:"install",ids:[$c]}')"
json_is "offline with a download" "$(jq -c '.ok | [.blocked, .unapprovedHosts]' <<<"$LAST")" '["Offline mode is on.",["files.lan"]]'
ask 22 plan_repo_to_reapack "{\"installId\":\"$ID\",\"repoId\":\"$FIX\"}"
json_is "offline without a download" "$(jq -c .ok.blocked <<<"$LAST")" null

cp /bin/sleep "$PORTABLE/reaper"
"$PORTABLE/reaper" 60 &
REAPER_PID=$!
wait_until runs "$REAPER_PID" "$PORTABLE/reaper"
ask 23 plan_action "$(args --arg i "$ID" --arg c "$FC" '{installId:$i,action:"install",ids:[$c]}')"
json_is "REAPER running" "$(jq -c '.ok | [.blocked, .unapprovedHosts]' <<<"$LAST")" \
  "[\"REAPER is running (pid $REAPER_PID). Close it first.\",[\"files.lan\"]]"
kill $REAPER_PID
wait $REAPER_PID 2>/dev/null
REAPER_PID=
rm -f "$DATA/settings.json"

# --- new installations: the id a later add_install gives ------------------------------
ln -s "$WORK" "$WORK/link"
ask 24 new_install_plan "{\"kind\":\"portable\",\"dir\":\"$WORK/link/new/\",\"components\":[],\"theme\":false}"
NEW_ID=$(jq -r .ok.installId <<<"$LAST")
json_is "new installation" "$(jq -c '.ok | [.components, [.steps[].op]]' <<<"$LAST")" '[["reaper"],["download","run_reaper_installer","state_record"]]'
ask 25 new_install_plan '{"kind":"portable","dir":"","components":[],"theme":false}'
want_line '{"id":25,"err":{"code":"unsupported","message":"the installation folder must be an absolute path"}}'
ask 26 new_install_plan '{"kind":"standard","dir":"new/REAPER","components":[],"theme":false}'
want_line '{"id":26,"err":{"code":"unsupported","message":"the installation folder must be an absolute path"}}'
ask 27 new_install_plan '{"kind":"standard","components":[],"theme":false,"workspace":null}'
json_is "standard" "$(jq -c '.ok.installId' <<<"$LAST")" '"standard"'
session_end

mkdir -p "$WORK/new"
cp /bin/true "$WORK/new/reaper"
: > "$WORK/new/reaper.ini"
call add_install "{\"dir\":\"$WORK/new\"}" "$("$CMD" add_install "{\"dir\":\"$WORK/new\"}")"
json_is "the new installation's id" "$("$CMD" list_installs '{}' | jq -r --arg d "$WORK/new" '.ok[] | select(.programDir == $d) | .id')" "$NEW_ID"

# --- nothing written by planning ------------------------------------------------------
json_is "registry, state and reapack.ini" "$(untouched)" "$BEFORE"
for f in "$PORTABLE/ReaPack/registry.db-journal" "$PORTABLE/ReaPack/registry.db-wal"; do absent "$f"; done

# --- apply: dry run, offline, progress, apply_done, journals and undo -----------------
events_since() { grep -c "\"event\":\"$1\"" <<<"$SESSION_OUT"; }
session_start "${NET[@]}"
ask 40 plan_action "$(args --arg i "$ID" --arg a "$FA" '{installId:$i,action:"install",ids:[$a]}')"
PA=$(jq -r .ok.id <<<"$LAST")
SESSION_OUT=''
ask 41 apply_plan "{\"planId\":\"$PA\",\"dryRun\":true}"
json_is "dry run" "$(jq -c '.ok | [(.id | startswith("dry-")), .title, .steps, .complete, .undone, .canUndo]' <<<"$LAST")" \
  '[true,"Dry run: Install fa",5,true,false,false]'
json_is "dry run events" "$(grep '"event"' <<<"$SESSION_OUT")" \
  "{\"event\":\"apply_done\",\"payload\":{\"error\":null,\"journalId\":null,\"ok\":true,\"planId\":\"$PA\"}}"
json_is "dry run wrote nothing" "$(untouched)" "$BEFORE"

printf '{"offline":true}' > "$DATA/settings.json"
SESSION_OUT=''
ask 42 apply_plan "{\"planId\":\"$PA\",\"dryRun\":false}"
want_line '{"id":42,"err":{"code":"offline","message":"network: offline mode is on"}}'
json_is "offline: no event" "$(events_since apply_done)" 0
rm -f "$DATA/settings.json"

SESSION_OUT=''
ask 43 apply_plan "{\"planId\":\"$PA\",\"dryRun\":false}"
J1=$(jq -r .ok.id <<<"$LAST")
json_is "apply answer" "$(jq -c '.ok | [.title, .steps, .complete, .undone, .canUndo]' <<<"$LAST")" \
  '["Install fa",4,true,false,true]'
json_is "apply lines" "$(jq -c 'if .event == "progress" then [.payload.index, .payload.count, .payload.percent, .payload.label, .payload.log == .payload.label] elif .event then .event else .id end' <<<"$SESSION_OUT")" \
"$(printf '%s\n' '[0,5,0,"Download fa.lua",true]' '[1,5,20,"Install Scripts/Fixture/Tools/fa.lua",true]' \
  '[2,5,40,"Register action Fixture/Tools/fa.lua",true]' '[3,5,60,"Register package fa.lua",true]' \
  "[4,5,80,\"Record $FA\",true]" '[5,5,100,"Done",true]' '"apply_done"' 43)"
json_is "apply_done" "$(grep apply_done <<<"$SESSION_OUT")" \
  "{\"event\":\"apply_done\",\"payload\":{\"error\":null,\"journalId\":\"$J1\",\"ok\":true,\"planId\":\"$PA\"}}"
[ -f "$PORTABLE/Orvenast/journal/$J1.json" ] || fail "no journal file for $J1: $(ls -R "$PORTABLE/Orvenast")"
json_is "fa.lua placed" "$(cat "$PORTABLE/Scripts/Fixture/Tools/fa.lua")" "$(cat "$SRV/fa.lua")"
ask 44 apply_plan "{\"planId\":\"$PA\",\"dryRun\":false}"
want_line '{"id":44,"err":{"code":"not_found","message":"plan not found"}}'

ask 45 plan_repo_to_reapack "{\"installId\":\"$ID\",\"repoId\":\"$FIX\"}"
ask 46 apply_plan "{\"planId\":\"$(jq -r .ok.id <<<"$LAST")\",\"dryRun\":false}"
J2=$(jq -r .ok.id <<<"$LAST")
ask 47 list_journals "{\"installId\":\"$ID\"}"
json_is "journals" "$(jq -c '[.ok[] | [.id, .title, .steps, .canUndo, .undone]]' <<<"$LAST")" \
  "[[\"$J2\",\"Add Fixture to ReaPack\",1,true,false],[\"$J1\",\"Install fa\",4,false,false]]"
ask 48 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"$J1\"}"
want_line '{"id":48,"err":{"code":"unsupported","message":"unsupported: only the most recent change can be undone"}}'
ask 49 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"$J2\"}"
want_line '{"id":49,"ok":{"reverted":1,"skipped":[]}}'
ask 50 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"$J2\"}"
want_line '{"id":50,"err":{"code":"other","message":"journal already undone"}}'
ask 51 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"nope\"}"
want_line '{"id":51,"err":{"code":"not_found","message":"journal not found"}}'
ask 52 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"$J1\"}"
json_is "undo of the first change" "$(jq -c .ok.reverted <<<"$LAST")" 4
absent "$PORTABLE/Scripts/Fixture/Tools/fa.lua.new"

# --- busy while an apply waits on a trickled download, then cancelled ------------------
ask 53 plan_action "$(args --arg i "$ID" --arg a "$FA" '{installId:$i,action:"install",ids:[$a]}')"
PB=$(jq -r .ok.id <<<"$LAST")
ask 54 plan_action "$(args --arg i "$ID" --arg a "$FA" '{installId:$i,action:"install",ids:[$a]}')"
PC=$(jq -r .ok.id <<<"$LAST")
# The apply stays busy as long as its download lasts: a minute here, many
# times what the requests below need; the cancel ends it.
cp "$SRV/fa.lua" "$WORK/fa.lua.kept"
repeat x 1200 >"$SRV/fa.lua"
SESSION_OUT=''
send 60 apply_plan "{\"planId\":\"$PB\",\"dryRun\":false}"
# Its first progress line shows the run has begun.
until grep -q '"event":"progress"' <<<"$SESSION_OUT"; do
  IFS= read -r line <&"$SESSION_R" || { fail "the apply did not begin"; break; }
  SESSION_OUT+=$line$'\n'
done
BUSY='{"code":"unsupported","message":"another plan is already running"}'
BUSY_BACKUP='{"code":"unsupported","message":"another plan or backup is already running"}'
ask 61 apply_plan "{\"planId\":\"$PC\",\"dryRun\":false}"
want_line "{\"id\":61,\"err\":$BUSY}"
ask 62 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"$J1\"}"
want_line "{\"id\":62,\"err\":$BUSY}"
ask 63 create_backup "{\"installId\":\"$ID\"}"
want_line "{\"id\":63,\"err\":$BUSY_BACKUP}"
ask 64 restore_backup "{\"installId\":\"$ID\",\"backupId\":\"x.zip\"}"
want_line "{\"id\":64,\"err\":$BUSY_BACKUP}"
ask 65 apply_plan "{\"planId\":\"$PC\",\"dryRun\":true}"
json_is "dry run while busy" "$(jq -c .ok.title <<<"$LAST")" '"Dry run: Install fa"'
ask 66 cancel_apply '{}'
want_line '{"id":66,"ok":null}'
until grep -q '^{"id":60,' <<<"$SESSION_OUT"; do
  IFS= read -r line <&"$SESSION_R" || { fail "no answer to the cancelled apply"; break; }
  SESSION_OUT+=$line$'\n'
done
CANCELLED=$(grep '^{"id":60,' <<<"$SESSION_OUT")
json_is "cancelled apply" "$CANCELLED" '{"id":60,"err":{"code":"cancelled","message":"cancelled: cancelled"}}'
json_is "cancelled apply_done" "$(grep apply_done <<<"$SESSION_OUT" | tail -1 | jq -c '.payload | [.ok, .error.code, (.journalId | type)]')" \
  '[false,"cancelled","string"]'
mv "$WORK/fa.lua.kept" "$SRV/fa.lua"
ask 67 apply_plan "{\"planId\":\"$PC\",\"dryRun\":false}"
json_is "the kept plan applies" "$(jq -c '.ok | [.title, .complete]' <<<"$LAST")" '["Install fa",true]'

# --- another process: refused while this one's apply runs, which ends whole ----------
# A second orvn-cmd plans and makes a backup first, then, while this
# session's apply waits on its download, tries an apply, an undo, a backup and
# a restore of that backup on the same installation: each is the busy
# refusal, and the running apply keeps its stage and ends whole.
b_start() {
  mkfifo "$WORK/b.in"
  "$CMD" "${NET[@]}" --session <"$WORK/b.in" >"$WORK/b.out" &
  B_PID=$!
  exec {B_W}>"$WORK/b.in"
}
b_ask() {
  printf '{"id":%s,"cmd":"%s","args":%s}\n' "$1" "$2" "$3" >&"$B_W"
  wait_until grep -q "^{\"id\":$1," "$WORK/b.out" || fail "the second process did not answer request $1"
  B_LAST=$(grep "^{\"id\":$1," "$WORK/b.out")
}
b_end() { exec {B_W}>&-; wait "$B_PID"; }
# Long enough a download (10 s) for the second process to be turned away meanwhile.
repeat '-- fa 1.0 ' 20 > "$SRV/fa.lua"
b_start
b_ask 1 plan_action "$(args --arg i "$ID" --arg a "$FA" '{installId:$i,action:"install",ids:[$a]}')"
B_PLAN=$(jq -r .ok.id <<<"$B_LAST")
b_ask 5 create_backup "{\"installId\":\"$ID\"}"
B_BACKUP=$(jq -r .ok.id <<<"$B_LAST")
ask 68 plan_action "$(args --arg i "$ID" --arg a "$FA" '{installId:$i,action:"install",ids:[$a]}')"
PD=$(jq -r .ok.id <<<"$LAST")
SESSION_OUT=''
send 69 apply_plan "{\"planId\":\"$PD\",\"dryRun\":false}"
has_stage() { [ -n "$(ls "$PORTABLE/Orvenast/stage" 2>/dev/null)" ]; }
wait_until has_stage || fail "the apply made no stage folder"
STAGE=$(ls "$PORTABLE/Orvenast/stage")
b_ask 2 apply_plan "{\"planId\":\"$B_PLAN\",\"dryRun\":false}"
json_is "a second process's apply" "$B_LAST" "{\"id\":2,\"err\":$BUSY}"
b_ask 3 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"$J1\"}"
json_is "a second process's undo" "$B_LAST" "{\"id\":3,\"err\":$BUSY}"
b_ask 4 restore_backup "{\"installId\":\"$ID\",\"backupId\":\"$B_BACKUP\"}"
json_is "a second process's restore" "$B_LAST" "{\"id\":4,\"err\":$BUSY_BACKUP}"
b_ask 6 create_backup "{\"installId\":\"$ID\"}"
json_is "a second process's backup" "$B_LAST" "{\"id\":6,\"err\":$BUSY_BACKUP}"
json_is "backups made" "$(ls "$DATA/backups")" "$B_BACKUP"
[ -d "$PORTABLE/Orvenast/stage/$STAGE" ] || fail "the running apply's stage folder went"
b_end
until grep -q '^{"id":69,' <<<"$SESSION_OUT"; do
  IFS= read -r line <&"$SESSION_R" || { fail "no answer to the first process's apply"; break; }
  SESSION_OUT+=$line$'\n'
done
json_is "the first process's apply ends whole" "$(grep '^{"id":69,' <<<"$SESSION_OUT" | jq -c '.ok | [.title, .complete]')" \
  '["Install fa",true]'
json_is "fa.lua placed by it" "$(cat "$PORTABLE/Scripts/Fixture/Tools/fa.lua")" "$(cat "$SRV/fa.lua")"

# --- a new installation is registered once its run has a journal ---------------------
mkdir -p "$WORK/new3"
cp /bin/sleep "$WORK/new3/reaper"
"$WORK/new3/reaper" 60 &
REAPER_PID=$!
wait_until runs "$REAPER_PID" "$WORK/new3/reaper"
for n in new2 new3; do
  ask 70 new_install_plan "{\"kind\":\"portable\",\"dir\":\"$WORK/$n\",\"components\":[],\"theme\":false}"
  NID=$(jq -r .ok.installId <<<"$LAST")
  SESSION_OUT=''
  ask 71 apply_plan "{\"planId\":\"$(jq -r .ok.id <<<"$LAST")\",\"dryRun\":false}"
  registered=$("$CMD" list_installs '{}' | jq --arg i "$NID" '[.ok[] | select(.id == $i)] | length')
  journal=$(grep apply_done <<<"$SESSION_OUT" | jq -c '.payload.journalId | type')
  case $n in
    new2) json_is "failed at its first step: registered" "$registered $journal" '1 "string"' ;;
    new3) json_is "REAPER running: not registered" "$registered $journal $(jq -r .err.code <<<"$LAST")" '0 "null" reaper_running' ;;
  esac
done
kill $REAPER_PID
wait $REAPER_PID 2>/dev/null
REAPER_PID=
session_end
finish
