#!/usr/bin/env bash
# Gives the desktop an entry for the program at $1: the application menu lists it by name with its
# icon, and the window manager matches its windows to the entry (the program names its windows
# "marquelle-server", as the entry's file is named). Written for the user running it, under
# $XDG_DATA_HOME (~/.local/share when unset); run again, it replaces what it wrote.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 PATH-TO-marquelle-server" >&2
  exit 2
fi
program="$(realpath -- "$1")"
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
name=marquelle-server

# The program's path as one quoted argument of Exec: inside the quotes \ " ` $ are escaped with a
# backslash and % is doubled; then every backslash is doubled again, as a string value is read.
quoted="${program//\\/\\\\}"
quoted="${quoted//\"/\\\"}"
quoted="${quoted//\`/\\\`}"
quoted="${quoted//\$/\\\$}"
quoted="${quoted//%/%%}"
exec_value="\"${quoted//\\/\\\\}\""
# TryExec is a plain string value: only the backslash is escaped.
try_exec="${program//\\/\\\\}"

install -d "$data_home/applications" "$data_home/icons/hicolor/scalable/apps"
install -m 0644 "$source_dir/src/app/icons/$name.svg" "$data_home/icons/hicolor/scalable/apps/$name.svg"
entry="$data_home/applications/$name.desktop"
cat > "$entry.new" <<EOF
[Desktop Entry]
Type=Application
Name=Marquelle Server
GenericName=Media Server
Comment=Serve your films, music and photos to the devices at home
Icon=$name
TryExec=$try_exec
Exec=$exec_value
Terminal=false
Categories=AudioVideo;Network;
StartupWMClass=$name
EOF
mv -f "$entry.new" "$entry"
echo "Desktop entry: $entry"
