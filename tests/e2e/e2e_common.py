"""Shared pieces of the end-to-end tests and benchmarks: the generated models
in the build tree, real speech recordings, PCM lines for serve."""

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


def model_dir(seed=11, size="small", bits=4):
    """A random-weight model under the build tree (0.6B or 1.7B, 4, 5 or 8
    bits), generated once and reused by every later test and run (the 0.6B
    4-bit one takes about 5 s and 680 MB, the 1.7B 8-bit one about 2.5 GB).
    Generation is serialised by a lock file, done beside the target and
    renamed into place, so concurrent tests never see a half-written
    directory nor generate the same model twice."""
    import fcntl
    binary = os.environ["BRINTLE_BINARY_DIR"]
    tok = os.environ.get("BRINTLE_TOKENIZER_DIR", os.path.join(SRC, ".deps", "qwen3-tokenizer"))
    name = "qwen3-asr-%s-%dbit-seed%d" % ("0.6b" if size == "small" else "1.7b", bits, seed)
    target = os.path.join(binary, "models", name)

    def ready():
        return os.path.isfile(os.path.join(target, "vocab.json")) and os.path.isfile(
            os.path.join(target, "brintle_test_config.json"))

    if ready():
        return target
    if not os.path.isfile(os.path.join(tok, "vocab.json")):
        raise SystemExit("tokenizer files missing at " + tok)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ready():
            return target
        scratch = "%s.tmp-%d" % (target, os.getpid())
        subprocess.run(["/usr/bin/python3", os.path.join(SRC, "tools", "make_test_model.py"), scratch,
                        "--size", size, "--bits", str(bits), "--seed", str(seed), "--tokenizer-dir", tok],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", target])  # a half-written one left by a killed run
        os.rename(scratch, target)
    assert ready()
    return target
