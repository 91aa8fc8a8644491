# Showing folders and opening links through orvn-cmd, against a fake file
# manager on the private session bus and fake default handlers that log what
# the system hands them. Runs under dbus-run-session.
#   shell_open.sh ORVN_CMD FAKE_FILE_MANAGER
source "$(dirname "$0")/lib.sh"
FAKE_FM=${2:?the path of orvn-fake-file-manager}

mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"

SHOWN=$WORK/shown.log OPENED=$WORK/opened.log
touch "$SHOWN" "$OPENED"

# A default handler: KIND.desktop runs a script that logs "KIND URI", then
# what it inherited of an AppImage's environment.
handler() {
  local kind=$1 mime=$2
  cat > "$WORK/$kind.sh" <<EOF
#!/bin/sh
echo "$kind \$1" >> "$OPENED"
echo "$kind env LD_LIBRARY_PATH=\${LD_LIBRARY_PATH-unset} APPIMAGE=\${APPIMAGE-unset} ARGV0=\${ARGV0-unset}" >> "$OPENED"
EOF
  chmod +x "$WORK/$kind.sh"
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%u\nMimeType=%s;\nNoDisplay=true\n' \
    "$kind" "$WORK/$kind.sh" "$mime" > "$XDG_DATA_HOME/applications/orvn-fake-$kind.desktop"
}
handler browser x-scheme-handler/https
handler folder inode/directory
defaults() {
  { echo '[Default Applications]'; for line in "$@"; do echo "$line"; done; } > "$XDG_CONFIG_HOME/mimeapps.list"
}
defaults x-scheme-handler/https=orvn-fake-browser.desktop inode/directory=orvn-fake-folder.desktop

FM_PID=
start_file_manager() {
  coproc FM { exec "$FAKE_FM" "$SHOWN" "$@"; }
  local ready
  read -r -t 60 ready <&"${FM[0]}" && [ "$ready" = ready ] || { echo "the fake file manager did not start" >&2; exit 1; }
}
stop_file_manager() { kill "$FM_PID"; wait "$FM_PID" 2>/dev/null; }

# logged FILE LINE: the handler started asynchronously has written LINE.
logged() {
  wait_until grep -qxF -- "$2" "$1" || fail "$1 lacks: $2
$(cat "$1")"
}

# The file URI of a path made of letters, digits, blanks and ". - _".
uri() { printf 'file://%s' "$(jq -rn --arg p "$1" '$p | split("/") | map(@uri) | join("/")')"; }
path_arg() { jq -cn --arg p "$1" '{path:$p}'; }

CACHE=$("$CMD" app_info | jq -r .ok.cacheDir)
BACKUPS="$WORK/my backups"
RES=$WORK/inst/res PROG=$WORK/inst/prog
mkdir -p "$DATA/sub" "$CACHE" "$BACKUPS" "$RES" "$PROG" "$WORK/outside" "$DATA-2"
ln -s "$WORK/outside" "$DATA/link-out"
echo x > "$DATA/file.txt"
call set_settings "$(jq -cn --arg b "  $BACKUPS " '{settings:{backupDir:$b}}')" \
  "$(jq -cn --arg b "  $BACKUPS " '{ok:{channel:"stable",checkOnStart:true,offline:false,proxy:"",tooltips:true,keepBackups:10,defaultPortableDir:"",reducedMotion:"system",updateMode:"notify",backupDir:$b}}')"
jq -n --arg r "$RES" --arg p "$PROG" '{detected:true,installs:[{id:"p-000000000001",label:"one",kind:"portable",
  platform:"linux-x86-64",program_dir:$p,resource_dir:$r}]}' > "$DATA/installs.json"

start_file_manager

NETWORK='{"err":{"code":"unsupported","message":"network (UNC) paths cannot be opened"}}'
NOT_FOUND='{"err":{"code":"not_found","message":"folder not found"}}'
OUTSIDE='{"err":{"code":"unsupported","message":"folder is outside the managed folders"}}'
while IFS='|' read -r path want; do
  call open_path "$(path_arg "$path")" "$want"
done <<EOF
//server/share|$NETWORK
\\\\server\\share|$NETWORK
|$NOT_FOUND
relative/folder|$NOT_FOUND
~/x|$NOT_FOUND
$DATA/file.txt|$NOT_FOUND
$DATA/missing|$NOT_FOUND
$DATA/sub/../..|$OUTSIDE
$DATA-2|$OUTSIDE
$DATA/link-out|$OUTSIDE
$WORK/outside|$OUTSIDE
/|$OUTSIDE
EOF

# Accepted folders: the command answers null and the file manager is asked
# to show the resolved folder.
while IFS='|' read -r path shown; do
  call open_path "$(path_arg "$path")" '{"ok":null}'
  logged "$SHOWN" "ShowItems $(uri "$shown")"
done <<EOF
$DATA|$DATA
$CACHE/|$CACHE
$BACKUPS|$BACKUPS
$RES|$RES
$PROG|$PROG
$DATA/./sub/../sub/.|$DATA/sub
EOF
[ "$(wc -l < "$SHOWN")" -eq 6 ] || fail "the file manager was asked more than six times: $(cat "$SHOWN")"

# A hand-edited store with an empty resource folder and a relative program
# folder: neither manages anything, wherever the program was started.
INSTALLS=$(cat "$DATA/installs.json")
jq '.installs += [{id:"p-000000000002",label:"hand-made",kind:"portable",platform:"linux-x86-64",
  program_dir:"outside",resource_dir:""}]' <<<"$INSTALLS" > "$DATA/installs.json"
cd "$WORK"
for path in "$WORK/outside" /; do
  call open_path "$(path_arg "$path")" "$OUTSIDE"
done
call open_path "$(path_arg "$RES")" '{"ok":null}'
logged "$SHOWN" "ShowItems $(uri "$RES")"
cd - >/dev/null
printf '%s' "$INSTALLS" > "$DATA/installs.json"
[ "$(wc -l < "$SHOWN")" -eq 7 ] || fail "the file manager was asked for a folder outside: $(cat "$SHOWN")"

# Without a file manager the folder itself goes to its default handler (GIO
# hands a local folder over as its path); without that either, GIO's reason
# comes back.
stop_file_manager
call open_path "$(path_arg "$RES")" '{"ok":null}'
logged "$OPENED" "folder $RES"
defaults x-scheme-handler/https=orvn-fake-browser.desktop
rm "$XDG_DATA_HOME/applications/orvn-fake-folder.desktop"
call open_path "$(path_arg "$RES")" \
  "{\"err\":{\"code\":\"other\",\"message\":\"No application is registered as handling this file\"}}"

# Links: every refusal is the same; the accepted ones reach the browser normalised.
REFUSED='{"err":{"code":"host_not_allowed","message":"only https links can be opened"}}'
for url in "" " https://example.com" "https://example.com " "http://example.com" "https://user@example.com" \
  "https://u:p@example.com" "not a url" "file:///etc/passwd" "https://exa$(printf '\u00a0')mple.com"; do
  call open_url "$(jq -cn --arg u "$url" '{url:$u}')" "$REFUSED"
done
while IFS='|' read -r url handed; do
  call open_url "$(jq -cn --arg u "$url" '{url:$u}')" '{"ok":null}'
  logged "$OPENED" "browser $handed"
done <<'EOF'
HTTPS://Example.COM|https://example.com/
https://example.com:443/a?q=1#top|https://example.com/a?q=1#top
https://Bücher.example/|https://xn--bcher-kva.example/
EOF

# Started from an AppImage: the browser gets none of the image's libraries
# nor its variables.
APPDIR=$WORK/mnt APPIMAGE=$WORK/orvn.AppImage ARGV0=orvn LD_LIBRARY_PATH=$WORK/mnt/usr/lib:/keep/lib \
  call open_url '{"url":"https://example.org/from-appimage"}' '{"ok":null}'
logged "$OPENED" "browser https://example.org/from-appimage"
logged "$OPENED" "browser env LD_LIBRARY_PATH=/keep/lib APPIMAGE=unset ARGV0=unset"

defaults
rm "$XDG_DATA_HOME/applications/orvn-fake-browser.desktop"
call open_url '{"url":"https://example.com"}' \
  "{\"err\":{\"code\":\"other\",\"message\":\"Operation not supported\"}}"

# No dialog can be shown here: the answer comes at once, not after ten minutes.
call pick_folder '{"title":"Choose"}' \
  '{"err":{"code":"other","message":"The folder dialog did not answer. On Linux a file dialog needs GTK or the desktop portal; type the folder path instead."}}'

finish
