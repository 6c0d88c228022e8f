# TSan lane over the same tests.
source "$(dirname "$0")/lib.sh"
echo "== tsan lane"
qv_build build-tsan -DQV_SANITIZE=thread -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 qv_ctest build-tsan
