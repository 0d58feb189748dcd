#!/usr/bin/python3
"""Writes a Qwen3-ASR model directory with random weights for tests and benchmarks.

The directory has the checkpoint layout the loader reads: encoder tensors under
"audio_tower." in bfloat16 (convolution weights [out, 3, 3, in]) and the
quantized decoder under "model." (uint32 packed words, bfloat16 scales and
biases, groups of 64), split over one or more safetensors files, plus the
tokenizer files copied from a tokenizer directory.

Values are random but of a sensible scale, so activations stay finite and
varied through every layer: dense weights ~ N(0, 1/sqrt(fan_in)), norm weights
close to 1, small biases. Quantized matrices are drawn directly in packed form:
uniformly random codes (random words are a uniform bit stream, whatever the
width) with per-group scales and biases that give each group a zero-centred
uniform distribution of standard deviation 1/sqrt(fan_in).

Like a published checkpoint, the directory has a "config.json" whose
"quantization" member gives the bit width and group size (left out with
--no-config, so the loader must tell them from the packed tensor widths).
Besides the checkpoint the directory gets "brintle_test_config.json" with the
two architecture records the tensors were made for, so tests and tools can
build a network of a reduced configuration. The model loader never reads it.

Usage: make_test_model.py OUT_DIR [--size small|large] [--bits 4|5|8]
       [--seed N] [--shards N] [--tokenizer-dir DIR] [--no-config] [--layers N]
       [--encoder-layers N] [--decoder-layers N] [--d-model N] [--encoder-heads N]
       [--encoder-ffn N] [--conv-channels N] [--hidden N] [--intermediate N]
       [--heads N] [--kv-heads N] [--head-dim N] [--vocab N]
"""

import argparse
import json
import os
import shutil
import struct
import sys

import numpy as np

GROUP = 64


def presets(size, bits):
    audio = dict(dModel=896, encoderAttentionHeads=14, encoderFFNDim=3584, encoderLayers=18,
                 numMelBins=128, maxSourcePositions=1500, outputDim=1024,
                 downsampleHiddenSize=480, convChunksize=500, nWindow=50, nWindowInfer=800,
                 layerNormEps=1e-5, convOutInputDim=7680)
    text = dict(vocabSize=151936, hiddenSize=1024, numLayers=28, numHeads=16, numKVHeads=8,
                headDim=128, intermediateSize=3072, maxPositionEmbeddings=65536,
                rmsNormEps=1e-6, ropeTheta=1000000.0, tieWordEmbeddings=True, groupSize=GROUP,
                bits=bits if bits in (5, 8) else 4)
    if size == "large":
        audio.update(dModel=1024, encoderAttentionHeads=16, encoderFFNDim=4096, encoderLayers=24,
                     outputDim=2048)
        text.update(hiddenSize=2048, intermediateSize=6144)
    return audio, text


def to_bf16(a):
    """float32 array -> uint16 bfloat16 bits, round to nearest even."""
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)
    r = (u + np.uint32(0x7FFF) + ((u >> np.uint32(16)) & np.uint32(1))) >> np.uint32(16)
    return r.astype(np.uint16)


def pack_codes(q, bits):
    """Integer codes [N, K] -> uint32 words [N, K*bits/32]: a little-endian bit
    stream per row, lowest bits first (used by tests of the layout)."""
    q = np.asarray(q, dtype=np.uint64)
    n, k = q.shape
    words = k * bits // 32
    out = np.zeros((n, words), dtype=np.uint64)
    for j in range(k):
        bit = j * bits
        w, s = divmod(bit, 32)
        out[:, w] |= (q[:, j] << np.uint64(s)) & np.uint64(0xFFFFFFFF)
        if s + bits > 32:
            out[:, w + 1] |= q[:, j] >> np.uint64(32 - s)
    return out.astype(np.uint32)


class Writer:
    """Collects tensors as (dtype name, shape, bytes) and writes them in shards."""

    def __init__(self):
        self.tensors = []  # (key, dtype, shape, ndarray)

    def add(self, key, dtype, arr):
        self.tensors.append((key, dtype, list(arr.shape), np.ascontiguousarray(arr)))

    def write(self, out_dir, shards):
        shards = max(1, min(shards, len(self.tensors)))
        # Spread the tensors over the shards in key order with about equal bytes.
        total = sum(t[3].nbytes for t in self.tensors)
        groups = [[] for _ in range(shards)]
        acc = 0
        for t in self.tensors:
            idx = min(shards - 1, int(acc * shards / max(total, 1)))
            groups[idx].append(t)
            acc += t[3].nbytes
        for i, g in enumerate(groups):
            name = "model-%05d-of-%05d.safetensors" % (i + 1, shards)
            write_safetensors(os.path.join(out_dir, name), g)


def write_safetensors(path, tensors):
    header = {}
    offset = 0
    for key, dtype, shape, arr in tensors:
        header[key] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + arr.nbytes]}
        offset += arr.nbytes
    hb = json.dumps(header, separators=(",", ":")).encode()
    hb += b" " * ((8 - len(hb) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(hb)))
        f.write(hb)
        for _, _, _, arr in tensors:
            f.write(memoryview(arr).cast("B"))


class Generator:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)

    def normal(self, shape, std):
        a = self.rng.standard_normal(size=shape, dtype=np.float32)
        a *= np.float32(std)
        return a

    def dense(self, shape, fan_in):
        return to_bf16(self.normal(shape, 1.0 / np.sqrt(fan_in)))

    def bias(self, n, std=0.02):
        return to_bf16(self.normal((n,), std))

    def norm_weight(self, n, centre=1.0):
        return to_bf16(centre + self.normal((n,), 0.05 * centre))

    def quantized(self, rows, cols, bits, std):
        """Packed words, scales, biases of a [rows, cols] matrix whose values per
        group are uniform with standard deviation about `std`."""
        words = self.rng.integers(0, 2**32, size=(rows, cols * bits // 32), dtype=np.uint32)
        levels = float(2**bits - 1)
        width = std * np.sqrt(12.0)
        scales = (width / levels) * (1.0 + self.normal((rows, cols // GROUP), 0.1))
        biases = -0.5 * levels * scales + self.normal((rows, cols // GROUP), 0.02 * std)
        return words, to_bf16(scales), to_bf16(biases)


def build(args):
    audio, text = presets(args.size, args.bits)
    if args.layers is not None:
        audio["encoderLayers"] = args.layers
        text["numLayers"] = args.layers
    overrides = [("encoder_layers", audio, "encoderLayers"), ("d_model", audio, "dModel"),
                 ("encoder_heads", audio, "encoderAttentionHeads"), ("encoder_ffn", audio, "encoderFFNDim"),
                 ("conv_channels", audio, "downsampleHiddenSize"), ("decoder_layers", text, "numLayers"),
                 ("hidden", text, "hiddenSize"), ("intermediate", text, "intermediateSize"),
                 ("heads", text, "numHeads"), ("kv_heads", text, "numKVHeads"),
                 ("head_dim", text, "headDim"), ("vocab", text, "vocabSize")]
    for opt, rec, field in overrides:
        v = getattr(args, opt)
        if v is not None:
            rec[field] = v
    audio["outputDim"] = text["hiddenSize"]
    audio["convOutInputDim"] = audio["downsampleHiddenSize"] * (audio["numMelBins"] // 8)
    for name, v in (("hidden", text["hiddenSize"]), ("intermediate", text["intermediateSize"]),
                    ("heads*head_dim", text["numHeads"] * text["headDim"])):
        if v % GROUP:
            sys.exit("make_test_model: %s (%d) must be a multiple of %d" % (name, v, GROUP))
    if text["numHeads"] % text["numKVHeads"] or audio["dModel"] % audio["encoderAttentionHeads"]:
        sys.exit("make_test_model: heads must divide evenly")
    return audio, text


def generate(args):
    audio, text = build(args)
    g = Generator(args.seed)
    w = Writer()

    # Audio encoder, bfloat16.
    D, F, C, O = audio["dModel"], audio["encoderFFNDim"], audio["downsampleHiddenSize"], audio["outputDim"]
    a = "audio_tower."
    w.add(a + "conv2d1.weight", "BF16", g.dense((C, 3, 3, 1), 9))
    w.add(a + "conv2d1.bias", "BF16", g.bias(C))
    for name in ("conv2d2", "conv2d3"):
        w.add(a + name + ".weight", "BF16", g.dense((C, 3, 3, C), 9 * C))
        w.add(a + name + ".bias", "BF16", g.bias(C))
    w.add(a + "conv_out.weight", "BF16", g.dense((D, audio["convOutInputDim"]), audio["convOutInputDim"]))
    w.add(a + "ln_post.weight", "BF16", g.norm_weight(D))
    w.add(a + "ln_post.bias", "BF16", g.bias(D))
    w.add(a + "proj1.weight", "BF16", g.dense((D, D), D))
    w.add(a + "proj1.bias", "BF16", g.bias(D))
    w.add(a + "proj2.weight", "BF16", g.dense((O, D), D))
    w.add(a + "proj2.bias", "BF16", g.bias(O))
    for i in range(audio["encoderLayers"]):
        p = a + "layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w.add(p + "self_attn." + proj + ".weight", "BF16", g.dense((D, D), D))
            w.add(p + "self_attn." + proj + ".bias", "BF16", g.bias(D))
        for norm in ("self_attn_layer_norm", "final_layer_norm"):
            w.add(p + norm + ".weight", "BF16", g.norm_weight(D))
            w.add(p + norm + ".bias", "BF16", g.bias(D))
        w.add(p + "fc1.weight", "BF16", g.dense((F, D), D))
        w.add(p + "fc1.bias", "BF16", g.bias(F))
        w.add(p + "fc2.weight", "BF16", g.dense((D, F), F))
        w.add(p + "fc2.bias", "BF16", g.bias(D))

    # Quantized text decoder.
    bits = text["bits"]
    H, I = text["hiddenSize"], text["intermediateSize"]
    Q, K = text["numHeads"] * text["headDim"], text["numKVHeads"] * text["headDim"]

    def qmat(key, rows, cols, std):
        words, scales, biases = g.quantized(rows, cols, bits, std)
        w.add(key + ".weight", "U32", words)
        w.add(key + ".scales", "BF16", scales)
        w.add(key + ".biases", "BF16", biases)

    m = "model."
    # Embedding rows of std 0.1: normalised hidden states give logits of std ~3.
    qmat(m + "embed_tokens", text["vocabSize"], H, 0.1)
    w.add(m + "norm.weight", "BF16", g.norm_weight(H))
    for i in range(text["numLayers"]):
        p = m + "layers.%d." % i
        qmat(p + "self_attn.q_proj", Q, H, 1 / np.sqrt(H))
        qmat(p + "self_attn.k_proj", K, H, 1 / np.sqrt(H))
        qmat(p + "self_attn.v_proj", K, H, 1 / np.sqrt(H))
        qmat(p + "self_attn.o_proj", H, Q, 1 / np.sqrt(Q))
        # Larger query/key norm weights give attention that is peaked rather
        # than a near-uniform average, so outputs vary from position to position.
        w.add(p + "self_attn.q_norm.weight", "BF16", g.norm_weight(text["headDim"], 2.0))
        w.add(p + "self_attn.k_norm.weight", "BF16", g.norm_weight(text["headDim"], 2.0))
        w.add(p + "input_layernorm.weight", "BF16", g.norm_weight(H))
        w.add(p + "post_attention_layernorm.weight", "BF16", g.norm_weight(H))
        qmat(p + "mlp.gate_proj", I, H, 1 / np.sqrt(H))
        qmat(p + "mlp.up_proj", I, H, 1 / np.sqrt(H))
        qmat(p + "mlp.down_proj", H, I, 1 / np.sqrt(I))

    os.makedirs(args.out_dir, exist_ok=True)
    for f in os.listdir(args.out_dir):
        if f.endswith(".safetensors"):
            os.remove(os.path.join(args.out_dir, f))
    w.write(args.out_dir, args.shards)
    config_path = os.path.join(args.out_dir, "config.json")
    if args.no_config:
        if os.path.exists(config_path):
            os.remove(config_path)
    else:
        with open(config_path, "w") as f:
            json.dump({"model_type": "qwen3_asr", "quantization": {"group_size": GROUP, "bits": bits}}, f, indent=1)
    with open(os.path.join(args.out_dir, "brintle_test_config.json"), "w") as f:
        json.dump({"audio": audio, "text": text, "seed": args.seed, "size": args.size}, f, indent=1)
    tok = args.tokenizer_dir
    if tok and os.path.isdir(tok):
        for name in ("vocab.json", "merges.txt", "tokenizer_config.json"):
            src = os.path.join(tok, name)
            if os.path.isfile(src):
                shutil.copyfile(src, os.path.join(args.out_dir, name))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out_dir")
    ap.add_argument("--size", choices=("small", "large"), default="small")
    ap.add_argument("--bits", type=int, default=4)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--shards", type=int, default=1)
    default_tok = os.path.join(os.environ.get("BRINTLE_SOURCE_DIR",
                                              os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")),
                               ".deps", "qwen3-tokenizer")
    ap.add_argument("--tokenizer-dir", default=default_tok)
    ap.add_argument("--no-config", action="store_true", help="write no config.json")
    ap.add_argument("--layers", type=int, help="encoder and decoder layers")
    for opt in ("encoder-layers", "d-model", "encoder-heads", "encoder-ffn", "conv-channels",
                "decoder-layers", "hidden", "intermediate", "heads", "kv-heads", "head-dim", "vocab"):
        ap.add_argument("--" + opt, type=int)
    args = ap.parse_args(argv)
    generate(args)


if __name__ == "__main__":
    main()
