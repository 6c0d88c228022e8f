#!/usr/bin/env bash
# Runs every fuzz target (tests/fuzz/) for as long as asked and reports,
# per target, the executions per second and the coverage its corpus
# reaches. The fuzz lane runs it briefly; before a release run it for an
# hour or more:
#
#   tools/fuzz_all.sh [--seconds N] [--stream-seconds N] [--no-coverage]
#                     [--fresh] [TARGET...]
#
#   --seconds N         time per parser target (default 600)
#   --stream-seconds N  time for the stream target (default: --seconds)
#   --no-coverage       skip the coverage build and report
#   --fresh             start from the committed seeds, not the corpus grown
#                       by earlier runs
#   --corpus-dir DIR    where the grown corpus and the findings go
#                       (default build-fuzz/corpus, build-fuzz/findings)
#   TARGET              stream, settings, board_identify, input_devices,
#                       options, unpack, firmware, bit_file, recording_header
#                       (default: all)
#
# Builds build-fuzz/ (libFuzzer with ASan and UBSan) and, for the report,
# build-fuzz-cov/ (clang's source-based coverage), both with clang. Each
# target starts from its seeds (tests/fuzz/corpus/<target>/), the inputs
# that once found a fault (tests/fuzz/regressions/<target>/) and what
# earlier runs found (<corpus dir>/corpus/<target>/, where new inputs go).
# A fault leaves its input in <corpus dir>/findings/<target>/ and the run
# ends with status 1. The coverage report lists, for the stream target,
# every branch of the decoder and of the lower-screen rules that no input
# took (build-fuzz-cov/report/).
set -euo pipefail
source "$(dirname "$0")/lanes/lib.sh"
root="$QV_ROOT"
jobs="$QV_JOBS"

all_targets=(stream settings board_identify input_devices options unpack firmware bit_file recording_header)
seconds=600
stream_seconds=""
coverage=1
fresh=0
work=""
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --stream-seconds) stream_seconds="$2"; shift 2 ;;
    --no-coverage) coverage=0; shift ;;
    --fresh) fresh=1; shift ;;
    --corpus-dir) work="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz_all.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=("${all_targets[@]}")
stream_seconds="${stream_seconds:-$seconds}"
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz_all.sh: no target $t" >&2; exit 2; }
done

# Longest input per target: the stream target's programs are short by
# design; the /proc texts and images are allowed past the sizes the
# parsers read whole (4095 bytes of a /proc file, 4 KiB chunks of the
# device list).
max_len() {
  case "$1" in
    stream) echo 1024 ;;
    settings) echo 256 ;;
    options) echo 512 ;;
    board_identify|input_devices) echo 12000 ;;
    firmware) echo 9000 ;;
    *) echo 4096 ;;
  esac
}

# The functions a target fuzzes (a pattern of their linker names): its
# coverage is theirs. The files hold more (the input thread beside keyboard
# discovery, the board open beside the firmware load), reported apart.
functions_of() {
  case "$1" in
    stream) echo '.' ;;
    settings) echo 'settings_load|read_settings_file|read_file|settings_path|get_le32' ;;
    board_identify) echo '.' ;;
    input_devices) echo 'keyboard_device_path|read_device_list|FdOwner' ;;
    options) echo '.' ;;
    unpack) echo 'unpack_run_length' ;;
    firmware) echo 'fx2_load_firmware' ;;
    bit_file) echo 'walk_bit_file' ;;
    recording_header) echo '.' ;;
  esac
}

# The production sources a target fuzzes, for its coverage report.
sources_of() {
  case "$1" in
    stream) echo capture/decoder.cpp capture/extract.cpp capture/audio_extract.cpp ;;
    settings) echo app/settings_file.cpp ;;
    board_identify) echo app/board_identify.cpp ;;
    input_devices) echo controls/keyboard.cpp ;;
    options) echo app/options.cpp ;;
    unpack) echo capusb/resources.cpp ;;
    firmware) echo capusb/device_open.cpp ;;
    bit_file) echo capusb/fpga_config.cpp ;;
    recording_header) echo capture/recording_header.cpp ;;
  esac
}

configure() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null 2>&1 ||
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

need=(clang libclang-rt-14-dev time)
((coverage)) && need+=(llvm)
qv_need_packages "${need[@]}"
fuzz="$root/build-fuzz"
cov="$root/build-fuzz-cov"
work="${work:-$fuzz}"
[[ $work == /* ]] || work="$PWD/$work"
echo "== building fuzz targets in build-fuzz/"
configure "$fuzz" -DQV_FUZZ=ON -DQV_FUZZ_COVERAGE=OFF
cmake --build "$fuzz" -j "$jobs" --target "${targets[@]/%/_fuzz}" | grep -v '^\[' || true
if ((coverage)); then
  echo "== building coverage targets in build-fuzz-cov/"
  configure "$cov" -DQV_FUZZ=OFF -DQV_FUZZ_COVERAGE=ON
  cmake --build "$cov" -j "$jobs" --target "${targets[@]/%/_fuzz}" | grep -v '^\[' || true
fi

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
echo "== load average before: $(loadavg) on $(nproc) cores"

declare -A execs_per_s cpu_rate runs new_units corpus_size line_cov branch_cov found
failed=0
for t in "${targets[@]}"; do
  corpus="$work/corpus/$t"
  findings="$work/findings/$t"
  ((fresh)) && rm -rf "$corpus"
  mkdir -p "$corpus"
  rm -rf "$findings"
  mkdir -p "$findings"
  secs="$seconds"
  [[ $t == stream ]] && secs="$stream_seconds"
  timeout=5
  [[ $t == stream ]] && timeout=30
  seeds=("$root/tests/fuzz/corpus/$t")
  [[ -d $root/tests/fuzz/regressions/$t ]] && seeds+=("$root/tests/fuzz/regressions/$t")
  echo "== $t: ${secs} s"
  log="$findings/fuzz.log"
  # New inputs go to the first folder (the grown corpus); the committed
  # seeds are only read.
  # The processor time it took, beside the wall time: on a machine shared
  # with others, executions per processor second are what the target
  # reaches on a core of its own.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    /usr/bin/time -o "$findings/cpu" -f "%U %S" \
    "$fuzz/${t}_fuzz" -max_total_time="$secs" -max_len="$(max_len "$t")" -timeout="$timeout" \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1 || true
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  execs_per_s[$t]="$(stat average_exec_per_sec)"
  runs[$t]="$(stat number_of_executed_units)"
  cpu_rate[$t]="$(awk -v n="${runs[$t]:-0}" 'NF == 2 && $1 + $2 > 0 {printf "%d", n / ($1 + $2)}' "$findings/cpu" 2>/dev/null || true)"
  new_units[$t]="$(stat new_units_added)"
  corpus_size[$t]="$(find "$corpus" -type f | wc -l)"
  found[$t]=0
  for f in "$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-*; do
    [[ -e $f ]] || continue
    found[$t]=$((found[$t] + 1))
    failed=1
    echo "   finding: $f"
  done
  if [[ -z ${runs[$t]} ]]; then
    # No statistics: the target did not run to its end (it could not start,
    # or libFuzzer stopped it without leaving an input).
    found[$t]=$((found[$t] + 1))
    failed=1
    echo "   the target did not finish; its output: $log"
  fi
  if ((found[$t])); then
    grep -E "check failed|ERROR: |runtime error|SUMMARY" "$log" | head -5 | sed 's/^/   /'
  fi
  echo "   ${runs[$t]:-?} runs, ${execs_per_s[$t]:-?} execs/s (${cpu_rate[$t]:-?} per processor second)," \
    "${new_units[$t]:-0} new inputs, corpus ${corpus_size[$t]}"
done
echo "== load average after: $(loadavg)"

if ((coverage)); then
  report="$cov/report"
  mkdir -p "$report"
  for t in "${targets[@]}"; do
    profdir="$cov/profiles/$t"
    rm -rf "$profdir"
    mkdir -p "$profdir"
    seeds=("$work/corpus/$t" "$root/tests/fuzz/corpus/$t")
    [[ -d $root/tests/fuzz/regressions/$t ]] && seeds+=("$root/tests/fuzz/regressions/$t")
    # -runs=0: run every input of the folders once, then end.
    LLVM_PROFILE_FILE="$profdir/%p.profraw" "$cov/${t}_fuzz" -runs=0 -max_len="$(max_len "$t")" \
      -rss_limit_mb=2560 "${seeds[@]}" >"$profdir/run.log" 2>&1 || true
    llvm-profdata merge -sparse "$profdir"/*.profraw -o "$profdir/merged.profdata"
    read -r -a srcs <<<"$(sources_of "$t")"
    paths=("${srcs[@]/#/$root/}")
    llvm-cov report "$cov/${t}_fuzz" -instr-profile="$profdir/merged.profdata" "${paths[@]}" >"$report/$t.txt"
    llvm-cov report "$cov/${t}_fuzz" -instr-profile="$profdir/merged.profdata" -show-functions \
      "${paths[@]}" >"$report/$t-functions.txt"
    # Per function: name, regions, missed, cover, lines, missed, cover,
    # branches, missed, cover.
    read -r line_cov[$t] branch_cov[$t] < <(awk -v pattern="$(functions_of "$t")" '
      NF == 10 && $1 != "Name" && $1 != "TOTAL" && $1 ~ pattern { l += $5; lm += $6; b += $8; bm += $9 }
      END { printf "%s %s\n", l ? sprintf("%.1f%%", 100 * (l - lm) / l) : "-", b ? sprintf("%.1f%%", 100 * (b - bm) / b) : "-" }
    ' "$report/$t-functions.txt")
    if [[ $t == stream ]]; then
      # Every branch of the decoder and of the lower-screen rules, with
      # those no input took.
      llvm-cov show "$cov/stream_fuzz" -instr-profile="$profdir/merged.profdata" -show-branches=count \
        "$root/capture/decoder.cpp" "$root/capture/extract.cpp" >"$report/stream-branches.txt"
      python3 - "$report/stream-branches.txt" <<'EOF' | tee "$report/stream-unreached.txt"
import re, sys
# Functions of interest: the decoder's (all of decoder.cpp) and the
# lower-screen rules of the extraction.
wanted = ("decoder.cpp", ("lower_rule_a", "lower_rule_b"))
text = open(sys.argv[1]).read().split("\n")
current_file, func, lines = None, None, {}
taken = unreached = 0
missing = []
for line in text:
    if line.startswith("/") and line.endswith(":"):
        current_file = line.rstrip(":")
        continue
    m = re.match(r"\s*(\d+)\|\s*([\d.kMG]*)\|(.*)$", line)
    if m:
        number, source = int(m.group(1)), m.group(3)
        lines[(current_file, number)] = source
        f = re.match(r"^(?:void|bool|int|uint32_t|const StreamFormat\*|DecoderState|int32_t)\s+([a-z_0-9]+)\(", source)
        if f:
            func = f.group(1)
        continue
    b = re.match(r"\s*\|\s*Branch \((\d+):(\d+)\): \[True: ([\d.kMG]+), False: ([\d.kMG]+)\]", line)
    if b and current_file:
        in_decoder = current_file.endswith(wanted[0])
        in_rules = current_file.endswith("extract.cpp") and func in wanted[1]
        if not (in_decoder or in_rules):
            continue
        for side, count in (("true", b.group(3)), ("false", b.group(4))):
            if count == "0":
                unreached += 1
                src = lines.get((current_file, int(b.group(1))), "").strip()
                missing.append(f"{current_file.split('/')[-1]}:{b.group(1)}:{b.group(2)} ({func}) {side} never taken: {src}")
            else:
                taken += 1
print(f"decoder and lower-screen rules: {taken} of {taken + unreached} branch sides taken")
for m in missing:
    print("  " + m)
EOF
    fi
  done
fi

echo
printf '%-15s %10s %9s %10s %8s %8s %9s %9s %9s\n' target runs execs/s "per cpu-s" "new in" corpus lines branches findings
for t in "${targets[@]}"; do
  printf '%-15s %10s %9s %10s %8s %8s %9s %9s %9s\n' "$t" "${runs[$t]:-?}" "${execs_per_s[$t]:-?}" \
    "${cpu_rate[$t]:-?}" "${new_units[$t]:-0}" "${corpus_size[$t]}" "${line_cov[$t]:--}" "${branch_cov[$t]:--}" \
    "${found[$t]}"
done
echo "(execs/s: wall clock, with the load average above; per cpu-s: per second of processor time the target took)"
if ((coverage)); then
  echo "(lines, branches: of the functions each target fuzzes; per file and function in build-fuzz-cov/report/)"
fi
exit "$failed"
