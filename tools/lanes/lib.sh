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
  libpng-dev libfreetype-dev fonts-dejavu-core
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

# qv_build DIR [cmake args...]: configure (once) and build everything in DIR.
qv_build() {
  local dir="$1"
  shift
  cmake -S "$QV_ROOT" -B "$QV_ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$QV_ROOT/$dir" -j "$QV_JOBS"
}

# qv_ctest DIR [ctest args...]
qv_ctest() {
  local dir="$1"
  shift
  ctest --test-dir "$QV_ROOT/$dir" --output-on-failure -j "$QV_JOBS" "$@"
}
