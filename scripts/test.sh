#!/usr/bin/env bash
# Installs what the build needs, builds everything with warnings as errors and runs the whole
# test suite. Extra arguments go to ctest (for example -L unit, or -R Store).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DMARQUELLE_WERROR=ON -DMARQUELLE_BUILD_TESTS=ON
export QT_QPA_PLATFORM=offscreen
cd "${MARQUELLE_BUILD_DIR:-build}"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
