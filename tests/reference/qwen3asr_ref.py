"""Independent reference of the Qwen3-ASR network in torch (float64).

Reads the same safetensors files as the C++ loader (own reader), dequantizes
the packed decoder matrices in numpy, and computes the audio encoder and the
text decoder the straightforward way: torch's own convolution, a dense
attention mask, full recomputation instead of key/value caches. Used by the
comparison scripts in this directory.
"""

import json
import math
import os
import struct

import numpy as np
import torch
import torch.nn.functional as Fn

DT = torch.float64


# ---------------------------------------------------------------- file reading

def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (hlen,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + hlen])
    base = 8 + hlen
    out = {}
    for key, info in header.items():
        if key == "__metadata__":
            continue
        a, b = info["data_offsets"]
        raw = np.frombuffer(data, dtype=np.uint8, count=b - a, offset=base + a)
        dt = info["dtype"]
        if dt == "BF16":
            arr = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif dt == "F16":
            arr = raw.view(np.float16).astype(np.float32)
        elif dt == "F32":
            arr = raw.view(np.float32)
        elif dt == "U32":
            arr = raw.view(np.uint32)
        elif dt == "I32":
            arr = raw.view(np.int32)
        else:
            raise ValueError("unsupported dtype " + dt)
        out[key] = arr.reshape(info["shape"])
    return out


def read_model_dir(model_dir):
    files = sorted(f for f in os.listdir(model_dir) if os.path.splitext(f)[1] == ".safetensors")
    weights = {}
    for f in files:
        weights.update(read_safetensors(os.path.join(model_dir, f)))
    return weights


def unpack_codes(words, bits, cols):
    """uint32 words [N, W] -> codes [N, cols]: per row a little-endian bit
    stream, lowest bits first."""
    n = words.shape[0]
    if bits in (4, 8):  # whole values per byte: a fast path for the big matrices
        b = np.ascontiguousarray(words).view(np.uint8).reshape(n, -1)
        if bits == 8:
            return b[:, :cols]
        out = np.empty((n, b.shape[1] * 2), dtype=np.uint8)
        out[:, 0::2] = b & 15
        out[:, 1::2] = b >> 4
        return out[:, :cols]
    w64 = words.astype(np.uint64)
    idx = np.arange(cols) * bits
    wi = idx // 32
    sh = (idx % 32).astype(np.uint64)
    lo = w64[:, wi] >> sh
    spill = (idx % 32) + bits > 32
    if spill.any():
        nxt = np.minimum(wi + 1, words.shape[1] - 1)
        hi = w64[:, nxt] << (np.uint64(32) - sh)
        lo = np.where(spill[None, :], lo | hi, lo)
    return (lo & np.uint64((1 << bits) - 1)).astype(np.int64).reshape(n, cols)


def dequantize(words, scales, biases, bits, group=64, dtype=np.float64):
    n = words.shape[0]
    groups = scales.shape[1]
    q = unpack_codes(words, bits, groups * group).reshape(n, groups, group).astype(dtype)
    q *= scales.astype(dtype)[:, :, None]
    q += biases.astype(dtype)[:, :, None]
    return q.reshape(n, groups * group)


def load_test_config(model_dir):
    with open(os.path.join(model_dir, "brintle_test_config.json")) as f:
        c = json.load(f)
    return c["audio"], c["text"]


def T(a):
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64)).to(DT)


# ---------------------------------------------------------------- audio encoder

def output_length(T_, cfg):
    W = 2 * cfg["nWindow"]
    c = T_ // W
    r = T_ - c * W
    return 13 * c + (0 if r == 0 else (r + 7) // 8)


def sinusoids(seq_len, d):
    half = d // 2
    inv = np.exp(np.float32(-math.log(10000.0) / (half - 1)) * np.arange(half, dtype=np.float32))
    ang = np.arange(seq_len, dtype=np.float32)[:, None] * inv[None, :]
    return np.concatenate([np.sin(ang), np.cos(ang)], axis=1)


class Encoder:
    def __init__(self, weights, cfg):
        self.cfg = cfg
        p = "audio_tower."
        self.w = {k[len(p):]: T(v) for k, v in weights.items() if k.startswith(p)}

    def lin(self, x, name, bias=True):
        y = x @ self.w[name + ".weight"].T
        return y + self.w[name + ".bias"] if bias else y

    def ln(self, x, name):
        return Fn.layer_norm(x, (x.shape[-1],), self.w[name + ".weight"], self.w[name + ".bias"],
                             self.cfg["layerNormEps"])

    def conv(self, x, name):
        w = self.w[name + ".weight"].permute(0, 3, 1, 2)  # [out, in, kh, kw]
        return Fn.conv2d(x, w, self.w[name + ".bias"], stride=2, padding=1)

    def encode_contiguous(self, mel):
        """mel [bands, T] -> [N, outputDim]."""
        cfg = self.cfg
        bands, T_ = mel.shape
        if T_ < 1:
            return torch.zeros((0, cfg["outputDim"]), dtype=DT)
        W = 2 * cfg["nWindow"]
        n = (T_ + W - 1) // W
        lengths = [W] * (n - 1) + [T_ - (n - 1) * W]
        P = max(lengths)
        x = torch.zeros((n, 1, bands, P), dtype=DT)
        for i, L in enumerate(lengths):
            x[i, 0, :, :L] = T(mel[:, i * W:i * W + L])
        x = Fn.gelu(self.conv(x, "conv2d1"))
        x = Fn.gelu(self.conv(x, "conv2d2"))
        x = Fn.gelu(self.conv(x, "conv2d3"))  # [n, C, 16, P']
        n_, C, Hb, Pp = x.shape
        x = x.permute(0, 3, 1, 2).reshape(n_, Pp, C * Hb)
        x = self.lin(x, "conv_out", bias=False)
        x = x + T(sinusoids(Pp, cfg["dModel"]))[None]
        kept = [(L + 7) // 8 for L in lengths]
        x = torch.cat([x[i, :k] for i, k in enumerate(kept)], dim=0)
        N = x.shape[0]
        S = max(kept) * (cfg["nWindowInfer"] // W)
        block = torch.arange(N) // S
        mask = torch.where(block[:, None] == block[None, :], 0.0, -math.inf).to(DT)
        D = cfg["dModel"]
        heads = cfg["encoderAttentionHeads"]
        hd = D // heads
        for i in range(cfg["encoderLayers"]):
            p = "layers.%d." % i
            h = self.ln(x, p + "self_attn_layer_norm")
            q = self.lin(h, p + "self_attn.q_proj").reshape(N, heads, hd).transpose(0, 1)
            k = self.lin(h, p + "self_attn.k_proj").reshape(N, heads, hd).transpose(0, 1)
            v = self.lin(h, p + "self_attn.v_proj").reshape(N, heads, hd).transpose(0, 1)
            att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd) + mask, dim=-1)
            a = (att @ v).transpose(0, 1).reshape(N, D)
            x = x + self.lin(a, p + "self_attn.out_proj")
            h = self.ln(x, p + "final_layer_norm")
            x = x + self.lin(Fn.gelu(self.lin(h, p + "fc1")), p + "fc2")
        x = self.ln(x, "ln_post")
        return self.lin(Fn.gelu(self.lin(x, "proj1")), "proj2")

    def encode(self, mel):
        """The recognizer's encoding: the leading block of nWindowInfer frames
        encoded alone, the rest as a separate span."""
        L = self.cfg["nWindowInfer"]
        T_ = mel.shape[1]
        if T_ <= 0:
            return torch.zeros((0, self.cfg["outputDim"]), dtype=DT)
        if T_ < L:
            return self.encode_contiguous(mel)
        head = self.encode_contiguous(mel[:, :L])
        if T_ == L:
            return head
        return torch.cat([head, self.encode_contiguous(mel[:, L:])], dim=0)


# ---------------------------------------------------------------- text decoder

class Decoder:
    def __init__(self, weights, cfg):
        self.cfg = cfg
        p = "model."
        w = {k[len(p):]: v for k, v in weights.items() if k.startswith(p)}
        bits, g = cfg["bits"], cfg["groupSize"]
        self.dtype = DT
        npdt = np.float64 if DT == torch.float64 else np.float32
        self.w = {}
        for k in list(w):
            if k.endswith(".weight") and w[k].dtype == np.uint32:
                base = k[:-len(".weight")]
                self.w[k] = torch.from_numpy(dequantize(w[k], w[base + ".scales"], w[base + ".biases"], bits, g, npdt))
            elif not (k.endswith(".scales") or k.endswith(".biases")):
                self.w[k] = T(w[k])

    def rms(self, x, name):
        eps = self.cfg["rmsNormEps"]
        return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * self.w[name + ".weight"]

    def embed(self, ids):
        return self.w["embed_tokens.weight"][torch.as_tensor(np.asarray(ids, dtype=np.int64))]

    def rope(self, x, positions):
        d = x.shape[-1]
        half = d // 2
        freq = self.cfg["ropeTheta"] ** (-torch.arange(half, dtype=DT) * 2.0 / d)
        ang = positions[:, None].to(DT) * freq[None, :]
        cos, sin = torch.cos(ang), torch.sin(ang)
        x1, x2 = x[..., :half], x[..., half:]
        return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)

    def forward(self, h):
        """h [L, hidden] input embeddings (whole sequence, causal) -> normalised
        hidden states [L, hidden]."""
        c = self.cfg
        L = h.shape[0]
        nh, nkv, hd = c["numHeads"], c["numKVHeads"], c["headDim"]
        pos = torch.arange(L)
        mask = torch.triu(torch.full((L, L), -math.inf, dtype=DT), diagonal=1)
        for i in range(c["numLayers"]):
            p = "layers.%d." % i
            x = self.rms(h, p + "input_layernorm")
            q = (x @ self.w[p + "self_attn.q_proj.weight"].T).reshape(L, nh, hd)
            k = (x @ self.w[p + "self_attn.k_proj.weight"].T).reshape(L, nkv, hd)
            v = (x @ self.w[p + "self_attn.v_proj.weight"].T).reshape(L, nkv, hd)
            q = self.rope(self.rms(q, p + "self_attn.q_norm").transpose(0, 1), pos)
            k = self.rope(self.rms(k, p + "self_attn.k_norm").transpose(0, 1), pos)
            v = v.transpose(0, 1)
            rep = nh // nkv
            k = k.repeat_interleave(rep, dim=0)
            v = v.repeat_interleave(rep, dim=0)
            att = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd) + mask, dim=-1)
            a = (att @ v).transpose(0, 1).reshape(L, nh * hd)
            h = h + a @ self.w[p + "self_attn.o_proj.weight"].T
            n = self.rms(h, p + "post_attention_layernorm")
            g = n @ self.w[p + "mlp.gate_proj.weight"].T
            u = n @ self.w[p + "mlp.up_proj.weight"].T
            h = h + (Fn.silu(g) * u) @ self.w[p + "mlp.down_proj.weight"].T
        return self.rms(h, "norm")

    def logits(self, hidden_row):
        return hidden_row @ self.w["embed_tokens.weight"].T

    def greedy(self, embeds, steps):
        """Greedy continuation by full recomputation; returns tokens and the
        logits that chose each one."""
        h = embeds
        toks, logit_rows = [], []
        for _ in range(steps):
            out = self.forward(h)
            lg = self.logits(out[-1])
            t = int(torch.argmax(lg))
            toks.append(t)
            logit_rows.append(lg)
            h = torch.cat([h, self.embed([t])], dim=0)
        return toks, torch.stack(logit_rows)


# ---------------------------------------------------------------- comparison

def rel_err(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        raise AssertionError("shape %s != %s" % (a.shape, b.shape))
    denom = max(np.abs(b).max(), 1e-30) if b.size else 1.0
    return float(np.abs(a - b).max() / denom) if b.size else 0.0


def check_close(name, got, want, tol=1e-3):
    got = np.asarray(got)
    want = np.asarray(want)
    if got.shape != want.shape:
        raise AssertionError("%s: shape %s, reference %s" % (name, got.shape, want.shape))
    if not np.all(np.isfinite(got)):
        raise AssertionError("%s: non-finite values" % name)
    e = rel_err(got, want)
    print("%-40s shape %-16s rel err %.2e" % (name, list(got.shape), e))
    if e > tol:
        raise AssertionError("%s: relative error %.3e above %.1e" % (name, e, tol))
