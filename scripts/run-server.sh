#!/usr/bin/env bash
# Installs what the server needs, builds it, gives the desktop its entry and icon, and runs it.
# Without a display the window is drawn off screen and the servers run just the same.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
MARQUELLE_BUILD_TESTS=OFF bash scripts/build.sh -DMARQUELLE_BUILD_TESTS=OFF -DMARQUELLE_BUILD_BENCH=OFF
program="${MARQUELLE_BUILD_DIR:-build}/src/app/marquelle-server"
# The desktop's menu entry and icon for the program just built; the server runs without them.
# MARQUELLE_NO_DESKTOP_ENTRY=1 leaves them alone, and so does an earlier
# `scripts/install-desktop-entry.sh --remove`.
bash scripts/install-desktop-entry.sh --on-run "$program" || echo "run-server: the desktop entry was not installed" >&2
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
exec "$program" "$@"
