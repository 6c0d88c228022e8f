#!/usr/bin/env bash
# The main job: installs what is missing, builds, and starts the viewer.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lanes/lib.sh
qv_need_packages "${QV_BASE_PACKAGES[@]}"
qv_build build -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
exec ./build/rpi_quillon_view "$@"
