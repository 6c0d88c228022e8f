# ASan+UBSan lane over the same tests.
source "$(dirname "$0")/lib.sh"
echo "== asan+ubsan lane"
qv_build build-asan -DQV_SANITIZE=address -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 qv_ctest build-asan
