#!/usr/bin/python3
"""tools/export_dense_checkpoint.py on reduced generated models (4 and 5 bits,
one and two input shards): the exported checkpoint has exactly the tensor
names and shapes of the published unquantized layout for that architecture,
all bfloat16; encoder tensors are the generated ones bit for bit (convolution
kernels reordered to [out, in, kh, kw]); every decoder matrix, checked at
sampled positions with its own bit arithmetic, is scale * code + bias rounded
to bfloat16, and the tied output projection equals the embedding; config.json
carries the architecture.

Environment: BRINTLE_SOURCE_DIR, BRINTLE_TOKENIZER_DIR.
"""

import json
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BRINTLE_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SRC, "tools"))
import export_dense_checkpoint as X  # noqa: E402
import make_test_model as M  # noqa: E402
import qwen3asr_ref as R  # noqa: E402

TOKENIZER = os.environ.get("BRINTLE_TOKENIZER_DIR", os.path.join(SRC, ".deps", "qwen3-tokenizer"))
REDUCED = ["--encoder-layers", "2", "--decoder-layers", "2", "--d-model", "64", "--encoder-heads", "4",
           "--encoder-ffn", "128", "--conv-channels", "16", "--hidden", "128", "--intermediate", "192",
           "--heads", "4", "--kv-heads", "2", "--head-dim", "32", "--vocab", "320"]
CASES = [  # bits, input shards
    (4, 1),
    (5, 2),
]


def expected_layout(audio, text):
    """Name -> shape of the published checkpoint for this architecture."""
    D, F, C = audio["dModel"], audio["encoderFFNDim"], audio["downsampleHiddenSize"]
    H, I, V = text["hiddenSize"], text["intermediateSize"], text["vocabSize"]
    Q, K = text["numHeads"] * text["headDim"], text["numKVHeads"] * text["headDim"]
    a, m = "thinker.audio_tower.", "thinker.model."
    out = {a + "conv2d1.weight": (C, 1, 3, 3), a + "conv2d2.weight": (C, C, 3, 3),
           a + "conv2d3.weight": (C, C, 3, 3), a + "conv_out.weight": (D, C * audio["numMelBins"] // 8),
           a + "ln_post.weight": (D,), a + "ln_post.bias": (D,), a + "proj1.weight": (D, D), a + "proj1.bias": (D,),
           a + "proj2.weight": (audio["outputDim"], D), a + "proj2.bias": (audio["outputDim"],),
           m + "embed_tokens.weight": (V, H), m + "norm.weight": (H,), "thinker.lm_head.weight": (V, H)}
    for n in ("conv2d1", "conv2d2", "conv2d3"):
        out[a + n + ".bias"] = (C,)
    for i in range(audio["encoderLayers"]):
        p = a + "layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            out[p + "self_attn." + proj + ".weight"] = (D, D)
            out[p + "self_attn." + proj + ".bias"] = (D,)
        for norm in ("self_attn_layer_norm", "final_layer_norm"):
            out[p + norm + ".weight"] = (D,)
            out[p + norm + ".bias"] = (D,)
        out.update({p + "fc1.weight": (F, D), p + "fc1.bias": (F,), p + "fc2.weight": (D, F), p + "fc2.bias": (D,)})
    for i in range(text["numLayers"]):
        p = m + "layers.%d." % i
        out.update({p + "self_attn.q_proj.weight": (Q, H), p + "self_attn.k_proj.weight": (K, H),
                    p + "self_attn.v_proj.weight": (K, H), p + "self_attn.o_proj.weight": (H, Q),
                    p + "self_attn.q_norm.weight": (text["headDim"],), p + "self_attn.k_norm.weight": (text["headDim"],),
                    p + "input_layernorm.weight": (H,), p + "post_attention_layernorm.weight": (H,),
                    p + "mlp.gate_proj.weight": (I, H), p + "mlp.up_proj.weight": (I, H),
                    p + "mlp.down_proj.weight": (H, I)})
    return out


def read_raw(out_dir):
    """Exported tensors as (dtype, uint16 bfloat16 bits)."""
    tensors = {}
    for f in sorted(os.listdir(out_dir)):
        if f.endswith(".safetensors"):
            with open(os.path.join(out_dir, f), "rb") as fh:
                data = fh.read()
            n = int.from_bytes(data[:8], "little")
            header = json.loads(data[8:8 + n])
            header.pop("__metadata__", None)
            for k, info in header.items():
                a, b = info["data_offsets"]
                bits = np.frombuffer(data, dtype="<u2", count=(b - a) // 2, offset=8 + n + a)
                tensors[k] = (info["dtype"], bits.reshape(info["shape"]))
    return tensors


def packed_value(words, scales, biases, bits, row, col):
    """One dequantized element straight from the packed words, in float32."""
    bit = int(col) * bits
    w, s = divmod(bit, 32)
    pair = int(words[row, w]) | (int(words[row, w + 1]) << 32 if w + 1 < words.shape[1] else 0)
    code = (pair >> s) & ((1 << bits) - 1)
    g = col // 64
    return np.float32(scales[row, g]) * np.float32(code) + np.float32(biases[row, g])


def check(bits, shards, work):
    model = os.path.join(work, "model-%d" % bits)
    out = os.path.join(work, "dense-%d" % bits)
    M.main([model, "--bits", str(bits), "--seed", str(bits), "--shards", str(shards),
            "--tokenizer-dir", TOKENIZER] + REDUCED)
    X.export(model, out, max_shard_gb=0.0001 if shards > 1 else 4.0)  # several output shards in the 2nd case
    audio, text = R.load_test_config(model)
    src = R.read_model_dir(model)
    got = read_raw(out)
    want = expected_layout(audio, text)
    errors = []
    if set(got) != set(want):
        errors.append("names: missing %s, extra %s" % (sorted(set(want) - set(got))[:5], sorted(set(got) - set(want))[:5]))
    for k, shape in want.items():
        if k in got and (got[k][0] != "BF16" or tuple(got[k][1].shape) != shape):
            errors.append("%s: %s %s, want BF16 %s" % (k, got[k][0], got[k][1].shape, shape))
    if errors:
        return errors
    if shards > 1:
        index = json.load(open(os.path.join(out, "model.safetensors.index.json")))
        if set(index["weight_map"]) != set(want) or len(set(index["weight_map"].values())) < 2:
            errors.append("index does not cover several shards with every tensor")
    rng = np.random.default_rng(bits)
    for k, v in src.items():
        if k.startswith("audio_tower."):
            ref = M.to_bf16(v.transpose(0, 3, 1, 2) if k.endswith(("conv2d1.weight", "conv2d2.weight",
                                                                       "conv2d3.weight")) else v)
            if not np.array_equal(got["thinker." + k][1], ref):
                errors.append(k + ": encoder tensor changed")
        elif k.endswith(".weight") and v.dtype == np.uint32:
            base = k[:-len(".weight")]
            sc, bi = src[base + ".scales"], src[base + ".biases"]
            exported = got["thinker." + k][1]
            rows = rng.integers(0, exported.shape[0], 64)
            cols = rng.integers(0, exported.shape[1], 64)
            for r, c in zip(rows, cols):
                w = M.to_bf16(np.array([packed_value(v, sc, bi, bits, r, c)], dtype=np.float32))[0]
                if exported[r, c] != w:
                    errors.append("%s[%d,%d]: %04x, want %04x" % (k, r, c, exported[r, c], w))
                    break
        elif not (k.endswith(".scales") or k.endswith(".biases")):
            if not np.array_equal(got["thinker." + k][1], M.to_bf16(v)):
                errors.append(k + ": dense decoder tensor changed")
    if not np.array_equal(got["thinker.lm_head.weight"][1], got["thinker.model.embed_tokens.weight"][1]):
        errors.append("lm_head differs from the embedding")
    cfg = json.load(open(os.path.join(out, "config.json")))["thinker_config"]
    for section, field, value in (("audio_config", "encoder_layers", audio["encoderLayers"]),
                                  ("audio_config", "d_model", audio["dModel"]),
                                  ("audio_config", "output_dim", audio["outputDim"]),
                                  ("text_config", "num_hidden_layers", text["numLayers"]),
                                  ("text_config", "num_key_value_heads", text["numKVHeads"]),
                                  ("text_config", "vocab_size", text["vocabSize"])):
        if cfg[section][field] != value:
            errors.append("config %s.%s = %r, want %r" % (section, field, cfg[section][field], value))
    for name in ("vocab.json", "merges.txt", "tokenizer_config.json", "preprocessor_config.json"):
        if not os.path.isfile(os.path.join(out, name)):
            errors.append("missing " + name)
    return errors


def main():
    if not os.path.isfile(os.path.join(TOKENIZER, "vocab.json")):
        sys.exit("tokenizer files missing at " + TOKENIZER)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="export-dense-") as work:
        for bits, shards in CASES:
            errors = check(bits, shards, work)
            print("%d-bit, %d input shard(s): %s" % (bits, shards, "ok" if not errors else "; ".join(errors[:5])))
            failed += bool(errors)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
