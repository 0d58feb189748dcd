#!/usr/bin/python3
"""Compares the C++ Qwen3-ASR network with the torch reference (qwen3asr_ref.py).

  compare_qwen3asr.py reduced --work DIR
      Several reduced configurations (4, 5 and 8 bits, different widths and
      head groupings, several shards): encoder outputs for one chunk, a partial
      chunk, several chunks, several attention windows, T < 800, T = 800,
      T > 800 with leading-block cache misses and hits (identities checked);
      decoder hidden states and last-position logits in every call form
      (pairs, pairs with a prefix, preloaded caches, growing caches) and a
      greedy continuation.
  compare_qwen3asr.py full --work DIR
      The 0.6B preset (4 bits) with random weights: 13.5 s of real speech
      through the C++ log-mel features and the encoder, the decoder's logits
      after the recognizer's prompt, and 16 greedy tokens, which must match.

  compare_qwen3asr.py dump --work DIR
      tools/qwen3asr_dump on a reduced model with the real tokenizer files and a
      speech file: its encoder output and its last-position logits for the
      prompt it reports (prompt.npy) against the reference.

Environment: QWEN3ASR_REF_DRIVER (the C++ driver), QWEN3ASR_DUMP (the dump
tool), BRINTLE_SOURCE_DIR, BRINTLE_TOKENIZER_DIR.
Judged by qwen3asr_ref.judge / judge_tokens: relative error (max |a - b| /
max |b|) against the high-precision network (float64; float32 in the 0.6B
preset) at most 1e-3, or, for the decoder tensors of code widths whose
products run with int8 activations (qwen3asr_ref.relaxed), at most the
bfloat16 network's own error; greedy tokens equal to the high-precision
choice (there, also allowed where the bfloat16 network's choice also differs
or the top-2 gap is a near-tie). Each tensor's two errors are printed, and a table of them
at the end.
"""

import argparse
import os
import shutil
import subprocess
import sys
import wave

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen3asr_ref as R  # noqa: E402

SRC = os.environ.get("BRINTLE_SOURCE_DIR",
                     os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
DRIVER = os.environ.get("QWEN3ASR_REF_DRIVER")
GENERATOR = os.path.join(SRC, "tools", "make_test_model.py")
SPEECH_DIR = "/usr/share/pocketsphinx/test/data/librivox"


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        raise SystemExit("command failed (%d): %s" % (r.returncode, " ".join(cmd)))
    return r.stdout


def make_model(path, *opts):
    run(["/usr/bin/python3", GENERATOR, path, "--tokenizer-dir", ""] + list(opts))


def ids_arg(ids):
    return ",".join(str(i) for i in ids)


def encode_cpp(model, out, mode, mels):
    os.makedirs(out, exist_ok=True)
    paths = []
    for i, m in enumerate(mels):
        p = os.path.join(out, "mel_%d.npy" % i)
        np.save(p, np.ascontiguousarray(m, dtype=np.float32))
        paths.append(p)
    run([DRIVER, "encode", model, out, mode] + paths)
    outs = [np.load(os.path.join(out, "enc_%d.npy" % i)) for i in range(len(mels))]
    with open(os.path.join(out, "ids.txt")) as f:
        ids = [line.strip() for line in f]
    return outs, ids


def decode_cpp(model, out, prefix, audio, suffix, steps):
    os.makedirs(out, exist_ok=True)
    ap = os.path.join(out, "audio.npy")
    np.save(ap, np.ascontiguousarray(audio, dtype=np.float32))
    run([DRIVER, "decode", model, out, ids_arg(prefix), ap, ids_arg(suffix), str(steps)])
    return {n: np.load(os.path.join(out, n + ".npy")) for n in
            ("hidden", "logits_pair", "logits_pair_cached", "logits_preload", "logits_cache",
             "tokens", "step_logits")}


def check_decoder(name, dec, dec_bf, got, prefix, audio, suffix, relaxed):
    """Reference forward over the prompt followed by the C++ tokens (teacher
    forcing), in high precision (dec) and in bfloat16 (dec_bf), judged by
    qwen3asr_ref.judge; every C++ token must be the high-precision greedy
    choice except where judge_tokens allows it."""
    toks = [int(t) for t in got["tokens"]]
    hids = []
    for d in (dec, dec_bf):
        dt = d.dtype
        emb = torch.cat([d.embed(prefix), torch.as_tensor(audio, dtype=dt), d.embed(suffix),
                         d.embed(toks[:-1]) if len(toks) > 1 else torch.zeros((0, audio.shape[1]), dtype=dt)])
        hids.append(d.forward(emb))
    hid, hid_bf = hids
    P = len(prefix) + audio.shape[0] + len(suffix)
    R.judge(name + " decoder hidden", got["hidden"], hid[:P].numpy(), hid_bf[:P].numpy(), relaxed)
    last = dec.logits(hid[P - 1]).numpy()
    last_bf = dec_bf.logits(hid_bf[P - 1]).numpy()
    for form in ("pair", "pair_cached", "preload", "cache"):
        R.judge(name + " logits (%s)" % form, got["logits_" + form], last, last_bf, relaxed)
    ref_steps = torch.stack([dec.logits(hid[P - 1 + i]) for i in range(len(toks))]).numpy()
    bf_steps = dec_bf.logits(hid_bf[P - 1:P - 1 + len(toks)]).numpy()
    R.judge(name + " greedy step logits", got["step_logits"], ref_steps, bf_steps, relaxed)
    want = [int(t) for t in ref_steps.argmax(axis=1)]
    fails, summary = R.judge_tokens(name + " greedy tokens", toks, ref_steps, bf_steps.argmax(axis=1), relaxed)
    print("%s greedy tokens %s\n  high precision %s\n  %s" % (name, toks, want, summary))
    R.FAILURES.extend(fails)
    if len(set(toks)) < 3:
        raise AssertionError("%s: degenerate greedy sequence %s (test model too flat)" % (name, toks))


class CacheEmulator:
    """The leading-block rule: reuse while the first block stays within 0.02."""

    def __init__(self, enc):
        self.enc, self.mel, self.hidden, self.seq = enc, None, None, 0

    def encode(self, mel):
        L = self.enc.cfg["nWindowInfer"]
        T_ = mel.shape[1]
        if T_ < L:
            return self.enc.encode_contiguous(mel), "none"
        lead = mel[:, :L]
        if self.mel is not None and np.abs(lead - self.mel).max() < 0.02:
            head = self.hidden
        else:
            head = self.enc.encode_contiguous(lead)
            self.seq += 1
            self.mel, self.hidden = lead.copy(), head
        rest = [head] if T_ == L else [head, self.enc.encode_contiguous(mel[:, L:])]
        return torch.cat(rest), str(self.seq)


def reduced(work):
    configs = [
        ("b4", ["--bits", "4", "--shards", "3", "--layers", "2", "--d-model", "128", "--encoder-heads", "2",
                "--encoder-ffn", "256", "--conv-channels", "32", "--hidden", "128", "--intermediate", "256",
                "--heads", "4", "--kv-heads", "2", "--head-dim", "64", "--vocab", "1000", "--seed", "1"]),
        ("b5", ["--bits", "5", "--layers", "3", "--d-model", "192", "--encoder-heads", "3",
                "--encoder-ffn", "384", "--conv-channels", "16", "--hidden", "192", "--intermediate", "384",
                "--heads", "6", "--kv-heads", "2", "--head-dim", "32", "--vocab", "777", "--seed", "2"]),
        ("b8", ["--bits", "8", "--shards", "2", "--encoder-layers", "1", "--decoder-layers", "2",
                "--d-model", "64", "--encoder-heads", "1", "--encoder-ffn", "128", "--conv-channels", "8",
                "--hidden", "256", "--intermediate", "512", "--heads", "4", "--kv-heads", "4",
                "--head-dim", "64", "--vocab", "512", "--seed", "3"]),
    ]
    rng = np.random.default_rng(7)
    for name, opts in configs:
        model = os.path.join(work, name)
        make_model(model, *opts)
        weights = R.read_model_dir(model)
        acfg, tcfg = R.load_test_config(model)
        enc = R.Encoder(weights, acfg)
        enc_bf = R.Encoder(weights, acfg, bf16=True)
        mel = lambda t: rng.uniform(-1.0, 1.0, (128, t)).astype(np.float32)

        # Contiguous spans: one frame, a partial chunk, one chunk, a partial last
        # chunk, several chunks, several attention windows.
        spans = [mel(t) for t in (1, 50, 100, 150, 730, 1800)]
        outs, _ = encode_cpp(model, os.path.join(work, name + "-contig"), "contiguous", spans)
        for m, got in zip(spans, outs):
            want = enc.encode_contiguous(m).numpy()
            assert want.shape[0] == R.output_length(m.shape[1], acfg)
            R.judge("%s contiguous T=%d" % (name, m.shape[1]), got, want, enc_bf.encode_contiguous(m).numpy())

        # Through the leading-block cache.
        base = mel(1350)
        changed = base.copy()
        changed[5, 10] += 0.05
        nudged = changed.copy()
        nudged[:, :800] += 0.01
        calls = [mel(799), base[:, :800], base[:, :1000], base[:, :1000], base, changed[:, :1000], nudged,
                 mel(1900), mel(0)]
        want_ids = ["none", "1", "1", "1", "1", "2", "2", "3", "none"]
        outs, ids = encode_cpp(model, os.path.join(work, name + "-cached"), "cached", calls)
        emu, emu_bf = CacheEmulator(enc), CacheEmulator(enc_bf)
        for m, got, gid, wid in zip(calls, outs, ids, want_ids):
            want, eid = emu.encode(m)
            if not (gid == eid == wid):
                raise AssertionError("%s T=%d: identity %s, emulated %s, expected %s" % (name, m.shape[1], gid, eid, wid))
            R.judge("%s cached T=%d id=%s" % (name, m.shape[1], gid), got, want.numpy(), emu_bf.encode(m)[0].numpy())

        # Decoder over a prompt with the encoder's audio tokens.
        dec, dec_bf = R.Decoder(weights, tcfg), R.Decoder(weights, tcfg, bf16=True)
        vocab = tcfg["vocabSize"]
        prefix = [int(x) for x in rng.integers(0, vocab, 9)]
        suffix = [int(x) for x in rng.integers(0, vocab, 6)]
        audio = outs[2]  # 130 audio tokens
        got = decode_cpp(model, os.path.join(work, name + "-dec"), prefix, audio, suffix, 16)
        check_decoder(name, dec, dec_bf, got, prefix, audio, suffix, R.relaxed(tcfg["bits"]))
    R.finish()
    print("reduced configurations: all outputs match the reference")


def speech_13_5s():
    parts = []
    for f in ("sense_and_sensibility_01_austen_64kb-0870.wav", "sense_and_sensibility_01_austen_64kb-0890.wav",
              "sense_and_sensibility_01_austen_64kb-0880.wav"):
        with wave.open(os.path.join(SPEECH_DIR, f)) as w:
            assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
            parts.append(np.frombuffer(w.readframes(w.getnframes()), dtype="<i2"))
    pcm = np.concatenate(parts)[:216000]
    assert pcm.size == 216000
    return (pcm.astype(np.float32) / 32768.0)


def full(work):
    model = os.path.join(work, "small-4bit")
    make_model(model, "--size", "small", "--bits", "4", "--shards", "2", "--seed", "11")
    os.makedirs(work, exist_ok=True)
    samples_path = os.path.join(work, "speech.npy")
    np.save(samples_path, speech_13_5s())
    mel_path = os.path.join(work, "mel.npy")
    run([DRIVER, "mel", samples_path, mel_path])
    mel = np.load(mel_path)
    assert mel.shape == (128, 1350), mel.shape

    torch.set_num_threads(os.cpu_count() or 4)
    # float64 doubles the time; float32 is far inside the tolerance here: the
    # high-precision network of this test is float32.
    R.DT = torch.float32
    weights = R.read_model_dir(model)
    acfg, tcfg = R.load_test_config(model)
    outs, ids = encode_cpp(model, os.path.join(work, "enc"), "cached", [mel])
    enc = R.Encoder(weights, acfg)
    want = enc.encode(mel).numpy()
    del enc
    want_bf = R.Encoder(weights, acfg, bf16=True).encode(mel).numpy()
    R.judge("0.6B encoder 13.5 s speech", outs[0], want, want_bf)
    assert ids == ["1"], ids

    dec, dec_bf = R.Decoder(weights, tcfg), R.Decoder(weights, tcfg, bf16=True)
    del weights
    prefix = [151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669]
    suffix = [151670, 151645, 198, 151644, 77091, 198]
    got = decode_cpp(model, os.path.join(work, "dec"), prefix, outs[0], suffix, 16)
    check_decoder("0.6B", dec, dec_bf, got, prefix, outs[0], suffix, R.relaxed(tcfg["bits"]))
    R.finish()
    shutil.rmtree(model, ignore_errors=True)  # 700 MB; regenerated in seconds
    print("0.6B preset: encoder, logits and greedy tokens match the reference")


def dump(work):
    tool = os.environ.get("QWEN3ASR_DUMP")
    tok = os.environ.get("BRINTLE_TOKENIZER_DIR", os.path.join(SRC, ".deps", "qwen3-tokenizer"))
    if not tool or not os.path.isfile(os.path.join(tok, "vocab.json")):
        raise SystemExit("QWEN3ASR_DUMP or the tokenizer files are missing")
    model = os.path.join(work, "model")
    run(["/usr/bin/python3", GENERATOR, model, "--tokenizer-dir", tok, "--bits", "4", "--layers", "2",
         "--d-model", "128", "--encoder-heads", "2", "--encoder-ffn", "256", "--conv-channels", "16",
         "--hidden", "128", "--intermediate", "256", "--heads", "4", "--kv-heads", "2", "--head-dim", "64",
         "--seed", "5"])
    out = os.path.join(work, "out")
    wav = os.path.join(SPEECH_DIR, "sense_and_sensibility_01_austen_64kb-0920.wav")
    run([tool, model, wav, "--out", out, "--test-config", "--language", "English", "--prefix-tokens", "9707,11"])
    weights = R.read_model_dir(model)
    acfg, tcfg = R.load_test_config(model)
    mel = np.load(os.path.join(out, "mel.npy"))
    assert mel.shape == (128, 605), mel.shape  # 6.05 s
    audio = np.load(os.path.join(out, "encoder.npy"))
    R.judge("dump encoder", audio, R.Encoder(weights, acfg).encode(mel).numpy(),
            R.Encoder(weights, acfg, bf16=True).encode(mel).numpy())
    prompt = np.load(os.path.join(out, "prompt.npy"))
    pos = np.nonzero(prompt < 0)[0]
    assert len(pos) == audio.shape[0] and np.all(np.diff(pos) == 1), "audio positions not contiguous"
    dec, dec_bf = R.Decoder(weights, tcfg), R.Decoder(weights, tcfg, bf16=True)
    a, b = pos[0], pos[-1] + 1
    pre, suf = [int(i) for i in prompt[:a]], [int(i) for i in prompt[b:]]
    # The prompt the recognizer builds: audio start right before the audio,
    # audio end right after it, and the prefix tokens at the very end.
    assert pre[-1] == 151669 and suf[0] == 151670 and suf[-2:] == [9707, 11], (pre, suf)
    want = []
    for d in (dec, dec_bf):
        emb = torch.cat([d.embed(pre), torch.as_tensor(audio, dtype=d.dtype), d.embed(suf)])
        want.append(d.logits(d.forward(emb)[-1]).numpy())
    R.judge("dump logits", np.load(os.path.join(out, "logits.npy")), want[0], want[1], R.relaxed(tcfg["bits"]))
    R.finish()
    print("dump tool: encoder output and logits match the reference")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("reduced", "full", "dump"))
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    if not DRIVER:
        raise SystemExit("QWEN3ASR_REF_DRIVER is not set")
    torch.set_num_threads(min(4, os.cpu_count() or 1))
    os.makedirs(a.work, exist_ok=True)
    {"reduced": reduced, "full": full, "dump": dump}[a.what](a.work)


if __name__ == "__main__":
    main()
