#!/usr/bin/python3
"""Tokens of the loaded recognizer against the torch reference, end to end.

A generated 0.6B model (random weights, real tokenizer) is loaded with
Qwen3ASRModel::loadLocal by e2e_recognizer_driver, which runs
transcribeSegmentWithCancellation on real speech (13.5 s and a 6.05 s clip)
with forced language, no language, rollback prefix tokens and a context, in an
order that makes later calls hit the prompt and audio-block caches. The
reference (tests/reference/qwen3asr_ref.py) encodes the same log-mel features,
builds the prompt ids on its own and continues greedily (with its own
key/value handling, checked once against the plain full-sequence forward).
The recognizer's tokens must be the prefix tokens followed by the reference's
greedy tokens, cut exactly where the generator's rules cut them (end of turn,
token limit, trailing repetition loop). Near-ties are judged teacher-forced:
where the reference's top-2 logit gap is below NEAR_TIE and the recognizer
took the reference's second choice, that token is accepted and the comparison
goes on from the recognizer's tokens (the reference fed the same history), so
a rounding difference at a near-tie does not decide the whole continuation.
The bfloat16 network (the same weights, encoder and decoder in bfloat16, fed
the same history) runs beside it and the positions where its choice leaves
the reference's are counted. Where the products run with int8 activations
(qwen3asr_ref.relaxed: BRINTLE_GEMM_INT8=1, 4 and 5 bits) the recognizer's
token is also accepted at such a position: that arithmetic need be no closer
to the reference than bfloat16 is (qwen3asr_ref.judge_tokens). Every other
position must be the reference's first choice. The reference here is float32.

With --bits 5 or --bits 8 a checkpoint of that width is loaded under the
4-bit model identifier (the loader takes the width from the checkpoint) and
checked on a cache miss and a prompt hit; without, the 4-bit checkpoint goes
through every cache path and a second model exercises the repetition cut.

Environment: E2E_RECOGNIZER_DRIVER, BRINTLE_BINARY_DIR, BRINTLE_SOURCE_DIR,
BRINTLE_TOKENIZER_DIR.
"""

import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
import e2e_common as C  # noqa: E402
import qwen3asr_ref as R  # noqa: E402

EOS, PAD, ASR_TEXT = 151645, 151643, 151704
PREFIX_HEAD = [151644, 8948, 198]
PREFIX_TAIL = [151645, 198, 151644, 872, 198, 151669]
SUFFIX = [151670, 151645, 198, 151644, 77091, 198]
LANGUAGE_ENGLISH = [11528, 6364, ASR_TEXT]  # "language", " English", <asr_text>
CONTEXT = "Hello, world"
CONTEXT_IDS = [9707, 11, 1879]  # "Hello", ",", " world"
MAX_TOKENS = 24
# Top-2 logit gap below which the recognizer may take the reference's second
# choice (the products' rounding differs from the reference's by more than
# this at some positions of random-weight models). The same threshold defines
# a near-tie for qwen3asr_ref.judge_tokens.
NEAR_TIE = R.NEAR_TIE


def prompt_ids(language, context_ids, prefix_tokens):
    prefix = PREFIX_HEAD + list(context_ids) + PREFIX_TAIL
    suffix = SUFFIX + (LANGUAGE_ENGLISH if language == "English" else []) + list(prefix_tokens)
    return prefix, suffix


def trailing_loop(ids, min_period=1, max_period=12, min_repeats=4):
    """Start of a periodic tail: period 1 needs 8 repeats, longer periods
    max(minRepeats, 2)."""
    for p in range(min_period, max_period + 1):
        need = max(min_repeats, 8 if p == 1 else 2)
        length = p * need
        if len(ids) < length:
            continue
        s = len(ids) - length
        if all(ids[k] == ids[k - p] for k in range(s + p, len(ids))):
            return s
    return None


def forward_cached(dec, h, cache):
    """The reference decoder (qwen3asr_ref.Decoder, same weights and
    arithmetic) over new positions h [L, hidden] after the cached ones: keys
    and values of earlier positions come from `cache` (a list of per-layer
    (k, v) [kvHeads, positions, headDim], or None). Returns the normalised
    hidden states of the new positions and the extended cache."""
    L = h.shape[0]
    h = dec.r(h.to(dec.dtype))
    off = cache[0][0].shape[1] if cache else 0
    pos = torch.arange(off, off + L)
    mask = torch.triu(torch.full((L, off + L), -math.inf, dtype=dec.dtype), diagonal=off + 1)
    out_cache = []
    for i in range(dec.cfg["numLayers"]):
        p = "layers.%d." % i
        a, kv = dec.attention(dec.rms(h, p + "input_layernorm"), p, pos, mask, cache[i] if cache else None)
        out_cache.append(kv)
        h = dec.mlp(dec.r(h + a), p)
    return dec.rms(h, "norm"), out_cache


class ReferenceGreedy:
    """Greedy continuation of a prompt with the reference decoder, applying the
    generator's stop rules. The keys and values of the prompt's text-and-audio
    prefix are computed once per distinct prefix. The recognizer's tokens are
    fed as a hint (teacher forcing): one pass over the suffix and the hint gives
    the reference's choice at every position; single steps continue past the
    end of the hint or from the first position where the choice differs. At a
    near-tie (gap below NEAR_TIE) the hint's token is taken when it is the
    reference's second choice; such positions are listed in `accepted`.

    The bfloat16 network (dec_bf: the same weights and the same encoder in
    bfloat16, qwen3asr_ref) is fed the hint too; where its choice differs
    from the reference's, the hint's token is accepted as well where
    `relaxed` (the rule of qwen3asr_ref.judge_tokens). `bf16_differs` counts
    those positions."""

    def __init__(self, dec, dec_bf, relaxed):
        self.dec, self.dec_bf, self.relaxed = dec, dec_bf, relaxed
        self.prefixes = {}

    def prefix_cache(self, key, emb, dec=None):
        dec = dec or self.dec
        if (key, dec.bf16) not in self.prefixes:
            self.prefixes[(key, dec.bf16)] = forward_cached(dec, emb, None)[1]
        return self.prefixes[(key, dec.bf16)]

    def run(self, key, prefix_emb, suffix_emb, max_tokens, hint, prefix_emb_bf, suffix_emb_bf):
        dec = self.dec
        base = self.prefix_cache(key, prefix_emb)
        off, S = base[0][0].shape[1], suffix_emb.shape[0]
        forced = list(hint[:max_tokens])  # the last one is compared, not fed
        hint = forced[:max_tokens - 1]
        feed = torch.cat([suffix_emb, dec.embed(hint)]) if hint else suffix_emb
        hid, cache = forward_cached(dec, feed, base)
        db = self.dec_bf
        feed_bf = torch.cat([suffix_emb_bf, db.embed(hint)]) if hint else suffix_emb_bf
        hid_bf, _ = forward_cached(db, feed_bf, self.prefix_cache(key, prefix_emb_bf, db))
        bf_choice = [int(t) for t in torch.argmax(db.logits(hid_bf[S - 1:S - 1 + len(forced)]), dim=1)]
        out, margins, accepted = [], [], []
        self.bf16_differs = 0

        def choose(row, forced=None, bf=None):
            lg = dec.logits(row)
            top = torch.topk(lg, 2)
            t = int(top.indices[0])
            gap = float(top.values[0] - top.values[1])
            self.bf16_differs += bf is not None and bf != t
            if forced is not None and t != forced and (
                    (gap < NEAR_TIE and forced == int(top.indices[1])) or (self.relaxed and bf is not None and bf != t)):
                accepted.append((len(margins), "near-tie" if gap < NEAR_TIE else "bf16 %d" % bf))
                t = forced
            margins.append(gap)
            out.append(t)
            if t == EOS:
                return "end of turn"
            s = trailing_loop(out)
            if s is not None:
                del out[s:]
                return "loop cut at %d after %d tokens" % (s, len(margins))
            if len(out) >= max_tokens:
                return "token limit"
            return None

        j = 0
        while True:
            why = choose(hid[S - 1 + j], forced[j] if j < len(forced) else None,
                         bf_choice[j] if j < len(forced) else None)
            if why:
                return out, len(margins), margins, why, accepted
            if j < len(hint) and out[-1] == hint[j]:
                j += 1
                continue
            break
        # Off the hint: keep the positions of the prefix, the suffix and hint[:j].
        keep = off + S + j
        cache = [(k[:, :keep], v[:, :keep]) for k, v in cache]
        while True:
            hid, cache = forward_cached(dec, dec.embed([out[-1]]), cache)
            why = choose(hid[-1])
            if why:
                return out, len(margins), margins, why, accepted


def strip_trailing(ids):
    ids = list(ids)
    while ids and ids[-1] in (EOS, PAD):
        ids.pop()
    return ids


def check_model(driver, model, calls, audio_paths, mel_paths, work, first_job):
    """Runs `calls` through the driver on `model` and compares each with the
    reference. Returns (failures, generated token lists, stop reasons)."""
    job = {"mel": [{"audio": audio_paths[k], "out": mel_paths[k]} for k in ("long", "short")] if first_job else [],
           "encode": [CONTEXT],
           "calls": [{"audio": audio_paths[a], "maxTokens": MAX_TOKENS, "language": lang, "context": ctx,
                      "prefixTokens": pre} for a, lang, ctx, pre, _ in calls]}
    job_path = os.path.join(work, "job.json")
    with open(job_path, "w") as f:
        json.dump(job, f)
    r = subprocess.run([driver, model, C.MODEL_ID, job_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    if r.returncode != 0:
        sys.stderr.write(r.stderr)
        raise SystemExit("driver failed (%d)" % r.returncode)
    got = json.loads(r.stdout.strip().splitlines()[-1])
    assert got["encoded"] == [CONTEXT_IDS], got["encoded"]

    torch.set_num_threads(2)  # more threads only oversubscribe a machine busy with other builds
    R.DT = torch.float32
    weights = R.read_model_dir(model)
    acfg, tcfg = R.load_test_config(model)
    audio, audio_bf = {}, {}
    for bf16, dst in ((False, audio), (True, audio_bf)):
        enc = R.Encoder(weights, acfg, bf16=bf16)
        for k in sorted(set(c[0] for c in calls)):
            mel = np.load(mel_paths[k])
            dst[k] = enc.encode(mel)
            print("%s%s: mel %s, %d audio positions" % (k, " (bf16)" if bf16 else "", list(mel.shape),
                                                        dst[k].shape[0]))
        del enc
    if len(audio) == 2:
        assert audio["long"].shape[0] > 104 > audio["short"].shape[0]
    dec, dec_bf = R.Decoder(weights, tcfg), R.Decoder(weights, tcfg, bf16=True)
    del weights
    ref = ReferenceGreedy(dec, dec_bf, R.relaxed(tcfg["bits"]))

    failures = []
    prev = None
    all_generated, whys = [], []
    for i, ((a, lang, ctx, pre, event), res) in enumerate(zip(calls, got["calls"])):
        name = "call %d (%s, language %s, context %s, prefix %s)" % (i, a, lang, ctx, pre)
        prefix, suffix = prompt_ids(lang, CONTEXT_IDS if ctx else [], pre)
        prefix_emb = torch.cat([dec.embed(prefix), audio[a].to(dec.dtype)])
        tokens = res["tokens"]
        if tokens[:len(pre)] != pre:
            failures.append("%s: tokens do not start with the prefix tokens: %s" % (name, tokens))
            continue
        gen = tokens[len(pre):]
        want, produced, margins, why, accepted = ref.run(
            (a, ctx), prefix_emb, dec.embed(suffix), MAX_TOKENS, gen,
            torch.cat([dec_bf.embed(prefix), audio_bf[a]]), dec_bf.embed(suffix))
        if i == 0 and first_job:
            # The cached form against the plain full-sequence forward of the
            # reference: logits after the prompt and the first tokens.
            emb = torch.cat([prefix_emb, dec.embed(suffix), dec.embed(want[:3])])
            full = dec.forward(emb)
            P = emb.shape[0] - 3
            h, _ = forward_cached(dec, emb[P - 1:], ref.prefix_cache("check", emb[:P - 1]))
            R.check_close("cached reference vs full forward", h.numpy(), full[P - 1:].numpy(), 1e-4)
        want = strip_trailing(want)
        ties = sum(1 for m in margins if m < NEAR_TIE)
        print("%s\n  recognizer %s\n  reference  %s (%s; smallest top-2 logit gap %.4f; %d of %d positions "
              "near-ties below %g; bfloat16 network's choice differs at %d; recognizer's token accepted at %s)"
              % (name, gen, want, why, min(margins), ties, len(margins), NEAR_TIE, ref.bf16_differs, accepted))
        if gen != want:
            failures.append("%s: tokens differ\n  recognizer %s\n  reference  %s" % (name, gen, want))
        # Check points: segment start, after the features, before each
        # encoder layer, after the prompt, before each decoder layer of a
        # many-position run (the prompt prefix on a miss, then the prefill),
        # before the first token, and before each further step up to the limit.
        decoder_runs = 2 if event == "miss" else 1
        want_checks = (4 + acfg["encoderLayers"] + decoder_runs * tcfg["numLayers"]
                       + min(produced, MAX_TOKENS - 1))
        if res["cancelChecks"] != want_checks:
            failures.append("%s: %d cancellation checks, expected %d" % (name, res["cancelChecks"], want_checks))
        stats = res["stats"]
        if prev is not None:
            delta = {k: stats[k] - prev[k] for k in ("misses", "promptHits", "audioBlockHits", "slowPathDecodes")}
            expect = {"misses": int(event == "miss"), "promptHits": int(event == "prompt"),
                      "audioBlockHits": int(event == "audio"), "slowPathDecodes": 0}
            if delta != expect:
                failures.append("%s: cache counters moved %s, expected %s" % (name, delta, expect))
        elif stats["misses"] != 1 or stats["audioBlockCaptures"] != 1:
            failures.append("%s: first call should miss and capture the audio block: %s" % (name, stats))
        prev = stats
        all_generated.append(gen)
        whys.append(why)
    return failures, all_generated, whys


def main():
    sys.stdout.reconfigure(line_buffering=True)
    driver = os.environ.get("E2E_RECOGNIZER_DRIVER")
    if not driver:
        raise SystemExit("E2E_RECOGNIZER_DRIVER is not set")
    bits = 4
    if len(sys.argv) == 3 and sys.argv[1] == "--bits" and sys.argv[2] in ("5", "8"):
        bits = int(sys.argv[2])
    elif len(sys.argv) != 1:
        raise SystemExit("usage: recognizer_reference_test.py [--bits 5|8]")
    model = C.model_dir(bits=bits)
    with open(os.path.join(model, "vocab.json"), encoding="utf-8") as f:
        vocab = json.load(f)
    assert [vocab["language"], vocab["\u0120English"]] == LANGUAGE_ENGLISH[:2]
    assert [vocab["Hello"], vocab[","], vocab["\u0120world"]] == CONTEXT_IDS

    work = tempfile.mkdtemp(prefix="e2e-recognizer-", dir=os.environ.get("BRINTLE_BINARY_DIR"))
    long_path, short_path = os.path.join(work, "long.npy"), os.path.join(work, "short.npy")
    np.save(long_path, C.to_float(C.speech_pcm(13.5)))
    np.save(short_path, C.to_float(C.short_speech_pcm()))
    mel_paths = {"long": os.path.join(work, "long_mel.npy"), "short": os.path.join(work, "short_mel.npy")}
    audio_paths = {"long": long_path, "short": short_path}

    if bits != 4:
        calls = [("long", "English", None, [], "miss"), ("short", None, None, [], "prompt")]
        failures, generated, _ = check_model(driver, model, calls, audio_paths, mel_paths, work, True)
        if len(set(t for g in generated for t in g)) < 4:
            failures.append("degenerate outputs (model too flat to show anything): %s" % generated)
        subprocess.run(["rm", "-rf", work])
        if failures:
            print("\nFAILURES:\n" + "\n".join(failures))
            sys.exit(1)
        print("%d-bit checkpoint: recognizer tokens match the reference greedy continuation" % bits)
        return

    rollback = [11528, 6364, ASR_TEXT, 9707]  # a no-language pass's header plus one transcript token
    # (audio, language, context, prefix tokens, expected cache event)
    calls = [
        ("long", "English", None, [], "miss"),
        ("long", None, None, [], "audio"),          # only the suffix differs: audio-block hit
        ("long", "English", None, [9707, 11], "audio"),
        ("long", "English", None, [], "audio"),     # repeat of the first call
        ("short", "English", None, [], "prompt"),   # below the leading block: prompt hit
        ("short", None, None, rollback, "prompt"),
        ("long", None, CONTEXT, [], "miss"),        # a context changes the prefix ids
        ("short", "English", CONTEXT, [], "prompt"),
    ]
    failures, generated, whys = check_model(driver, model, calls, audio_paths, mel_paths, work, True)
    if generated[3] != generated[0]:
        failures.append("repeated call with warm caches gave %s, first call %s" % (generated[3], generated[0]))
    if len(set(t for g in generated for t in g)) < 4:
        failures.append("degenerate outputs (model too flat to show anything): %s" % generated)

    # A second generated model whose greedy output falls into a loop at once:
    # the recognizer must cut it exactly where the reference's rule does.
    print("\nmodel with seed 1 (looping output)")
    loop_calls = [("long", "English", None, [], "miss"), ("long", None, None, [9707], "audio")]
    f2, _, whys2 = check_model(driver, C.model_dir(seed=1), loop_calls, audio_paths, mel_paths, work, False)
    failures += f2
    if not any(w.startswith("loop cut") for w in whys2):
        failures.append("the seed-1 model no longer exercises the repetition-loop cut: %s" % whys2)
    subprocess.run(["rm", "-rf", work])
    if failures:
        print("\nFAILURES:\n" + "\n".join(failures))
        sys.exit(1)
    print("recognizer tokens match the reference greedy continuation in every call")


if __name__ == "__main__":
    main()
