#!/usr/bin/env bash
# Gives the desktop an entry for the program at PATH: the application menu lists it by name with its
# icon, and the window manager matches its windows to the entry (the program names its windows
# "marquelle-server", as the entry's file is named). Written for the user running it, under
# $XDG_DATA_HOME (~/.local/share when unset); run again, it replaces what it wrote.
#
#   install-desktop-entry.sh PATH          install (and forget an earlier --remove)
#   install-desktop-entry.sh --on-run PATH what scripts/run-server.sh does: install, unless
#                                          MARQUELLE_NO_DESKTOP_ENTRY is set (not 0) or the user
#                                          removed the entry
#   install-desktop-entry.sh --remove      remove the entry and icon; runs leave them out from then on
#
# Nothing is written into folders another user owns: run as root with a user's HOME kept, it
# says so and leaves that home alone.
set -euo pipefail
usage() {
  echo "usage: $0 [--on-run] PATH-TO-marquelle-server | --remove" >&2
  exit 2
}
mode=install
case "${1:-}" in
  --remove) mode=remove; [ $# -eq 1 ] || usage ;;
  --on-run) mode=on-run; shift; [ $# -eq 1 ] || usage ;;
  -*|"") usage ;;
  *) [ $# -eq 1 ] || usage ;;
esac

if [ "$mode" = on-run ] && [ -n "${MARQUELLE_NO_DESKTOP_ENTRY:-}" ] && [ "$MARQUELLE_NO_DESKTOP_ENTRY" != 0 ]; then
  echo "Desktop entry left alone (MARQUELLE_NO_DESKTOP_ENTRY is set)"
  exit 0
fi

name=marquelle-server
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
entry="$data_home/applications/$name.desktop"
icon="$data_home/icons/hicolor/scalable/apps/$name.svg"
# Kept beside the server's own settings: the user's word that the entry is to stay away.
removed_mark="$config_home/Marquelle/desktop-entry-removed"

# Whether the running user owns the nearest existing folder on the way to $1.
owned_by_me() {
  local at="$1"
  while [ ! -e "$at" ] && [ "$at" != / ]; do at="$(dirname -- "$at")"; done
  [ "$(stat -L -c %u -- "$at")" = "$(id -u)" ]
}
for folder in "$data_home/applications" "$(dirname -- "$icon")" "$(dirname -- "$removed_mark")"; do
  if ! owned_by_me "$folder"; then
    echo "install-desktop-entry: $folder belongs to another user; nothing written (run this as that user)" >&2
    exit 1
  fi
done

if [ "$mode" = remove ]; then
  rm -f -- "$entry" "$icon"
  install -d -m 0700 "$(dirname -- "$removed_mark")"
  : > "$removed_mark"
  echo "Desktop entry removed: $entry (scripts/run-server.sh leaves it out from now on;" \
       "$0 PATH puts it back)"
  exit 0
fi
if [ "$mode" = on-run ] && [ -e "$removed_mark" ]; then
  echo "Desktop entry left out: it was removed ($removed_mark)"
  exit 0
fi

program="$(realpath -- "$1")"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"

# The program's path as one quoted argument of Exec: inside the quotes \ " ` $ are escaped with a
# backslash and % is doubled; then every backslash is doubled again, as a string value is read.
quoted="${program//\\/\\\\}"
quoted="${quoted//\"/\\\"}"
quoted="${quoted//\`/\\\`}"
quoted="${quoted//\$/\\\$}"
quoted="${quoted//%/%%}"
exec_value="\"${quoted//\\/\\\\}\""
# GLib's launcher looks the program up by its path before it turns %% back into %, so it finds no
# program at a path that holds a % and refuses the entry: such a path is handed to env, whose
# argument GLib does expand.
case "$program" in
  *%*) exec_value="env $exec_value" ;;
esac
# TryExec is a plain string value: only the backslash is escaped.
try_exec="${program//\\/\\\\}"

install -d "$data_home/applications" "$(dirname -- "$icon")"
install -m 0644 "$source_dir/src/app/icons/$name.svg" "$icon"
cat > "$entry.new" <<ENTRY
[Desktop Entry]
Type=Application
Name=Marquelle Server
GenericName=Media Server
Comment=Serve your films, music and photos to the devices at home
Icon=$name
TryExec=$try_exec
Exec=$exec_value
Terminal=false
Categories=AudioVideo;
StartupWMClass=$name
ENTRY
mv -f "$entry.new" "$entry"
rm -f -- "$removed_mark"
echo "Desktop entry: $entry (remove it with: $0 --remove)"
