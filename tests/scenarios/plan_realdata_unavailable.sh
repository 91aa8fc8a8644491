#!/usr/bin/env bash
# Plans for the whole real portable folder on this Linux build, where nine of
# its packages have no release and three themes of the real ReaTeam Themes
# index are offered only over http: a repair or reinstall of every installed
# row and an update of everything leave those out, each with its warning; a
# request for one of them alone is refused, or blocked before anything is
# downloaded, and approving the plan's hosts stores no http host.
#
#   plan_realdata_unavailable.sh ORVN_CMD REALDATA_DIR
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/catalog_lib.sh"
command -v sqlite3 >/dev/null || { echo "skipped: sqlite3 is absent"; exit 77; }
[ "$PLATFORM" != win64 ] || { echo "skipped: every package has a release for win64"; exit 77; }

ID=$("$CMD" add_install "{\"dir\":\"$PORTABLE\"}" | jq -r .ok.id)
seed_source_cache
# The three http themes and one https script get an update.
THEMES="'Pet_Default_v5_Dark.theme','Pet_Default_v5_Dark_Extended.theme','cfillion_Default v4.0 + width.theme'"
SCRIPT="cfillion_Reset TCP height of selected tracks to default.lua"
sqlite3 "$PORTABLE/ReaPack/registry.db" \
  "UPDATE entries SET version = '0.9' WHERE package IN ($THEMES, '$SCRIPT')"
untouched() { sha256sum "$PORTABLE/ReaPack/registry.db" "$PORTABLE/reapack.ini"; ls -a "$PORTABLE"; }
BEFORE=$(untouched)

session_start
# view_of ID CMD ARGS: VIEW is the answer's "ok", or the whole line when it failed.
view_of() {
  ask "$@"
  VIEW=$(jq -c 'if .ok then .ok else . end' <<< "$LAST")
}
summary='{title, steps: (.steps | length), components: (.components | length), blocked, hosts, unapprovedHosts}'
warnings='[.warnings[] | "\(.kind) \(.componentId): \(.message)"] | .[]'

ask 1 overview "{\"installId\":\"$ID\"}"
# What the dashboard's "Verify & repair" sends: every installed row.
INSTALLED=$(jq -c '[.ok.components[] | select(.status as $s
  | ["not_installed", "unsupported", "foreign"] | index($s) | not) | .id]' <<< "$LAST")
json_is "installed rows" "$(jq length <<< "$INSTALLED")" 1992

NO_RELEASE="unavailable_skipped ext:ruxton_TascamUS2400.ext: TascamUS2400 has no release for this platform; it was left out.
unavailable_skipped ext:frabert_ogler.ext: ogler has no release for this platform; it was left out.
unavailable_skipped pkg:ReaTeam Scripts/Envelopes/edgemeal_Scroll last touched track FX envelope into view.lua: edgemeal Scroll last touched track FX envelope into view has no release for this platform; it was left out.
unavailable_skipped pkg:ReaTeam Scripts/FX/Fabian_MFXlist.lua: Fabian MFXlist has no release for this platform; it was left out.
unavailable_skipped pkg:ReaTeam Scripts/Tracks Properties/patrickmartin_Setup Multi-Out VST.lua: patrickmartin Setup Multi-Out VST has no release for this platform; it was left out.
unavailable_skipped pkg:ReaTeam Scripts/Various/edgemeal_Reset VU Meters.lua: edgemeal Reset VU Meters has no release for this platform; it was left out.
unavailable_skipped pkg:ReaTeam Scripts/Various/patrickmartin_Split at transients and create regions named from pitches.lua: patrickmartin Split at transients and create regions named from pitches has no release for this platform; it was left out.
unavailable_skipped pkg:ReaTeam Scripts/Various/starshine_Starmidi - microtonal scales using lanes as piano roll.lua: starshine Starmidi - microtonal scales using lanes as piano roll has no release for this platform; it was left out.
unavailable_skipped pkg:ReaTeam JSFX/MIDI/juan_r_MIDI Floating Split.jsfx: juan r MIDI Floating Split has no release for this platform; it was left out."
HTTP_ONLY="unavailable_skipped pkg:ReaTeam Themes/Mods/cfillion_Default v4.0 + width.theme: cfillion Default v4.0 + width is offered only over http; it was left out.
unavailable_skipped pkg:ReaTeam Themes/Mods/Pet_Default_v5_Dark.theme: Pet Default v5 Dark is offered only over http; it was left out.
unavailable_skipped pkg:ReaTeam Themes/Mods/Pet_Default_v5_Dark_Extended.theme: Pet Default v5 Dark Extended is offered only over http; it was left out."
DROPBOX='"blocked":"Downloads from www.dropbox.com are not approved yet. Approve the host to continue.","hosts":["github.com","www.dropbox.com"],"unapprovedHosts":["www.dropbox.com"]'

n=2
for case in "repair|Repair 1980 components|13572" "reinstall|Reinstall 1980 components|15550"; do
  IFS='|' read -r action title steps <<< "$case"
  view_of $n plan_action "{\"installId\":\"$ID\",\"action\":\"$action\",\"ids\":$INSTALLED}"
  echo "$action of every installed row: $(jq -c "$summary" <<< "$VIEW")"
  jq -r "$warnings" <<< "$VIEW"
  json_is "$action of every installed row" "$(jq -c "$summary" <<< "$VIEW")" \
    "{\"title\":\"$title\",\"steps\":$steps,\"components\":1980,$DROPBOX}"
  json_is "$action warnings" "$(jq -r "$warnings" <<< "$VIEW")" "$NO_RELEASE
$HTTP_ONLY"
  n=$((n + 1))
  # Asked for alone, the component without a release keeps its refusal.
  ask $n plan_action "{\"installId\":\"$ID\",\"action\":\"$action\",\"ids\":[\"ext:ruxton_TascamUS2400.ext\"]}"
  echo "$action of the one extension: $LAST"
  want_line "{\"id\":$n,\"err\":{\"code\":\"unsupported\",\"message\":\"unsupported: no release for ext:ruxton_TascamUS2400.ext\"}}"
  n=$((n + 1))
done

for include in false true; do
  view_of $n plan_update_all "{\"installId\":\"$ID\",\"includeUnknown\":$include}"
  echo "update-all, includeUnknown $include: $(jq -c "$summary" <<< "$VIEW")"
  jq -r "$warnings" <<< "$VIEW"
  json_is "update-all, includeUnknown $include" "$(jq -c "$summary + {components}" <<< "$VIEW")" \
    "{\"title\":\"Update cfillion Reset TCP height of selected tracks to default\",\"steps\":5,\"components\":[\"pkg:ReaTeam Scripts/Tracks Properties/$SCRIPT\"],\"blocked\":null,\"hosts\":[\"github.com\"],\"unapprovedHosts\":[]}"
  want=$HTTP_ONLY
  [ "$include" == false ] || want="$NO_RELEASE
$HTTP_ONLY"
  json_is "update-all warnings, includeUnknown $include" "$(jq -r "$warnings" <<< "$VIEW")" "$want"
  n=$((n + 1))
done

# One http theme asked for alone: planned, and blocked with its name.
THEME='pkg:ReaTeam Themes/Mods/Pet_Default_v5_Dark.theme'
REFUSAL='Pet Default v5 Dark is offered only over http and cannot be downloaded.'
view_of $n plan_action "{\"installId\":\"$ID\",\"action\":\"update\",\"ids\":[\"$THEME\"]}"
echo "update of the one theme: $VIEW"
PLAN=$(jq -r .id <<< "$VIEW")
json_is "the one theme's plan" "$(jq -c "$summary + {warnings}" <<< "$VIEW")" \
  "{\"title\":\"Update Pet Default v5 Dark\",\"steps\":4,\"components\":1,\"blocked\":\"$REFUSAL\",\"hosts\":[],\"unapprovedHosts\":[],\"warnings\":[]}"
json_is "its download" "$(jq -c '.steps[0] | {detail, host}' <<< "$VIEW")" \
  '{"detail":"http://stash.reaper.fm/29513/Default_5_Dark.ReaperThemeZip","host":"stash.reaper.fm"}'
n=$((n + 1))
ask $n approve_plan_hosts "{\"planId\":\"$PLAN\"}"
echo "approve_plan_hosts: $(jq -c '.ok | {id, blocked, hosts, unapprovedHosts}' <<< "$LAST")"
json_is "approving" "$(jq -c '.ok | {id, blocked, unapprovedHosts}' <<< "$LAST")" \
  "{\"id\":\"$PLAN\",\"blocked\":\"$REFUSAL\",\"unapprovedHosts\":[]}"
echo "repos.json: $(cat "$DATA/repos.json")"
json_is "approved hosts stored" "$(jq -c .approvedHosts "$DATA/repos.json")" '[]'
n=$((n + 1))
ask $n apply_plan "{\"planId\":\"$PLAN\",\"dryRun\":false}"
echo "apply_plan: $LAST"
want_line "{\"id\":$n,\"err\":{\"code\":\"host_not_allowed\",\"message\":\"$REFUSAL\"}}"
session_end
case $SESSION_OUT in
  *'"event":"progress"'* | *'"event":"apply_done"'*) fail "the refused apply ran: $SESSION_OUT" ;;
esac

json_is "the folder after planning and the refused apply" "$(untouched)" "$BEFORE"
finish
