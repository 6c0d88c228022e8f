# Shared by the lanes of tools/test.sh and tools/demo.sh: installs Debian
# packages that are missing (quietly, only when missing) and builds a lane.
set -euo pipefail

QV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
QV_JOBS="${QV_JOBS:-$(nproc)}"

# Packages every lane needs to configure and build the whole tree.
QV_BASE_PACKAGES=(
  g++ cmake ninja-build pkg-config file binutils util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libx11-dev libdrm-dev libgbm-dev
  libasound2-dev libasound2-plugins alsa-utils
  libpng-dev libfreetype-dev fonts-dejavu-core libyuv-dev
  clang libclang-rt-14-dev
  python3
)

qv_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
      echo "missing packages (${missing[*]}); run as root to install them" >&2
      return 1
    fi
    if [[ -z "${QV_APT_UPDATED:-}" ]]; then
      DEBIAN_FRONTEND=noninteractive apt-get update -qq
      export QV_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# qv_enable_architecture ARCH: dpkg --add-architecture ARCH, once, so the
# target's libraries can be installed through multiarch (ARCH suffixes).
# Returns 1 when that is not possible.
qv_enable_architecture() {
  if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "the $1 architecture is not enabled (dpkg --add-architecture $1); run as root" >&2
      return 1
    fi
    dpkg --add-architecture "$1" || return 1
    DEBIAN_FRONTEND=noninteractive apt-get update -qq || return 1
    export QV_APT_UPDATED=1
  fi
}

# The main build's options. build/ is shared by the demo and the main lane,
# and a folder keeps what an earlier configure chose (the Pi build in the
# README turns tests and benchmarks off), so the main lane states them.
QV_MAIN_OPTIONS=(-DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON)

# qv_configure DIR [cmake args...]: configure DIR (a folder under the root, or
# an absolute path). Configure output is dropped; warnings stay (stderr).
qv_configure() {
  local dir="$1"
  shift
  [[ $dir == /* ]] || dir="$QV_ROOT/$dir"
  cmake -S "$QV_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# The demo's configure step: a folder that is already configured keeps its
# configuration (the demo builds only quillon_demo there); a new one gets the
# main lane's options, so the test command can follow in the same folder.
qv_configure_demo() {
  local dir="$1"
  [[ $dir == /* ]] || dir="$QV_ROOT/$dir"
  [[ -f $dir/CMakeCache.txt ]] || qv_configure "$dir" "${QV_MAIN_OPTIONS[@]}"
}

# The main lane's configure step.
qv_configure_main() {
  qv_configure "$1" "${QV_MAIN_OPTIONS[@]}"
}

# qv_build DIR [cmake args...]: configure and build everything in DIR.
qv_build() {
  local dir="$1"
  shift
  [[ $dir == /* ]] || dir="$QV_ROOT/$dir"
  qv_configure "$dir" "$@"
  cmake --build "$dir" -j "$QV_JOBS"
}

# qv_ctest DIR [ctest args...]. A lane that finds no tests fails: a folder
# configured without tests (or a label that matches nothing) must not pass.
qv_ctest() {
  local dir="$1"
  shift
  ctest --test-dir "$QV_ROOT/$dir" --output-on-failure --no-tests=error -j "$QV_JOBS" "$@"
}

# qv_skip_lane LANE REASON: a lane that cannot run on this machine passes
# with a line saying why, except in CI (QV_CI=1, set by .ci/run), where a
# lane that did not run is a failure.
qv_skip_lane() {
  if [[ ${QV_CI:-} == 1 ]]; then
    echo "$1 lane failed: $2 (QV_CI=1: CI runs every lane)" >&2
    exit 1
  fi
  echo "$1 lane skipped: $2"
  exit 0
}
