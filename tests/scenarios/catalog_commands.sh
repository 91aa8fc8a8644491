#!/usr/bin/env bash
# The installation, catalog and repository commands through orvn-cmd on a
# copy of a real portable REAPER folder, offline, with the source cache
# seeded from its ReaPack cache: the views, paging and facets, the rows
# before and after a catalog exists, launching REAPER, and every refusal as
# the pages get it.
#
#   catalog_commands.sh ORVN_CMD REALDATA_DIR
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/catalog_lib.sh"

err() { printf '{"err":{"code":"%s","message":"%s"}}' "$1" "$2"; }
refusal() { printf '{"err":"invalid args `%s` for command `%s`: %s"}' "$1" "$2" "$3"; }

call add_install "{\"dir\":\"$PORTABLE\"}" \
  "{\"ok\":{\"id\":\"$ID\",\"label\":\"portable\",\"kind\":\"portable\",\"platform\":\"$PLATFORM\",\"programDir\":\"$PORTABLE\",\"resourceDir\":\"$PORTABLE\",\"missing\":false,\"running\":false,\"reaperVersion\":null,\"updates\":0}}"
seed_source_cache
call set_settings '{"settings":{"offline":true}}' \
  '{"ok":{"channel":"stable","checkOnStart":true,"offline":true,"proxy":"","tooltips":true,"keepBackups":10,"defaultPortableDir":"","reducedMotion":"system","updateMode":"notify","backupDir":""}}'

# --- reapack_repo_ids --------------------------------------------------------
IDS_JSON='["repo-2fc83568056b","repo-88f3ee497f52","repo-a42a74bbebbd","repo-aaa166f95f7e","repo-a1ec7d38f26c","repo-35b57aee995e","repo-e51a7f178cb6","repo-6a74bd605804"]'
call reapack_repo_ids "{\"installId\":\"$ID\"}" "{\"ok\":{\"available\":true,\"ids\":$IDS_JSON}}"
call reapack_repo_ids '{"installId":"p-unknown"}' "$(err not_found 'installation not found')"
mkdir -p "$WORK/bare/reapack.ini"
call add_install "{\"dir\":\"$PORTABLE\",\"label\":\"ignored\"}" "$("$CMD" list_installs | jq -c '{ok: .ok[0]}')"

# --- list_installs before and after a catalog exists ----------------------------
session_start
ask 1 list_installs '{}'
want_line "{\"id\":1,\"ok\":[{\"id\":\"$ID\",\"label\":\"portable\",\"kind\":\"portable\",\"platform\":\"$PLATFORM\",\"programDir\":\"$PORTABLE\",\"resourceDir\":\"$PORTABLE\",\"missing\":false,\"running\":false,\"reaperVersion\":null,\"updates\":0}]}"
ask 2 overview "{\"installId\":\"$ID\"}"
OVERVIEW=$LAST
ask 3 list_installs '{}'
want_line "{\"id\":3,\"ok\":[{\"id\":\"$ID\",\"label\":\"portable\",\"kind\":\"portable\",\"platform\":\"$PLATFORM\",\"programDir\":\"$PORTABLE\",\"resourceDir\":\"$PORTABLE\",\"missing\":false,\"running\":false,\"reaperVersion\":\"7.28\",\"updates\":0}]}"
session_end
[ -z "$(grep boot_progress <<<"$SESSION_OUT")" ] || fail "an offline build emitted boot_progress lines"

# --- overview ----------------------------------------------------------------
jq -e '.id == 2' <<<"$OVERVIEW" >/dev/null || fail "overview answer: ${OVERVIEW:0:200}"
json_is "overview counts" "$(jq -c '.ok.counts' <<<"$OVERVIEW")" \
  '{"upToDate":1983,"updates":0,"notInstalled":1,"unknown":9,"total":1994}'
# The copy holds none of the packages' files, so no row counts as good.
json_is "overview health" "$(jq -c '.ok.health' <<<"$OVERVIEW")" '0'
json_is "overview sources" "$(jq -c '[.ok.sources[] | [.id, .ok, .error, .fetchedAt, .fromCache]]' <<<"$OVERVIEW")" \
  '[["reaper",true,null,"2026-01-02T03:04:05Z",true],["reaper-hashes",true,null,"2026-01-02T03:04:05Z",true],["reapack",true,null,"2026-01-02T03:04:05Z",true],["reateam",true,null,"2026-01-02T03:04:05Z",true],["pellwick",true,null,"2026-01-02T03:04:05Z",true],["repo-2fc83568056b",true,null,"2026-01-02T03:04:05Z",true],["repo-88f3ee497f52",true,null,"2026-01-02T03:04:05Z",true],["repo-a42a74bbebbd",true,null,"2026-01-02T03:04:05Z",true],["repo-aaa166f95f7e",true,null,"2026-01-02T03:04:05Z",true],["repo-a1ec7d38f26c",true,null,"2026-01-02T03:04:05Z",true],["repo-e51a7f178cb6",true,null,"2026-01-02T03:04:05Z",true],["repo-6a74bd605804",true,null,"2026-01-02T03:04:05Z",true]]'
json_is "ReaPack's rows" "$(jq -c '[.ok.components[] | select(.name == "ReaPack") | [.id, .status, .installed, .online, .thirdParty]]' <<<"$OVERVIEW")" \
  '[["ext:reapack","up_to_date","1.2.5","1.2.5",false]]'
json_is "the REAPER row" "$(jq -c '.ok.reaper | [.installed, .online, .status, .targets, .requires]' <<<"$OVERVIEW")" \
  '["7.28","7.15","newer_than_online",[],[]]'
[ "$(jq '.ok.components | length' <<<"$OVERVIEW")" == 1993 ] || fail "overview: $(jq '.ok.components | length' <<<"$OVERVIEW") component rows"
call overview '{"installId":"p-unknown"}' "$(err not_found 'installation not found')"
call overview '{}' "$(refusal installId overview 'command overview missing required key installId')"

# --- browse_packages: paging and facets ------------------------------------------
REPOS='[{"key":"MPL Scripts","count":385},{"key":"Pellwick ReaScripts","count":1},{"key":"ReaTeam Extensions","count":9},{"key":"ReaTeam JSFX","count":126},{"key":"ReaTeam LangPacks","count":5},{"key":"ReaTeam Scripts","count":828},{"key":"ReaTeam Themes","count":5},{"key":"X-Raym Scripts","count":624}]'
KINDS='[{"key":"effect","count":149},{"key":"extension","count":9},{"key":"lang_pack","count":5},{"key":"script","count":1813},{"key":"theme","count":5},{"key":"web_interface","count":2}]'
browse() { "$CMD" browse_packages "{\"installId\":\"$ID\",\"query\":$1}"; }
page_is() {
  json_is "browse $1" "$(browse "$1" | jq -c '.ok | [.total, (.rows | length), .repos, .kinds, .installed, .updates]')" "$2"
}
page_is '{}' "[1983,100,$REPOS,$KINDS,1982,0]"
page_is '{"limit":0}' "[1983,100,$REPOS,$KINDS,1982,0]"
page_is '{"limit":1000}' "[1983,300,$REPOS,$KINDS,1982,0]"
page_is '{"offset":1900,"limit":300}' "[1983,83,$REPOS,$KINDS,1982,0]"
page_is '{"offset":100000}' "[1983,0,$REPOS,$KINDS,1982,0]"
page_is '{"text":"item","repo":"MPL Scripts","kind":"script"}' \
  '[84,84,[{"key":"MPL Scripts","count":84},{"key":"Pellwick ReaScripts","count":1},{"key":"ReaTeam Scripts","count":303},{"key":"X-Raym Scripts","count":278}],[{"key":"script","count":666}],665,0]'
page_is '{"status":"not_installed"}' "[1,1,$REPOS,$KINDS,1982,0]"
json_is "the one package not installed" "$(browse '{"status":"not_installed"}' | jq -c '.ok.rows')" \
  '[{"id":"pkg:Pellwick ReaScripts/Items/Pellwick_Tidy items.lua","name":"Pellwick Tidy items","repo":"Pellwick ReaScripts","category":"Items","kind":"script","description":"Tidy items","online":"1.0","installed":null,"status":"not_installed","homepage":null,"pinned":false,"pellwick":true}]'
# Consecutive pages continue one another.
json_is "pages follow one another" \
  "$(browse '{"limit":2,"offset":1}' | jq -c '[.ok.rows[].id]')" \
  "$(browse '{"limit":3}' | jq -c '[.ok.rows[1:][].id]')"
json_is "a package row" "$(browse '{"limit":1}' | jq -c '.ok.rows[0] | keys_unsorted')" \
  '["id","name","repo","category","kind","description","online","installed","status","homepage","pinned","pellwick"]'
call browse_packages '{"installId":"p-unknown","query":{}}' "$(err not_found 'installation not found')"

# --- catalog -----------------------------------------------------------------
CATALOG=$("$CMD" catalog)
json_is "catalog rows" "$(jq -c '[.ok[] | [.id, .status, .installed]]' <<<"$CATALOG")" \
  '[["reaper","not_installed",null],["ext:reapack","not_installed",null],["ext:reaper-oss_SWS.ext","not_installed",null],["ext:reaper_imgui.ext","not_installed",null],["ext:js_ReaScriptAPI.ext","not_installed",null],["ext:ak5k_ReaBlink.ext","not_installed",null],["ext:ak5k_ReaMCULive Programmable ReaScript API control surface extension.ext","not_installed",null],["ext:ak5k_ReaSolotus REAPER Solo bus extension.ext","not_installed",null],["ext:brumbear_ReaKontrol.ext","not_installed",null],["ext:ruxton_TascamUS2400.ext","unsupported",null],["ext:ak5k_ReaFab Fabulous REAPER plug-in controller extension.ext","not_installed",null],["ext:ak5k_ReaLlm REAPER Low latency monitoring plug-in extension.ext","not_installed",null],["ext:frabert_ogler.ext","unsupported",null],["pkg:Pellwick ReaScripts/Items/Pellwick_Tidy items.lua","not_installed",null]]'
absent "$XDG_CACHE_HOME/Pellwick/Orvenast/cache/empty-resource"

# --- list_repos --------------------------------------------------------------
view() { # id name url host origin approved packages
  printf '{"id":"%s","name":"%s","url":"%s","host":"%s","enabled":true,"origin":"%s","removable":false,"approved":true,"packages":%s,"ok":true,"error":null,"fetchedAt":"2026-01-02T03:04:05Z"}' "$@"
}
GH=https://github.com
REPO_VIEWS="[$(view repo-355f261e26b6 'Pellwick ReaScripts' 'https://raw.githubusercontent.com/pellwick/reapack-Pellwick/main/index.xml' raw.githubusercontent.com builtin 1),$(view repo-35b57aee995e 'ReaTeam Extensions' 'https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml' raw.githubusercontent.com builtin 11),$(view repo-2fc83568056b ReaPack https://reapack.com/index.xml reapack.com reapack 0),$(view repo-88f3ee497f52 'ReaTeam Scripts' "$GH/ReaTeam/ReaScripts/raw/master/index.xml" github.com reapack 834),$(view repo-a42a74bbebbd 'ReaTeam JSFX' "$GH/ReaTeam/JSFX/raw/master/index.xml" github.com reapack 127),$(view repo-aaa166f95f7e 'ReaTeam Themes' "$GH/ReaTeam/Themes/raw/master/index.xml" github.com reapack 5),$(view repo-a1ec7d38f26c 'ReaTeam LangPacks' "$GH/ReaTeam/LangPacks/raw/master/index.xml" github.com reapack 5),$(view repo-e51a7f178cb6 'MPL Scripts' "$GH/MichaelPilyavskiy/ReaScripts/raw/master/index.xml" github.com reapack 385),$(view repo-6a74bd605804 'X-Raym Scripts' "$GH/X-Raym/REAPER-ReaScripts/raw/master/index.xml" github.com reapack 624)]"
call list_repos '{}' "{\"ok\":$REPO_VIEWS}"

# --- relocate_install ---------------------------------------------------------
MOVED=$WORK/moved
cp -r "$PORTABLE" "$MOVED"
call rename_install "{\"id\":\"$ID\",\"label\":\" My REAPER \"}" \
  "{\"ok\":{\"id\":\"$ID\",\"label\":\" My REAPER \",\"kind\":\"portable\",\"platform\":\"$PLATFORM\",\"programDir\":\"$PORTABLE\",\"resourceDir\":\"$PORTABLE\",\"missing\":false,\"running\":false,\"reaperVersion\":null,\"updates\":0}}"
call relocate_install "{\"id\":\"$ID\",\"dir\":\"$MOVED\"}" \
  "{\"ok\":{\"id\":\"$ID\",\"label\":\" My REAPER \",\"kind\":\"portable\",\"platform\":\"$PLATFORM\",\"programDir\":\"$MOVED\",\"resourceDir\":\"$MOVED\",\"missing\":false,\"running\":false,\"reaperVersion\":\"7.28\",\"updates\":0}}"
jq -e --arg d "$MOVED" --arg id "$ID" '.installs == [{"id":$id,"label":" My REAPER ","kind":"portable","platform":"'"$PLATFORM"'","program_dir":$d,"resource_dir":$d}]' "$DATA/installs.json" >/dev/null ||
  fail "installs.json after relocate_install: $(cat "$DATA/installs.json")"
before=$(cat "$DATA/installs.json")
mkdir -p "$WORK/empty"
call relocate_install "{\"id\":\"$ID\",\"dir\":\"$WORK/empty/\"}" "$(err not_found "no REAPER installation found in $WORK/empty/")"
call relocate_install "{\"id\":\"p-unknown\",\"dir\":\"$MOVED\"}" "$(err not_found 'installation not found')"
file_is "$DATA/installs.json" "$before"

# --- the other installation refusals -------------------------------------------
call add_install "{\"dir\":\"$WORK/empty\"}" "$(err other "no REAPER installation found in $WORK/empty")"
call rename_install '{"id":"p-unknown","label":"x"}' "$(err not_found 'not found: install p-unknown')"
call remove_install '{"id":"p-unknown"}' "$(err not_found 'not found: install p-unknown')"
call add_install '{"dir":7}' "$(refusal dir add_install 'invalid type: integer `7`, expected a string')"
file_is "$DATA/installs.json" "$before"

# --- launch_reaper ---------------------------------------------------------------
session_start
ask 1 launch_reaper "{\"installId\":\"$ID\"}"
want_line '{"id":1,"ok":null}'
wait_until test -s "$MOVED/started.txt"
read -r cwd argc sid pid < "$MOVED/started.txt" || fail "REAPER was not started"
[ "$cwd" == "$MOVED" ] || fail "REAPER started in $cwd"
[ "$argc" == 0 ] || fail "REAPER got $argc arguments"
[ "$sid" == "$pid" ] || fail "REAPER (pid $pid) is not the leader of its session $sid"
# The script ends at once, and the session reaps it.
wait_until gone "$pid" || fail "REAPER (pid $pid) was not reaped: $(ps -o stat= -p "$pid")"
zombies=$(ps --ppid "$SESSION_PID" -o stat= | grep -c Z)
[ "$zombies" == 0 ] || fail "$zombies zombie(s) left after REAPER ended"
session_end

chmod -x "$MOVED/reaper"
call launch_reaper "{\"installId\":\"$ID\"}" "$(err other 'could not start REAPER: Permission denied (os error 13)')"
rm "$MOVED/reaper"
mkdir "$MOVED/reaper"
call launch_reaper "{\"installId\":\"$ID\"}" "$(err not_found 'reaper executable not found')"
call launch_reaper '{"installId":"p-unknown"}' "$(err not_found 'installation not found')"
# Records without a program folder, and of a macOS installation.
mkdir -p "$WORK/mac/REAPER.app" "$WORK/mac-without"
jq --arg w "$WORK" '.installs += [
  {"id":"p-000000000001","label":"no program","kind":"portable","platform":"linux-x86-64","program_dir":null,"resource_dir":($w + "/empty")},
  {"id":"p-000000000002","label":"mac","kind":"portable","platform":"darwin64","program_dir":($w + "/mac"),"resource_dir":($w + "/mac")},
  {"id":"p-000000000003","label":"mac","kind":"portable","platform":"darwin-arm64","program_dir":($w + "/mac-without"),"resource_dir":($w + "/mac")}]' \
  "$DATA/installs.json" > "$WORK/installs.json" && mv "$WORK/installs.json" "$DATA/installs.json"
call launch_reaper '{"installId":"p-000000000001"}' "$(err not_found 'program folder not found')"
# The bundle goes to the desktop's default handler, of which there is none here.
call launch_reaper '{"installId":"p-000000000002"}' "$(err other 'No application is registered as handling this file')"
call launch_reaper '{"installId":"p-000000000003"}' "$(err not_found 'REAPER.app not found')"

# --- repository refusals ----------------------------------------------------------
call add_repo '{"url":"not a url"}' "$(err offline 'network: offline mode is on')"
"$CMD" set_settings '{"settings":{"offline":false}}' >/dev/null
call add_repo '{"url":"not a url"}' "$(err other 'not a valid address: Bad scheme')"
plain='Use a plain https address without user name, password or port.'
call add_repo '{"url":"http://tools.example.org/index.xml"}' "$(err unsupported "$plain")"
call add_repo '{"url":"https://me@tools.example.org/index.xml"}' "$(err unsupported "$plain")"
call add_repo '{"url":"https://tools.example.org:8443/index.xml"}' "$(err unsupported "$plain")"
hosts='This host cannot be added: IP addresses and local names are not allowed.'
for url in https://192.168.1.2/index.xml 'https://[::1]/index.xml' https://intranet/index.xml https://nas.local/index.xml; do
  call add_repo "{\"url\":\"$url\"}" "$(err unsupported "$hosts")"
done
listed='This repository is already in the list.'
call add_repo '{"url":" https://GitHub.com/ReaTeam/JSFX/raw/master/index.xml "}' "$(err other "$listed")"
call add_repo '{"url":"https://raw.githubusercontent.com/ReaTeam/JSFX/master/index.xml"}' "$(err other "$listed")"
call add_repo '{"url":"HTTPS://raw.githubusercontent.com:443/pellwick/reapack-Pellwick/main/index.xml"}' "$(err other "$listed")"
call add_repo '{"url":"https://tools.example.org/index.xml"}' "$(err host_not_allowed 'host not allowed: tools.example.org')"
# An international host meets the host rules in its punycode form.
call add_repo '{"url":"https://Bücher.example/index.xml"}' "$(err host_not_allowed 'host not allowed: xn--bcher-kva.example')"
for url in https://bücher.local/index.xml https://bücher/index.xml "https://a$(printf '\u200d')b.example/index.xml"; do
  call add_repo "$(jq -cn --arg u "$url" '{url:$u}')" "$(err unsupported "$hosts")"
done
call add_repo '{"url":"https://tools.example.org/index.xml","approveHost":false}' "$(err host_not_allowed 'host not allowed: tools.example.org')"
absent "$DATA/repos.json"
"$CMD" set_settings '{"settings":{"offline":true}}' >/dev/null

call set_repo_enabled '{"id":"repo-000000000000","enabled":false}' "$(err not_found 'repository not found')"
for enabled in true false; do
  call set_repo_enabled "{\"id\":\"repo-35b57aee995e\",\"enabled\":$enabled}" "$(err unsupported 'Built-in repositories cannot be switched off.')"
done
only='Only repositories added in the manager can be removed here. Repositories from ReaPack are managed in ReaPack.'
for id in repo-35b57aee995e repo-2fc83568056b repo-000000000000; do
  call remove_repo "{\"id\":\"$id\"}" "$(err unsupported "$only")"
done
absent "$DATA/repos.json"

# A switch of a ReaPack remote is stored and its answer comes from a rebuilt catalog.
call set_repo_enabled '{"id":"repo-6a74bd605804","enabled":false}' \
  "{\"ok\":${REPO_VIEWS/'"enabled":true,"origin":"reapack","removable":false,"approved":true,"packages":624,"ok":true,"error":null,"fetchedAt":"2026-01-02T03:04:05Z"'/'"enabled":false,"origin":"reapack","removable":false,"approved":true,"packages":0,"ok":null,"error":null,"fetchedAt":null'}}"
file_is "$DATA/repos.json" '{
  "user": [],
  "overrides": {
    "repo-6a74bd605804": false
  },
  "approvedHosts": []
}'

# A repos.json that does not read is refused by every change and left as it is.
printf '{"user":[{"name":"Mine"}]' > "$DATA/repos.json"
damaged="parse $DATA/repos.json: parse error at line 1, column 26: syntax error while parsing object - unexpected end of input; expected '}' (byte 26)"
call set_repo_enabled '{"id":"repo-6a74bd605804","enabled":true}' "$(err other "$damaged")"
call remove_repo '{"id":"repo-6a74bd605804"}' "$(err other "$damaged")"
"$CMD" set_settings '{"settings":{"offline":false}}' >/dev/null
call add_repo '{"url":"https://tools.example.org/index.xml","approveHost":true}' "$(err other "$damaged")"
file_is "$DATA/repos.json" '{"user":[{"name":"Mine"}]'
ls "$DATA" | grep -q corrupt && fail "a damaged repos.json was moved aside"

finish
