#!/usr/bin/env bash
# The desktop entry's install, skip and removal, each in a throw-away home: the entry a desktop's
# launcher accepts and starts for program paths with the characters the entry format reserves,
# one main category, the run's skip (MARQUELLE_NO_DESKTOP_ENTRY) and the user's removal that later
# runs respect, and nothing written into a home another user owns.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-desktop-entry.sh"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A fresh home with the XDG variables unset, as a user's login has it.
in_home() { env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u MARQUELLE_NO_DESKTOP_ENTRY HOME="$1" "${@:2}"; }
new_home() { local home; home="$(mktemp -d "$work/home.XXXXXX")"; echo "$home"; }
entry_of() { echo "$1/.local/share/applications/marquelle-server.desktop"; }
icon_of() { echo "$1/.local/share/icons/hicolor/scalable/apps/marquelle-server.svg"; }

# A stand-in program that says it ran, at a path of the given folder name.
make_program() {
  local folder="$work/programs/$1"
  mkdir -p -- "$folder"
  printf '#!/bin/sh\necho ran > "%s/ran"\n' "$work" > "$folder/marquelle-server"
  chmod +x -- "$folder/marquelle-server"
  echo "$folder/marquelle-server"
}

# Install: the launcher (GLib's, through gio) starts the program from the entry whatever its path.
for folder in 'plain' 'with space' '50% off' 'odd $HOME "quoted" `tick` back\slash %f'; do
  home="$(new_home)"
  program="$(make_program "$folder")"
  in_home "$home" bash "$script" "$program" > /dev/null || fail "install for \"$folder\" failed"
  entry="$(entry_of "$home")"
  [ -f "$entry" ] || { fail "no entry for \"$folder\""; continue; }
  [ -f "$(icon_of "$home")" ] || fail "no icon for \"$folder\""
  categories="$(grep '^Categories=' "$entry")"
  [ "$categories" = "Categories=AudioVideo;" ] || fail "\"$folder\": $categories (one main category expected)"
  if command -v desktop-file-validate > /dev/null; then
    desktop-file-validate "$entry" || fail "\"$folder\": desktop-file-validate refuses the entry"
  fi
  if command -v gio > /dev/null; then
    rm -f -- "$work/ran"
    in_home "$home" timeout 20 gio launch "$entry" || fail "\"$folder\": the launcher refuses $(grep '^Exec=' "$entry")"
    for _ in $(seq 1 200); do [ -f "$work/ran" ] && break; sleep 0.05; done
    [ -f "$work/ran" ] || fail "\"$folder\": the launcher did not start the program ($(grep '^Exec=' "$entry"))"
  fi
done

# The run's install, its skip and the user's removal.
home="$(new_home)"
program="$(make_program plain)"
MARQUELLE_NO_DESKTOP_ENTRY=1 HOME="$home" bash "$script" --on-run "$program" > /dev/null || fail "a skipped run failed"
[ ! -e "$home/.local" ] || fail "a skipped run wrote $(find "$home" -mindepth 1 | head -3)"
in_home "$home" bash -c 'MARQUELLE_NO_DESKTOP_ENTRY=0 bash "$0" --on-run "$1"' "$script" "$program" > /dev/null
[ -f "$(entry_of "$home")" ] || fail "MARQUELLE_NO_DESKTOP_ENTRY=0 skipped the install"
in_home "$home" bash "$script" --remove > /dev/null || fail "--remove failed"
[ ! -e "$(entry_of "$home")" ] && [ ! -e "$(icon_of "$home")" ] || fail "--remove left the entry or its icon"
in_home "$home" bash "$script" --on-run "$program" > /dev/null || fail "a run after --remove failed"
[ ! -e "$(entry_of "$home")" ] || fail "a run after --remove put the entry back"
in_home "$home" bash "$script" "$program" > /dev/null || fail "installing again after --remove failed"
[ -f "$(entry_of "$home")" ] || fail "installing by hand after --remove left no entry"
in_home "$home" bash "$script" --on-run "$program" > /dev/null
[ -f "$(entry_of "$home")" ] || fail "a run after the entry was put back removed it"

# Another user's home (root with that user's HOME kept): refused, nothing written in it.
if [ "$(id -u)" = 0 ]; then
  for existing in "" ".local/share/applications"; do
    home="$(new_home)"
    [ -n "$existing" ] && mkdir -p -- "$home/$existing"
    chown -R 4242:4242 -- "$home"
    before="$(find "$home" | sort)"
    for args in "$program" "--on-run $program" "--remove"; do
      # shellcheck disable=SC2086
      if in_home "$home" bash "$script" $args > /dev/null 2>&1; then
        fail "\"$args\" into another user's home (with \"$existing\") succeeded"
      fi
      [ "$(find "$home" | sort)" = "$before" ] || fail "\"$args\" wrote into another user's home: $(find "$home" -newer "$script" | head -3)"
    done
  done
else
  echo "another user's home: skipped (needs root to give a folder to another user)"
fi

[ "$failures" -eq 0 ] && echo "desktop entry: all checks passed"
exit $((failures > 0))
