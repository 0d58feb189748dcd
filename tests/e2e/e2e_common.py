"""Shared pieces of the end-to-end tests and benchmarks: the generated 0.6B
4-bit model in the build tree, real speech recordings, PCM lines for serve."""

import base64
import os
import subprocess
import wave

import numpy as np

SPEECH_DIR = "/usr/share/pocketsphinx/test/data/librivox"
SRC = os.environ.get("BRINTLE_SOURCE_DIR",
                     os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
MODEL_ID = "morvick/Qwen3-ASR-0.6B-MLX-4bit"


def read_wav(name):
    with wave.open(os.path.join(SPEECH_DIR, name)) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2, name
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def speech_pcm(seconds):
    """Real speech (16 kHz 16-bit), clips joined in a fixed order, cut to `seconds`."""
    names = ["sense_and_sensibility_01_austen_64kb-0870.wav", "sense_and_sensibility_01_austen_64kb-0890.wav",
             "sense_and_sensibility_01_austen_64kb-0880.wav", "sense_and_sensibility_01_austen_64kb-0930.wav"]
    pcm = np.concatenate([read_wav(n) for n in names])
    n = int(round(seconds * 16000))
    assert pcm.size >= n, "not enough speech for %.2f s" % seconds
    return pcm[:n].copy()


def short_speech_pcm():
    """One clip of 6.05 s (below the encoder's 8 s leading block)."""
    return read_wav("sense_and_sensibility_01_austen_64kb-0920.wav").copy()


def to_float(pcm):
    return pcm.astype(np.float32) / 32768.0


def pcm_base64(pcm):
    return base64.b64encode(np.asarray(pcm, dtype="<i2").tobytes()).decode("ascii")


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(pcm, dtype="<i2").tobytes())


def model_dir(seed=11):
    """The random-weight 0.6B 4-bit model under the build tree, generated once
    (about 5 s, 680 MB); generated beside the target and renamed into place so
    concurrent tests never see a half-written directory."""
    binary = os.environ["BRINTLE_BINARY_DIR"]
    tok = os.environ.get("BRINTLE_TOKENIZER_DIR", os.path.join(SRC, ".deps", "qwen3-tokenizer"))
    target = os.path.join(binary, "models", "qwen3-asr-0.6b-4bit-seed%d" % seed)
    if os.path.isfile(os.path.join(target, "vocab.json")) and os.path.isfile(
            os.path.join(target, "brintle_test_config.json")):
        return target
    if not os.path.isfile(os.path.join(tok, "vocab.json")):
        raise SystemExit("tokenizer files missing at " + tok)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    scratch = "%s.tmp-%d" % (target, os.getpid())
    subprocess.run(["/usr/bin/python3", os.path.join(SRC, "tools", "make_test_model.py"), scratch,
                    "--size", "small", "--bits", "4", "--seed", str(seed), "--tokenizer-dir", tok],
                   check=True, stdout=subprocess.DEVNULL)
    try:
        os.rename(scratch, target)
    except OSError:
        subprocess.run(["rm", "-rf", scratch])  # another run generated it first
    assert os.path.isfile(os.path.join(target, "vocab.json"))
    return target
