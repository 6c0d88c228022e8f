# Fuzz lane: the decoder's libFuzzer target, built with clang in
# build-fuzz/, run for about a minute from a seed corpus of synthesized
# streams.
source "$(dirname "$0")/lib.sh"
echo "== fuzz lane"
dir="$QV_ROOT/build-fuzz"
cmake -S "$QV_ROOT" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$QV_JOBS" --target decode_fuzz decode_fuzz_corpus
rm -rf "$dir/corpus" "$dir/findings"
mkdir -p "$dir/corpus" "$dir/findings"
"$dir/decode_fuzz_corpus" "$dir/corpus"
# New inputs go to findings/ so the seeds stay as generated.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/decode_fuzz" -max_total_time="${QV_FUZZ_SECONDS:-60}" -max_len=1300000 -rss_limit_mb=2048 \
  -timeout=20 -print_final_stats=1 -artifact_prefix="$dir/findings/" "$dir/findings" "$dir/corpus" 2>&1 |
  grep -E "^#[0-9]+ +(INITED|DONE)|ERROR|SUMMARY|stat::number_of_executed_units|Done" || true
# libFuzzer leaves crash-*, leak-* or timeout-* files behind on a finding.
if compgen -G "$dir/findings/crash-*" >/dev/null || compgen -G "$dir/findings/leak-*" >/dev/null ||
  compgen -G "$dir/findings/timeout-*" >/dev/null; then
  echo "fuzz lane: findings in $dir/findings" >&2
  exit 1
fi
