#!/usr/bin/env bash
# The catalog follows the installations' ReaPack remotes, which belong to the
# repository list: adding, moving and removing an installation, and applying
# and undoing a plan that adds a remote to its reapack.ini, give the next
# answers a catalog built for the new list, with no forced refresh. Offline,
# on a copy of the real portable folder, the source cache seeded from its
# ReaPack cache.
#
#   catalog_installs.sh ORVN_CMD REALDATA_DIR
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/catalog_lib.sh"

"$CMD" add_install "{\"dir\":\"$PORTABLE\"}" >/dev/null
seed_source_cache
rm "$DATA/installs.json"
"$CMD" set_settings '{"settings":{"offline":true}}' >/dev/null

# The overview's component rows and sources, and the browse tab's package count.
figures() {
  local overview
  ask "$1" overview "{\"installId\":\"$ID\"}"
  overview=$(jq -c '{rows: (.ok.components | length), sources: (.ok.sources | length)}' <<<"$LAST")
  ask "$(($1 + 1))" browse_packages "{\"installId\":\"$ID\",\"query\":{}}"
  jq -c --argjson o "$overview" '$o + {browse: .ok.total}' <<<"$LAST"
}
source_count() { jq '.ok | length' <<<"$LAST"; }
REAL='{"rows":1993,"sources":12,"browse":1983}'

# --- a catalog exists, then the real folder is added ---------------------------
session_start
ask 1 catalog '{}'
ask 2 add_install "{\"dir\":\"$PORTABLE\"}"
json_is "the added installation" "$(jq -c .ok.id <<<"$LAST")" "\"$ID\""
json_is "figures right after add_install" "$(figures 3)" "$REAL"
ask 5 refresh_sources '{"force":false}'
json_is "sources of a non-forced refresh" "$(source_count)" 12

# --- moved to a copy whose ReaPack lists no remote, and back ---------------------
BARE=$WORK/bare
cp -r "$PORTABLE" "$BARE"
rm "$BARE/reapack.ini"
ask 6 relocate_install "{\"id\":\"$ID\",\"dir\":\"$BARE\"}"
json_is "relocated" "$(jq -c .ok.resourceDir <<<"$LAST")" "\"$BARE\""
json_is "figures in the folder without remotes" "$(figures 7)" '{"rows":13,"sources":5,"browse":10}'
ask 9 relocate_install "{\"id\":\"$ID\",\"dir\":\"$PORTABLE\"}"
json_is "figures back in the real folder" "$(figures 10)" "$REAL"

# --- removed: the remotes leave the list -------------------------------------------
# Built for the real folder whatever happened before, so only the removal can
# take its remotes out.
ask 12 refresh_sources '{"force":true}'
json_is "sources before remove_install" "$(source_count)" 12
ask 13 remove_install "{\"id\":\"$ID\"}"
want_line '{"id":13,"ok":null}'
ask 14 refresh_sources '{"force":false}'
json_is "sources after remove_install" "$(source_count)" 5
session_end

# --- a plan adds a remote, and its undo takes it away --------------------------------
# The real folder's ReaPack without X-Raym Scripts, which a second
# installation's ReaPack lists switched off: the catalog leaves it out until
# the plan adds it to the real folder, listed first, switched on.
XRAYM=repo-6a74bd605804
sed -i -e '/^remote7=/d' -e 's/^size=8$/size=7/' "$PORTABLE/reapack.ini"
SMALL=$WORK/small
mkdir -p "$SMALL"
cp "$PORTABLE/reaper" "$SMALL/reaper"
: > "$SMALL/reaper.ini"
printf '[remotes]\nremote0=X-Raym Scripts|https://github.com/X-Raym/REAPER-ReaScripts/raw/master/index.xml|0|2\nsize=1\n' \
  > "$SMALL/reapack.ini"
"$CMD" add_install "{\"dir\":\"$PORTABLE\"}" >/dev/null
"$CMD" add_install "{\"dir\":\"$SMALL\"}" >/dev/null
WITHOUT='{"rows":1369,"sources":11,"browse":1359}'

session_start
json_is "figures without X-Raym Scripts" "$(figures 1)" "$WITHOUT"
ask 3 plan_repo_to_reapack "{\"installId\":\"$ID\",\"repoId\":\"$XRAYM\"}"
json_is "the plan" "$(jq -c '.ok | [.title, .blocked, [.steps[].op]]' <<<"$LAST")" \
  '["Add X-Raym Scripts to ReaPack",null,["reapack_remote"]]'
ask 4 apply_plan "{\"planId\":\"$(jq -r .ok.id <<<"$LAST")\",\"dryRun\":false}"
json_is "applied" "$(jq -c '.ok.complete' <<<"$LAST")" true
grep -q '^remote7=X-Raym Scripts|' "$PORTABLE/reapack.ini" || fail "reapack.ini lacks the remote: $(cat "$PORTABLE/reapack.ini")"
json_is "figures after the apply" "$(figures 5)" "$REAL"
# Built with the remote whatever happened before, so only the undo can take it out.
ask 7 refresh_sources '{"force":true}'
json_is "sources before the undo" "$(source_count)" 12
ask 8 list_journals "{\"installId\":\"$ID\"}"
ask 9 undo_journal "{\"installId\":\"$ID\",\"journalId\":\"$(jq -r '.ok[0].id' <<<"$LAST")\"}"
json_is "undone" "$(jq -c '.err' <<<"$LAST")" null
grep -q '^remote7=' "$PORTABLE/reapack.ini" && fail "the undo left the remote: $(cat "$PORTABLE/reapack.ini")"
json_is "figures after the undo" "$(figures 10)" "$WITHOUT"
session_end

finish
