#!/usr/bin/env bash
# Runs a command against an X server of its own (Xvfb on a free display) with Qt's xcb platform,
# so key bindings and focus behave as users meet them on an X11 desktop rather than as the
# offscreen platform fakes them. Xvfb picks the display itself (-displayfd), so runs in parallel
# never race for a number. Fails, and says why, when Xvfb is missing or does not start.
#
#   run-with-xvfb.sh COMMAND [ARGUMENT...]
set -euo pipefail

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run-with-xvfb: Xvfb is not installed (Debian package xvfb; scripts/install-deps.sh installs it)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/marquelle-xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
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

status=0
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
