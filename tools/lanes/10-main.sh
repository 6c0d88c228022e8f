# Main lane: the normal build in build/, every test.
source "$(dirname "$0")/lib.sh"
echo "== main lane"
# The one-way layers (tools/check_layers.py): before the build, so a wrong
# include fails at once; ctest then checks the built viewer for test support.
python3 "$QV_ROOT/tools/check_layers.py"
qv_configure_main build
cmake --build "$QV_ROOT/build" -j "$QV_JOBS"
qv_ctest build
# Speed targets beside the figures of one run (reported, never failed on:
# the machine is shared and noisy).
python3 "$QV_ROOT/tools/bench_report.py" "$QV_ROOT/build/quillon_bench"
