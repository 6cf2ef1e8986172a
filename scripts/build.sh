#!/usr/bin/env bash
# Configures and builds the project into ./build (or $MARQUELLE_BUILD_DIR). Extra arguments go to
# the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${MARQUELLE_BUILD_DIR:-build}"
# A whole build with its tests and benchmarks takes about 2.5 GB: say so before it stops half way.
mkdir -p "$build_dir"
free_mb=$(df -Pk "$build_dir" | awk 'NR == 2 { print int($4 / 1024) }')
if ((free_mb < 3 * 1024)); then
  echo "warning: $((free_mb)) MB free where $build_dir is; a whole build takes about 2.5 GB" >&2
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" --parallel "$(nproc)"
