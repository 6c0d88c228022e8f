#!/usr/bin/env bash
# The test command: installs what is missing (as root, with apt-get), then
# builds and runs every lane of tools/lanes/ in order (main build, sanitizer
# lanes, fuzzing, cross build, kernel lane). QV_LANES="10 20" runs a subset.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lanes/lib.sh
qv_need_packages "${QV_BASE_PACKAGES[@]}"
start=$SECONDS
for lane in tools/lanes/[0-9]*.sh; do
  name="$(basename "$lane")"
  if [[ -n "${QV_LANES:-}" && " $QV_LANES " != *" ${name%%-*} "* ]]; then
    continue
  fi
  lane_start=$SECONDS
  bash "$lane"
  echo "== ${name%.sh} took $((SECONDS - lane_start)) s"
done
echo "== all lanes took $((SECONDS - start)) s"
