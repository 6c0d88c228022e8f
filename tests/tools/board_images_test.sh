#!/usr/bin/env bash
# Configure names the development images the viewer would carry: a warning
# without QV_BOARD_IMAGES_DIR, one naming the images a given folder lacks,
# none when the folder holds all four the viewer starts a board with; the
# list the viewer is built with follows (QV_VIEWER_DEVELOPMENT_IMAGES).
# Copies of the development images stand in for the board's own here.
set -euo pipefail
source "$(dirname "$0")/../../tools/lanes/lib.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dir="$work/build"
images="$work/images"
mkdir -p "$images"
dev="$QV_ROOT/resources/dev"
cp "$dev/fx2_fw_512.fw" "$images/200001.fw"
cp "$dev/fx2_fw_1024.fw" "$images/200002.fw"
cp "$dev/fpga_mode1.bit" "$images/300001.bit"
cp "$dev/fpga_mode3.bit" "$images/300003.bit"
failed=0

# check CASE WARNING_TEXT CARRIED [cmake args...]: configure, then the warning
# (empty: none) and the cached list of carried development images.
check() {
  local name="$1" warning="$2" carried="$3"
  shift 3
  local err
  err="$(qv_configure "$dir" -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF "$@" 2>&1 >/dev/null)"
  # CMake wraps warnings; join the lines before looking.
  err="$(tr -s ' \n' '  ' <<<"$err")"
  if [[ -n $warning && $err != *"$warning"* ]]; then
    echo "FAIL $name: no warning \"$warning\" in: $err"
    failed=1
  fi
  if [[ -z $warning && $err == *"development images"* ]]; then
    echo "FAIL $name: unexpected warning: $err"
    failed=1
  fi
  local cached
  cached="$(sed -n 's/^QV_VIEWER_DEVELOPMENT_IMAGES:INTERNAL=//p' "$dir/CMakeCache.txt")"
  if [[ $cached != "$carried" ]]; then
    echo "FAIL $name: carried development images \"$cached\", expected \"$carried\""
    failed=1
  fi
}

check "no board images" "No board images given (QV_BOARD_IMAGES_DIR)" "200001 200002 300001 300003"
check "all four board images" "" "" -DQV_BOARD_IMAGES_DIR="$images"
rm "$images/200002.fw"
check "one image missing" "holds no image for 200002" "200002" -DQV_BOARD_IMAGES_DIR="$images"
check "board images dropped again" "No board images given" "200001 200002 300001 300003" \
  -DQV_BOARD_IMAGES_DIR=
exit "$failed"
