# Fuzz lane: every fuzz target of tests/fuzz/, built with clang's libFuzzer
# under ASan and UBSan in build-fuzz/, runs for a short fixed time from its
# committed seeds and the inputs that once found a fault: the stream target
# 60 s, each parser target 15 s (QV_FUZZ_STREAM_SECONDS, QV_FUZZ_SECONDS).
# The lane reports executions per second per target and fails on any
# finding. tools/fuzz_all.sh runs the same for as long as asked, with a
# coverage report.
source "$(dirname "$0")/lib.sh"
echo "== fuzz lane"
"$QV_ROOT/tools/fuzz_all.sh" --fresh --no-coverage --corpus-dir "$QV_ROOT/build-fuzz/lane" \
  --seconds "${QV_FUZZ_SECONDS:-15}" --stream-seconds "${QV_FUZZ_STREAM_SECONDS:-60}"
