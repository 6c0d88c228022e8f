#!/usr/bin/env bash
# The main job: installs what is missing, builds the demo and runs the whole
# viewer on the simulated board (see README, "The main job").
#
#   QV_DEMO_SECONDS=n   run n seconds, then stop the viewer with SIGINT
#                       (default 20; 0 = until you quit with Esc Esc or Ctrl+C)
# Options are passed to the viewer (e.g. ./tools/demo.sh -rgb24).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lanes/lib.sh
qv_need_packages "${QV_BASE_PACKAGES[@]}"

seconds="${QV_DEMO_SECONDS:-20}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "QV_DEMO_SECONDS=\"$seconds\": expected a whole number of seconds (0 = until you quit)" >&2
  exit 2
fi

# Configure once, as the main lane does, so ./tools/test.sh can follow in
# the same folder; an existing build folder keeps its own configuration.
# Only quillon_demo is built here.
qv_configure_demo build
cmake --build build --target quillon_demo -j "$QV_JOBS" | tail -n 1

# The demo runs in build/demo: its settings file, snapshot and recordings
# stay out of the source tree.
out="$PWD/build/demo"
mkdir -p "$out"
rm -f "$out/snapshot.png" "$out/sound_hdmi.wav" "$out/sound_local.wav"

# Picture: a window when an X display is reachable, otherwise offscreen.
# Either way the 120th frame (about four seconds of live picture at the
# default 30 drawn frames per second) is saved.
if [[ -z "${QUILLON_DISPLAY:-}" && -z "${DISPLAY:-}" ]]; then
  export QUILLON_DISPLAY=offscreen:1280x720
fi
export QUILLON_SNAPSHOT="${QUILLON_SNAPSHOT:-$out/snapshot.png}"
export QUILLON_SNAPSHOT_FRAME="${QUILLON_SNAPSHOT_FRAME:-120}"

# Sound: without a sound card, record what the viewer plays.
recording=0
if ! grep -qs '^ *[0-9]' /proc/asound/cards; then
  if [[ -z "${QUILLON_AUDIO_HDMI:-}" && -z "${QUILLON_AUDIO_LOCAL:-}" ]]; then
    export QUILLON_AUDIO_HDMI="tee:null,'$out/sound_hdmi.wav',wav"
    export QUILLON_AUDIO_LOCAL="tee:null,'$out/sound_local.wav',wav"
    recording=1
  fi
fi

if [[ "$seconds" == 0 ]]; then
  echo "== quillon_demo: Esc Esc (or Ctrl+C) quits"
else
  echo "== quillon_demo for $seconds s: Esc Esc (or Ctrl+C) quits earlier"
fi
status=0
(
  cd "$out"
  if [[ "$seconds" == 0 ]]; then
    exec "$QV_ROOT/build/quillon_demo" "$@"
  else
    # --foreground: the viewer stays in the terminal's foreground and reads
    # its keys; after the time it gets SIGINT, as from Ctrl+C.
    exec timeout --foreground -s INT -k 10 "$seconds" "$QV_ROOT/build/quillon_demo" "$@"
  fi
) || status=$?
# 124: the time was up and the SIGINT ended the viewer; 1: an ordinary end.
if [[ $status -eq 124 || $status -eq 1 ]]; then status=0; fi

echo "== results"
if [[ -f "$QUILLON_SNAPSHOT" ]]; then
  echo "picture: $QUILLON_SNAPSHOT (frame $QUILLON_SNAPSHOT_FRAME)"
else
  echo "picture: no snapshot (the run ended before frame $QUILLON_SNAPSHOT_FRAME)"
fi
if ((recording)); then
  for wav in "$out/sound_hdmi.wav" "$out/sound_local.wav"; do
    [[ -s "$wav" ]] || continue
    printf 'sound: %s ' "$wav"
    python3 tools/quillon_demo/wav_tones.py "$wav" || echo
  done
fi
exit "$status"
