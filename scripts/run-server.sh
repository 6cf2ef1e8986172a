#!/usr/bin/env bash
# Installs what the server needs, builds it and runs it. Without a display the window is drawn
# off screen and the servers run just the same.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
MARQUELLE_BUILD_TESTS=OFF bash scripts/build.sh -DMARQUELLE_BUILD_TESTS=OFF -DMARQUELLE_BUILD_BENCH=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
exec "${MARQUELLE_BUILD_DIR:-build}/src/app/marquelle-server" "$@"
