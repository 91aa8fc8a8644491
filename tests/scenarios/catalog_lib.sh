# Shared by the catalog scenarios, sourced after lib.sh; their second
# argument is the real data folder, without which they are skipped. A
# copy of the real portable folder whose REAPER is a script recording how it
# was started, the source cache seeded from its ReaPack cache, and a session
# of orvn-cmd driven one request at a time.

REAL=${2:?the real data folder}
if [ ! -d "$REAL/portable-win64" ]; then
  echo "skipped: $REAL/portable-win64 is absent"
  exit 77
fi

PLATFORM=$("$CMD" app_info | jq -r .ok.platform)
PORTABLE=$WORK/portable
cp -r "$REAL/portable-win64" "$PORTABLE"
chmod -R u+w "$PORTABLE"
cat > "$PORTABLE/reaper" <<'SH'
#!/bin/sh
read -r _ _ _ _ _ sid _ < /proc/$$/stat
printf '%s %s %s %s\n' "$PWD" "$#" "$sid" "$$" > "$PWD/started.txt"
SH
chmod +x "$PORTABLE/reaper"
: > "$PORTABLE/reaper.ini"
ID=$("$CMD" add_install "{\"dir\":\"$PORTABLE\"}" | jq -r .ok.id)
# add_install is checked by the scenarios themselves.
rm -f "$DATA/installs.json"

SOURCES=$XDG_CACHE_HOME/Pellwick/Orvenast/cache/sources
FETCHED_AT=2026-01-02T03:04:05Z

# cache_source ID URL FILE: one source's cached copy and its meta file.
cache_source() {
  local id=$1 url=$2 file=$3 ext=${3##*.}
  mkdir -p "$SOURCES"
  cp "$file" "$SOURCES/$id.$ext"
  printf '{"fetched_at":"%s","url":"%s"}' "$FETCHED_AT" "$url" > "$SOURCES/$id.meta.json"
}

# Small stand-ins for the built-in sources that the real folder has no copy of.
FIXTURES=$WORK/fixtures
mkdir -p "$FIXTURES"
cat > "$FIXTURES/reaper.html" <<'HTML'
<h1>REAPER 7.15</h1>
<a href="files/7.x/reaper715_linux_x86_64.tar.xz">Linux</a>
<a href="files/7.x/reaper715_linux_aarch64.tar.xz">Linux ARM</a>
HTML
printf '%s *reaper715_linux_x86_64.tar.xz\n%s *reaper715_linux_aarch64.tar.xz\n' \
  "$(repeat a 64)" "$(repeat b 64)" > "$FIXTURES/reaper-hashes.html"
printf '%s' '{"tag_name":"v1.2.5","assets":[{"name":"reaper_reapack-x86_64.so","browser_download_url":"https://github.com/cfillion/reapack/releases/download/v1.2.5/reaper_reapack-x86_64.so"},{"name":"reaper_reapack-aarch64.so","browser_download_url":"https://github.com/cfillion/reapack/releases/download/v1.2.5/reaper_reapack-aarch64.so"}]}' \
  > "$FIXTURES/reapack.json"
cat > "$FIXTURES/pellwick.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<index version="1" name="Pellwick ReaScripts">
<category name="Items"><reapack name="Pellwick_Tidy items.lua" type="script" desc="Tidy items">
<version name="1.0" author="Pellwick" time="2026-01-01T00:00:00Z">
<source main="main">https://raw.githubusercontent.com/pellwick/reapack-Pellwick/main/Items/Pellwick_Tidy%20items.lua</source>
</version></reapack></category>
</index>
XML

seed_builtin_sources() {
  cache_source reaper https://www.reaper.fm/download.php "$FIXTURES/reaper.html"
  cache_source reaper-hashes 'https://www.reaper.fm/download.php?hashes=1' "$FIXTURES/reaper-hashes.html"
  cache_source reapack https://api.github.com/repos/cfillion/reapack/releases/latest "$FIXTURES/reapack.json"
  cache_source reateam https://raw.githubusercontent.com/ReaTeam/Extensions/master/index.xml \
    "$PORTABLE/ReaPack/cache/ReaTeam Extensions.xml"
  cache_source pellwick https://raw.githubusercontent.com/pellwick/reapack-Pellwick/main/index.xml \
    "$FIXTURES/pellwick.xml"
}

# Every remote of the folder's reapack.ini, under the id its URL gives.
seed_remote_sources() {
  local name url _ ids i=0
  mapfile -t ids < <("$CMD" reapack_repo_ids "{\"installId\":\"$ID\"}" | jq -r '.ok.ids[]')
  while IFS='|' read -r name url _; do
    cache_source "${ids[$i]}" "$url" "$PORTABLE/ReaPack/cache/${name#*=}.xml"
    i=$((i + 1))
  done < <(grep '^remote[0-9]*=' "$PORTABLE/reapack.ini")
}

seed_source_cache() {
  seed_builtin_sources
  seed_remote_sources
}

# json_is WHAT GOT WANT
json_is() {
  [ "$2" == "$3" ] || fail "$1
  want: $3
  got:  $2"
}

# A session of orvn-cmd fed one request at a time: ask prints nothing, keeps
# every line up to the request's answer in SESSION_OUT and the answer in LAST.
session_start() {
  local r w
  coproc SESSION { exec "$CMD" "$@" --session; }
  # Bash forgets the coprocess's descriptors once it ends; these copies stay.
  r=${SESSION[0]} w=${SESSION[1]}
  exec {SESSION_R}<&"$r" {SESSION_W}>&"$w"
  exec {r}<&- {w}>&-
  SESSION_OUT=''
}
# send ID CMD ARGS: one request line, without waiting.
send() { printf '{"id":%s,"cmd":"%s","args":%s}\n' "$1" "$2" "$3" >&"$SESSION_W"; }
ask() {
  local id=$1 line
  send "$@"
  while IFS= read -r line <&"$SESSION_R"; do
    SESSION_OUT+=$line$'\n'
    case $line in "{\"id\":$id,"*) LAST=$line; return ;; esac
  done
  fail "the session ended before answering request $id"
}
want_line() { json_is "session answer" "$LAST" "$1"; }
session_end() {
  local pid=$SESSION_PID line
  exec {SESSION_W}>&-
  while IFS= read -r line <&"$SESSION_R"; do SESSION_OUT+=$line$'\n'; done
  exec {SESSION_R}<&-
  wait "$pid"
}
