#!/usr/bin/env bash
# Runs a command against an X server of its own (Xvfb on a free display) with Qt's xcb platform,
# so key bindings and focus behave as users meet them on an X11 desktop rather than as the
# offscreen platform fakes them. Xvfb picks the display itself (-displayfd), so runs in parallel
# never race for a number. Fails, and says why, when Xvfb is missing or does not start.
# With MARQUELLE_XVFB_WINDOW_MANAGER=openbox a window manager runs on the display first (it
# minimises, restores and hands out focus as on a desktop); the command starts once it manages
# the screen.
#
#   run-with-xvfb.sh COMMAND [ARGUMENT...]
set -euo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run-with-xvfb: Xvfb is not installed (Debian package xvfb; scripts/install-deps.sh installs it)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/marquelle-xvfb.XXXXXX")
xvfb_pid=""
wm_pid=""
cleanup() {
  if [ -n "$wm_pid" ]; then
    kill "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb writes its display number to the pipe once it accepts clients; if it dies first, the pipe
# closes and the read below comes back empty.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1600x1000x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
read -r -t 60 display <"$work/display" || true
if [ -z "$display" ]; then
  echo "run-with-xvfb: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

window_manager="${MARQUELLE_XVFB_WINDOW_MANAGER:-}"
if [ -n "$window_manager" ]; then
  if [ "$window_manager" != openbox ] || ! command -v openbox >/dev/null 2>&1; then
    echo "run-with-xvfb: window manager '$window_manager' is not available (Debian package openbox;" \
      "scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  # A configuration of its own: no user's settings, no autostart programs.
  mkdir -p "$work/config/openbox"
  cp /etc/xdg/openbox/rc.xml "$work/config/openbox/rc.xml"
  DISPLAY=":$display" XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config" \
    openbox --config-file "$work/config/openbox/rc.xml" --sm-disable >"$work/wm.log" 2>&1 &
  wm_pid=$!
  # A window manager announces itself on the root window once it manages the screen.
  managed=""
  for _ in $(seq 1 600); do
    if ! kill -0 "$wm_pid" 2>/dev/null; then break; fi
    if DISPLAY=":$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
      managed=yes
      break
    fi
    sleep 0.1
  done
  if [ -z "$managed" ]; then
    echo "run-with-xvfb: $window_manager did not start:" >&2
    cat "$work/wm.log" >&2
    exit 1
  fi
fi

status=0
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
