#!/usr/bin/env bash
# The main job: build, report what this machine can run, generate a
# random-weight 0.6B 4-bit model in the real checkpoint layout (with the real
# Qwen3 tokenizer), and transcribe real speech recordings with it.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j"$JOBS"
BIN=build/release/brintle-speech-mlx

echo "== probe"
"$BIN" probe
echo "== devices"
"$BIN" devices

MODEL=models/qwen3-asr-0.6b-4bit
if [ ! -f "$MODEL/vocab.json" ]; then
  echo "== generating $MODEL"
  /usr/bin/python3 tools/make_test_model.py "$MODEL" --size small --bits 4 --seed 1 \
    --tokenizer-dir .deps/qwen3-tokenizer
fi

mkdir -p models/speech
espeak-ng -v en-us -s 150 -w models/speech/espeak.wav \
  "And so, my fellow citizens, ask what you can do for your speech recognizer."
CLIPS=(/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
       models/speech/espeak.wav)

echo "== transcribe (random weights: the texts are arbitrary, the pipeline is real)"
"$BIN" transcribe --model-dir "$MODEL" --locale en-US --max-tokens 48 "${CLIPS[@]}"

echo "== dictation end to end under Xvfb (brintle-dictate with both recognisers)"
if [ -x build/release/brintle-speech ]; then
  bash scripts/dictate_demo.sh
else
  echo "(brintle-speech is not built: skipped)"
fi
