#!/usr/bin/env bash
# Catalog builds and repository additions over loopback TLS: the start-up
# lines of a network build (none offline or from the cache alone), many
# commands sharing one build, and add_repo with the approval of its host.
#
#   catalog_network.sh ORVN_CMD REALDATA_DIR ORVN_TLS_SERVE
source "$(dirname "$0")/lib.sh"
TLS=${3:?the path of orvn-tls-serve}
source "$(dirname "$0")/catalog_lib.sh"

HOSTS=(www.reaper.fm api.github.com raw.githubusercontent.com github.com tools.example.org broken.example.net
  xn--bcher-kva.example)
SRV=$WORK/srv
mkdir -p "$SRV/pellwick/reapack-Pellwick/main" "$SRV/ReaTeam/Extensions/master" "$SRV/a" "$SRV/b" "$SRV/c" "$SRV/bad"
cp "$FIXTURES/pellwick.xml" "$SRV/pellwick/reapack-Pellwick/main/index.xml"
cp "$PORTABLE/ReaPack/cache/ReaTeam Extensions.xml" "$SRV/ReaTeam/Extensions/master/index.xml"
tools_index() { printf '<?xml version="1.0" encoding="utf-8"?>\n<index version="1" name="%s"><category name="T"><reapack name="t%s.lua" type="script"><version name="1.0"><source>https://tools.example.org/t.lua</source></version></reapack></category></index>' "$1" "$2"; }
tools_index Ignored 1 > "$SRV/a/index.xml"
tools_index Ignored 2 > "$SRV/b/index.xml"
tools_index ' Tools ' 3 > "$SRV/c/index.xml"
printf '<index version="1" name="Broken"><category' > "$SRV/bad/index.xml"

names=()
for h in "${HOSTS[@]}"; do names+=(--name "$h"); done
"$TLS" --root "$SRV" --ca-out "$WORK/ca.pem" "${names[@]}" > "$WORK/port" &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null; rm -rf "$WORK"' EXIT
wait_until test -s "$WORK/port"
PORT=$(head -1 "$WORK/port")
NET=(--ca "$WORK/ca.pem")
for h in "${HOSTS[@]}"; do NET+=(--connect-to "$h=127.0.0.1:$PORT"); done

# A small portable installation without ReaPack remotes.
SMALL=$WORK/small
mkdir -p "$SMALL"
cp "$PORTABLE/reaper" "$SMALL/reaper"
: > "$SMALL/reaper.ini"
SMALL_ID=$("$CMD" add_install "{\"dir\":\"$SMALL\"}" | jq -r .ok.id)

boot_lines() { grep '^{"event":"boot_progress"' <<<"$SESSION_OUT" | jq -r .payload; }
failed() { printf 'Failed: %s (https://%s: HTTP 404)' "$1" "$1"; }
HINT='Several downloads failed. Behind a company proxy? Set it under Settings → Network.'
REAPER_PAGE=www.reaper.fm/download.php
FETCH_LINES="Fetching $REAPER_PAGE …
Fetching $REAPER_PAGE?hashes=1 …
Fetching api.github.com/repos/cfillion/reapack/releases/latest …
Fetching raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml …
Fetching raw.githubusercontent.com/pellwick/reapack-Pellwick/main/index.xml …
Fetching github.com/ReaTeam/ReaScripts/raw/master/index.xml …
Fetching github.com/Souk21/ReaScripts/raw/master/index.xml …"

# --- a cold cache: 20 overviews and 5 catalogs at once share one build ------------
session_start "${NET[@]}"
for i in $(seq 25); do
  if [ "$i" -le 20 ]; then cmd=overview args="{\"installId\":\"$SMALL_ID\"}"; else cmd=catalog args='{}'; fi
  send "$i" "$cmd" "$args"
done
session_end
answers=$(grep '^{"id":' <<<"$SESSION_OUT")
[ "$(wc -l <<<"$answers")" == 25 ] || fail "answers: $answers"
[ "$(jq -c 'select(.id <= 20) | .ok' <<<"$answers" | sort -u | wc -l)" == 1 ] || fail "the overviews differ"
[ "$(jq -c 'select(.id > 20) | .ok' <<<"$answers" | sort -u | wc -l)" == 1 ] || fail "the catalogs differ"
json_is "the overviews' installation" "$(jq -r 'select(.id == 1) | .ok.install.id' <<<"$answers")" "$SMALL_ID"
lines=$(boot_lines)
json_is "each fetch announced once" "$(grep '^Fetching' <<<"$lines" | sort)" "$(sort <<<"$FETCH_LINES")"
json_is "the failures" "$(grep '^Failed' <<<"$lines" | sort)" "$(sort <<EOF
$(failed "$REAPER_PAGE")
$(failed "$REAPER_PAGE?hashes=1")
$(failed api.github.com/repos/cfillion/reapack/releases/latest)
$(failed github.com/ReaTeam/ReaScripts/raw/master/index.xml)
$(failed github.com/Souk21/ReaScripts/raw/master/index.xml)
EOF
)"
# Failures of parallel fetches may come between the third one and its hint.
hint_at=$(grep -e '^Failed' -e '^Several' <<<"$lines" | grep -n '^Several' | cut -d: -f1)
[ "${hint_at:-0}" -ge 4 ] || fail "the hint came before the third failure: $lines"
[ "$(grep -c '^Several' <<<"$lines")" == 1 ] || fail "the hint came $(grep -c '^Several' <<<"$lines") times"
[ "$(wc -l <<<"$lines")" == 13 ] || fail "boot lines:
$lines"

# --- from the cache alone: no line; a non-forced refresh then fetches -------------
seed_builtin_sources
session_start "${NET[@]}"
ask 1 overview "{\"installId\":\"$SMALL_ID\"}"
jq -e '.ok.sources[:5] | all(.fromCache and .ok)' <<<"$LAST" >/dev/null || fail "cache-only overview: ${LAST:0:300}"
json_is "lines of the cache-only build" "$(boot_lines)" ""
ask 2 refresh_sources '{"force":false}'
json_is "lines of the refresh after it" "$(boot_lines | grep -c '^Fetching')" 7
session_end

# --- a forced refresh with four sources failing: every line once, the hint
# once, after the third failure, and a failure never before its own fetch ---
mkdir -p "$SRV/repos/cfillion/reapack/releases"
cp "$FIXTURES/reapack.json" "$SRV/repos/cfillion/reapack/releases/latest"
session_start "${NET[@]}"
ask 1 refresh_sources '{"force":true}'
session_end
json_is "sources of the forced refresh" "$(jq -c '[.ok[] | [.id, .ok, .fromCache]]' <<<"$LAST")" \
  '[["reaper",false,true],["reaper-hashes",false,true],["reapack",true,false],["reateam",true,false],["pellwick",true,false]]'
lines=$(boot_lines)
json_is "fetches of the forced refresh" "$(grep '^Fetching' <<<"$lines" | sort)" "$(sort <<<"$FETCH_LINES")"
json_is "its four failures" "$(grep '^Failed' <<<"$lines" | sort)" "$(sort <<EOF
$(failed "$REAPER_PAGE")
$(failed "$REAPER_PAGE?hashes=1")
$(failed github.com/ReaTeam/ReaScripts/raw/master/index.xml)
$(failed github.com/Souk21/ReaScripts/raw/master/index.xml)
EOF
)"
# The fourth failure, fetched beside the third, may come between it and the hint.
case $(grep -e '^Failed' -e '^Several' <<<"$lines" | grep -n '^Several' | cut -d: -f1 | tr '\n' ' ') in
  '4 ' | '5 ') ;;
  *) fail "the hint is not once after the third failure: $lines" ;;
esac
while IFS= read -r line; do
  url=${line#Failed: }
  url=${url%% (*}
  before=$(grep -n -F -x "Fetching $url …" <<<"$lines" | cut -d: -f1)
  after=$(grep -n -F -x "$line" <<<"$lines" | cut -d: -f1)
  [ -n "$before" ] && [ "$before" -lt "$after" ] || fail "$line came before its fetch: $lines"
done < <(grep '^Failed' <<<"$lines")
json_is "lines of the forced refresh" "$(wc -l <<<"$lines")" 12
echo "the forced refresh's lines:"
echo "$lines"

# --- offline: no line, whatever is missing --------------------------------------
rm -rf "$SOURCES"
"$CMD" set_settings '{"settings":{"offline":true}}' >/dev/null
session_start "${NET[@]}"
ask 1 refresh_sources '{"force":true}'
json_is "offline sources" "$(jq -c '[.ok[] | [.id, .ok, .error]]' <<<"$LAST")" \
  '[["reaper",false,"no cached copy"],["reaper-hashes",false,"no cached copy"],["reapack",false,"no cached copy"],["reateam",false,"no cached copy"],["pellwick",false,"no cached copy"]]'
session_end
json_is "lines of an offline build" "$(boot_lines)" ""
"$CMD" set_settings '{"settings":{"offline":false}}' >/dev/null

# --- add_repo with the approval of its host ---------------------------------------
ids() { jq -c '[.ok[] | [.name, .origin, .approved, .packages, .ok]]' <<<"$1"; }
session_start "${NET[@]}"
ask 1 add_repo '{"url":"https://tools.example.org/a/index.xml","name":"tools"}'
want_line '{"id":1,"err":{"code":"host_not_allowed","message":"host not allowed: tools.example.org"}}'
ask 2 add_repo '{"url":" https://Tools.Example.org:443/a/index.xml ","name":" tools ","approveHost":true}'
json_is "add_repo tools" "$(ids "$LAST")" \
  '[["Pellwick ReaScripts","builtin",true,1,true],["ReaTeam Extensions","builtin",true,11,true],["tools","user",true,1,true]]'
ask 3 add_repo '{"url":"https://tools.example.org/b/index.xml","name":"Tools"}'
ask 4 add_repo '{"url":"https://TOOLS.example.org/c/index.xml","name":"  ","approveHost":true}'
json_is "add_repo Tools (3)" "$(ids "$LAST")" \
  '[["Pellwick ReaScripts","builtin",true,1,true],["ReaTeam Extensions","builtin",true,11,true],["tools","user",true,1,true],["Tools (2)","user",true,1,true],["Tools (3)","user",true,1,true]]'
file_is "$DATA/repos.json" '{
  "user": [
    {
      "name": "tools",
      "url": "https://tools.example.org/a/index.xml"
    },
    {
      "name": "Tools (2)",
      "url": "https://tools.example.org/b/index.xml"
    },
    {
      "name": "Tools (3)",
      "url": "https://tools.example.org/c/index.xml"
    }
  ],
  "overrides": {},
  "approvedHosts": [
    "tools.example.org"
  ]
}'
ask 5 add_repo '{"url":"https://tools.example.org/a/index.xml/"}'
want_line '{"id":5,"err":{"code":"other","message":"This repository is already in the list."}}'
before=$(cat "$DATA/repos.json")
session_end
# A later start trusts the stored approval: the fetch is made (and finds nothing).
json_is "the stored approval in a new process" \
  "$("$CMD" "${NET[@]}" add_repo '{"url":"https://tools.example.org/d/index.xml"}')" \
  '{"err":{"code":"other","message":"https://tools.example.org/d/index.xml: HTTP 404"}}'
session_start "${NET[@]}"

# An index that fails takes the approval back: the host is refused again.
ask 6 add_repo '{"url":"https://broken.example.net/bad/index.xml","approveHost":true}'
want_line '{"id":6,"err":{"code":"other","message":"parse reapack index: unterminated tag at line 1, column 43"}}'
ask 7 add_repo '{"url":"https://broken.example.net/bad/index.xml"}'
want_line '{"id":7,"err":{"code":"host_not_allowed","message":"host not allowed: broken.example.net"}}'
ask 8 add_repo '{"url":"https://broken.example.net/missing/index.xml","approveHost":true}'
want_line '{"id":8,"err":{"code":"other","message":"https://broken.example.net/missing/index.xml: HTTP 404"}}'
ask 9 add_repo '{"url":"https://broken.example.net/bad/index.xml"}'
want_line '{"id":9,"err":{"code":"host_not_allowed","message":"host not allowed: broken.example.net"}}'
file_is "$DATA/repos.json" "$before"

# A damaged repos.json: refused before the host is approved, and left as it is.
printf '{"user":' > "$DATA/repos.json"
ask 10 add_repo '{"url":"https://broken.example.net/c/index.xml","approveHost":true}'
want_line "{\"id\":10,\"err\":{\"code\":\"other\",\"message\":\"parse $DATA/repos.json: parse error at line 1, column 9: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal (byte 9)\"}}"
file_is "$DATA/repos.json" '{"user":'
printf '%s' "$before" > "$DATA/repos.json"
ask 11 add_repo '{"url":"https://broken.example.net/c/index.xml"}'
want_line '{"id":11,"err":{"code":"host_not_allowed","message":"host not allowed: broken.example.net"}}'

# An international host is approved, fetched and stored in its punycode form.
ask 12 add_repo '{"url":"https://Bücher.example/c/index.xml","approveHost":true}'
json_is "add_repo with an international host" "$(jq -c '[.ok[-1] | .name, .url, .host, .approved, .packages]' <<<"$LAST")" \
  '["Tools (4)","https://xn--bcher-kva.example/c/index.xml","xn--bcher-kva.example",true,1]'
json_is "its stored form" "$(jq -c '[.user[-1].url, .approvedHosts]' "$DATA/repos.json")" \
  '["https://xn--bcher-kva.example/c/index.xml",["tools.example.org","xn--bcher-kva.example"]]'
session_end

finish
