#!/usr/bin/python3
"""Writes a generated model directory as an unquantized bfloat16 checkpoint.

Input: a directory made by tools/make_test_model.py (bfloat16 audio encoder
under "audio_tower.", packed decoder matrices under "model." with bfloat16
scales and biases per group, "brintle_test_config.json" with the architecture
records, tokenizer files). Output: the layout of the published unquantized
Qwen3-ASR checkpoints, so programs written for those load the same network:

  model.safetensors (or model-0000i-of-0000n.safetensors shards with
      model.safetensors.index.json past --max-shard-gb), every tensor
      bfloat16, named "thinker.audio_tower.*", "thinker.model.*" and
      "thinker.lm_head.weight" (a copy of the token embedding: the output
      projection is tied to it);
  config.json with "thinker_config" (audio_config, text_config, audio token
      ids), preprocessor_config.json (the Whisper feature extractor's
      parameters), generation_config.json;
  vocab.json, merges.txt, tokenizer_config.json (the audio marker tokens
      named as in the published file).

Each packed matrix becomes scale * code + bias per group, computed in float32
and rounded to bfloat16 (nearest even); encoder tensors are copied bit for
bit, convolution kernels reordered from [out, kh, kw, in] to [out, in, kh, kw].

Usage: export_dense_checkpoint.py MODEL_DIR OUT_DIR [--max-shard-gb G]
"""

import argparse
import json
import os
import shutil
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))
import make_test_model as M  # noqa: E402
import qwen3asr_ref as R  # noqa: E402

AUDIO_TOKEN, AUDIO_START, AUDIO_END = 151676, 151669, 151670
AUDIO_TOKEN_NAMES = {"audio_bos_token": "<|audio_start|>", "audio_eos_token": "<|audio_end|>",
                     "audio_token": "<|audio_pad|>"}
CONV = ("audio_tower.conv2d1.weight", "audio_tower.conv2d2.weight", "audio_tower.conv2d3.weight")


def dense_tensors(weights, text_cfg):
    """(name, shape, producer) for every tensor of the dense checkpoint, in
    file order; a producer returns the tensor as uint16 bfloat16 bits."""
    bits, group = text_cfg["bits"], text_cfg["groupSize"]
    out = []

    for key in sorted(weights):
        arr = weights[key]
        if key.endswith(".scales") or key.endswith(".biases"):
            continue
        if key.startswith("audio_tower."):
            if key in CONV:
                shape = (arr.shape[0], arr.shape[3], arr.shape[1], arr.shape[2])
                out.append(("thinker." + key, shape, lambda a=arr: M.to_bf16(a.transpose(0, 3, 1, 2))))
            else:
                out.append(("thinker." + key, arr.shape, lambda a=arr: M.to_bf16(a)))
        elif key.startswith("model."):
            if arr.dtype == np.uint32:
                base = key[:-len(".weight")]
                sc, bi = weights[base + ".scales"], weights[base + ".biases"]
                shape = (arr.shape[0], sc.shape[1] * group)
                producer = (lambda w=arr, s=sc, b=bi:
                            M.to_bf16(R.dequantize(w, s, b, bits, group, np.float32)))
                out.append(("thinker." + key, shape, producer))
                if key == "model.embed_tokens.weight" and text_cfg.get("tieWordEmbeddings", True):
                    out.append(("thinker.lm_head.weight", shape, producer))
            else:
                out.append(("thinker." + key, arr.shape, lambda a=arr: M.to_bf16(a)))
        else:
            raise SystemExit("export_dense_checkpoint: unexpected tensor " + key)
    return out


def write_shards(out_dir, tensors, max_bytes):
    """Writes the tensors in order, a new shard whenever one would pass
    max_bytes; returns the weight map (name -> file)."""
    shards, cur, size = [], [], 0
    for t in tensors:
        n = 2 * int(np.prod(t[1]))
        if cur and size + n > max_bytes:
            shards.append(cur)
            cur, size = [], 0
        cur.append(t)
        size += n
    if cur:
        shards.append(cur)
    names = ["model.safetensors"] if len(shards) == 1 else [
        "model-%05d-of-%05d.safetensors" % (i + 1, len(shards)) for i in range(len(shards))]
    weight_map = {}
    for name, group in zip(names, shards):
        header, offset = {}, 0
        for key, shape, _ in group:
            n = 2 * int(np.prod(shape))
            header[key] = {"dtype": "BF16", "shape": [int(x) for x in shape], "data_offsets": [offset, offset + n]}
            offset += n
        header["__metadata__"] = {"format": "pt"}
        hb = json.dumps(header, separators=(",", ":")).encode()
        hb += b" " * ((8 - len(hb) % 8) % 8)
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(struct.pack("<Q", len(hb)))
            f.write(hb)
            for key, shape, produce in group:
                data = np.ascontiguousarray(produce(), dtype=np.uint16)
                assert data.shape == tuple(shape), (key, data.shape, shape)
                f.write(memoryview(data).cast("B"))
                weight_map[key] = name
    if len(names) > 1:
        total = sum(2 * int(np.prod(t[1])) for t in tensors)
        with open(os.path.join(out_dir, "model.safetensors.index.json"), "w") as f:
            json.dump({"metadata": {"total_size": total}, "weight_map": weight_map}, f, indent=1)
    return weight_map


def configs(audio, text):
    audio_config = {
        "activation_function": "gelu", "conv_chunksize": audio["convChunksize"], "d_model": audio["dModel"],
        "downsample_hidden_size": audio["downsampleHiddenSize"],
        "encoder_attention_heads": audio["encoderAttentionHeads"], "encoder_ffn_dim": audio["encoderFFNDim"],
        "encoder_layers": audio["encoderLayers"], "max_source_positions": audio["maxSourcePositions"],
        "n_window": audio["nWindow"], "n_window_infer": audio["nWindowInfer"], "num_mel_bins": audio["numMelBins"],
        "output_dim": audio["outputDim"], "layer_norm_eps": audio["layerNormEps"], "model_type": "qwen3_asr_audio_encoder",
    }
    text_config = {
        "head_dim": text["headDim"], "hidden_act": "silu", "hidden_size": text["hiddenSize"],
        "intermediate_size": text["intermediateSize"], "max_position_embeddings": text["maxPositionEmbeddings"],
        "num_attention_heads": text["numHeads"], "num_hidden_layers": text["numLayers"],
        "num_key_value_heads": text["numKVHeads"], "rms_norm_eps": text["rmsNormEps"],
        "rope_scaling": {"mrope_interleaved": True, "mrope_section": [24, 20, 20], "rope_type": "default"},
        "rope_theta": text["ropeTheta"], "tie_word_embeddings": text["tieWordEmbeddings"],
        "vocab_size": text["vocabSize"], "torch_dtype": "bfloat16", "model_type": "qwen3",
    }
    config = {
        "architectures": ["Qwen3ASRForConditionalGeneration"], "model_type": "qwen3_asr",
        "support_languages": ["Chinese", "English"], "torch_dtype": "bfloat16",
        "thinker_config": {"audio_config": audio_config, "text_config": text_config,
                           "audio_token_id": AUDIO_TOKEN, "audio_start_token_id": AUDIO_START,
                           "audio_end_token_id": AUDIO_END, "model_type": "qwen3_asr_thinker"},
    }
    preprocessor = {
        "feature_extractor_type": "WhisperFeatureExtractor", "feature_size": audio["numMelBins"], "hop_length": 160,
        "n_fft": 400, "sampling_rate": 16000, "chunk_length": 30, "n_samples": 480000, "nb_max_frames": 3000,
        "padding_side": "right", "padding_value": 0.0, "return_attention_mask": True, "dither": 0.0,
    }
    generation = {"eos_token_id": [151643, 151645], "pad_token_id": 151643, "do_sample": False}
    return config, preprocessor, generation


def copy_tokenizer(src, out_dir):
    for name in ("vocab.json", "merges.txt"):
        shutil.copyfile(os.path.join(src, name), os.path.join(out_dir, name))
    with open(os.path.join(src, "tokenizer_config.json")) as f:
        tok = json.load(f)
    present = {v["content"] for v in tok.get("added_tokens_decoder", {}).values()}
    for field, content in AUDIO_TOKEN_NAMES.items():
        if content in present:
            tok.setdefault(field, content)
    with open(os.path.join(out_dir, "tokenizer_config.json"), "w") as f:
        json.dump(tok, f, indent=1, ensure_ascii=False)


def export(model_dir, out_dir, max_shard_gb=4.0):
    audio, text = R.load_test_config(model_dir)
    weights = R.read_model_dir(model_dir)
    os.makedirs(out_dir, exist_ok=True)
    for f in os.listdir(out_dir):
        if f.endswith(".safetensors") or f == "model.safetensors.index.json":
            os.remove(os.path.join(out_dir, f))
    tensors = dense_tensors(weights, text)
    write_shards(out_dir, tensors, int(max_shard_gb * (1 << 30)))
    for name, obj in zip(("config.json", "preprocessor_config.json", "generation_config.json"),
                         configs(audio, text)):
        with open(os.path.join(out_dir, name), "w") as f:
            json.dump(obj, f, indent=1)
    copy_tokenizer(model_dir, out_dir)
    return [(name, shape) for name, shape, _ in tensors]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("model_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--max-shard-gb", type=float, default=4.0, help="largest shard before splitting (GiB)")
    a = ap.parse_args(argv)
    names = export(a.model_dir, a.out_dir, a.max_shard_gb)
    print("%d tensors written to %s" % (len(names), a.out_dir))


if __name__ == "__main__":
    main()
