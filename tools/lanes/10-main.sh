# Main lane: the normal build in build/, every test.
source "$(dirname "$0")/lib.sh"
echo "== main lane"
qv_build build
qv_ctest build
