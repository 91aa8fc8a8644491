#!/usr/bin/env bash
# An update of everything on the real portable folder whose ReaPack registry
# records every package at 0.0.1, from the real indexes in the source cache:
# the plan's shape is printed, and the folder must come out untouched.
#
#   plan_realdata.sh ORVN_CMD REALDATA_DIR
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/catalog_lib.sh"
command -v sqlite3 >/dev/null || { echo "skipped: sqlite3 is absent"; exit 77; }

ID=$("$CMD" add_install "{\"dir\":\"$PORTABLE\"}" | jq -r .ok.id)
seed_source_cache
sqlite3 "$PORTABLE/ReaPack/registry.db" "UPDATE entries SET version = '0.0.1'"
untouched() { sha256sum "$PORTABLE/ReaPack/registry.db" "$PORTABLE/reapack.ini"; ls -a "$PORTABLE/ReaPack"; }
BEFORE=$(untouched)
VIEW=$WORK/view.json
"$CMD" plan_update_all "{\"installId\":\"$ID\",\"includeUnknown\":false}" > "$VIEW"
json_is "answered a plan" "$(jq -c '.err' "$VIEW")" null
echo "steps by op:"
jq -r '.ok.steps | group_by(.op) | map("  \(.[0].op) \(length)") | .[]' "$VIEW"
echo "components: $(jq '.ok.components | length' "$VIEW")"
echo "hosts: $(jq -c .ok.hosts "$VIEW"), unapproved: $(jq -c .ok.unapprovedHosts "$VIEW")"
echo "warnings by kind:"
jq -r '.ok.warnings | group_by(.kind) | map("  \(.[0].kind) \(length)") | .[]' "$VIEW"
echo "view: $(wc -c < "$VIEW") bytes"
[ "$(jq '.ok.components | length' "$VIEW")" -gt 1000 ] || fail "too few components planned"
json_is "the folder after planning" "$(untouched)" "$BEFORE"
absent "$PORTABLE/Orvenast/state.json"
finish
