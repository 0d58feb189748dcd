#!/usr/bin/env bash
# Dictation end to end under Xvfb: brintle-dictate with the real programs, a
# private X server, a private PulseAudio server whose microphone plays a
# LibriVox recording at real-time pace, xdotool double-tapping Shift, and a
# test window with the keyboard focus that receives the typed text. Runs
# twice: with the generated Qwen3-ASR model (brintle-speech-mlx serve) and
# with the system recogniser (brintle-speech listen, PocketSphinx). Prints the
# typed texts and the time from the second double tap to the first typed
# character; the screenshots of the panel while listening are left in
# build/release/test-artifacts/dictate/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build/release
if [ ! -x "$BUILD/tests/test_dictate_e2e" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target test_dictate_e2e
fi
ctest --test-dir "$BUILD" -R '^dictate\.e2e\.' --output-on-failure -V 2>&1 |
  grep -E '^[0-9]+: (final text|typed|word overlap|second double tap|\[brintle-dictate\]|\[  )' |
  sed -E 's/^[0-9]+: //'
echo "panel screenshots: $BUILD/test-artifacts/dictate/"
