"""Independent reference of the Qwen3-ASR network in torch (float64).

Reads the same safetensors files as the C++ loader (own reader), dequantizes
the packed decoder matrices in numpy, and computes the audio encoder and the
text decoder the straightforward way: torch's own convolution, a dense
attention mask, full recomputation instead of key/value caches. Used by the
comparison scripts in this directory.

The same network also runs in bfloat16 (`Encoder(..., bf16=True)`,
`Decoder(..., bf16=True)`): weights and activations in bfloat16, i.e. every
operation's result (each product, convolution, norm, softmax, activation,
sum) rounded to bfloat16, with float32 arithmetic inside an operation (the
accumulation of a product or a reduction), which is what torch's bfloat16
CPU kernels do where they use oneDNN or float accumulation. It is emulated
in float32 with a rounding after each operation rather than run as torch
bfloat16 tensors: the Debian torch 1.13 bfloat16 matrix product accumulates
in bfloat16 (a 4096-term dot of ones and 1/3 gives 128 against 1368) and
runs ~30x slower than float32 here, which would make the bfloat16 network
far worse than bfloat16 storage alone. Its distance from the high-precision
network is the yardstick of the comparisons (see `judge`).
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


def T(a, dt=None):
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float64)).to(dt or DT)


def to_bf16(x):
    """Rounds a float32 tensor to bfloat16 (nearest even), kept as float32."""
    return x.to(torch.bfloat16).to(torch.float32)


def _same(x):
    return x


class Arith:
    """The arithmetic of one network: `dt` the tensors' dtype and `r` the
    rounding applied to every operation's result (none in float64/float32;
    to bfloat16 in the bfloat16 network, computed in float32)."""

    def __init__(self, bf16):
        self.bf16 = bf16
        self.dt = torch.float32 if bf16 else DT
        self.r = to_bf16 if bf16 else _same

    def tensor(self, a):
        return self.r(T(a, self.dt))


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


class Encoder(Arith):
    def __init__(self, weights, cfg, bf16=False):
        Arith.__init__(self, bf16)
        self.cfg = cfg
        p = "audio_tower."
        self.w = {k[len(p):]: self.tensor(v) for k, v in weights.items() if k.startswith(p)}

    def lin(self, x, name, bias=True):
        r = self.r
        y = r(x @ self.w[name + ".weight"].T)
        return r(y + self.w[name + ".bias"]) if bias else y

    def ln(self, x, name):
        return self.r(Fn.layer_norm(x, (x.shape[-1],), self.w[name + ".weight"], self.w[name + ".bias"],
                                    self.cfg["layerNormEps"]))

    def conv(self, x, name):
        w = self.w[name + ".weight"].permute(0, 3, 1, 2)  # [out, in, kh, kw]
        return self.r(Fn.conv2d(x, w, self.w[name + ".bias"], stride=2, padding=1))

    def gelu(self, x):
        return self.r(Fn.gelu(x))

    def encode_contiguous(self, mel):
        """mel [bands, T] -> [N, outputDim]."""
        cfg, r, dt = self.cfg, self.r, self.dt
        bands, T_ = mel.shape
        if T_ < 1:
            return torch.zeros((0, cfg["outputDim"]), dtype=dt)
        W = 2 * cfg["nWindow"]
        n = (T_ + W - 1) // W
        lengths = [W] * (n - 1) + [T_ - (n - 1) * W]
        P = max(lengths)
        x = torch.zeros((n, 1, bands, P), dtype=dt)
        for i, L in enumerate(lengths):
            x[i, 0, :, :L] = self.tensor(mel[:, i * W:i * W + L])
        x = self.gelu(self.conv(x, "conv2d1"))
        x = self.gelu(self.conv(x, "conv2d2"))
        x = self.gelu(self.conv(x, "conv2d3"))  # [n, C, 16, P']
        n_, C, Hb, Pp = x.shape
        x = x.permute(0, 3, 1, 2).reshape(n_, Pp, C * Hb)
        x = self.lin(x, "conv_out", bias=False)
        x = r(x + self.tensor(sinusoids(Pp, cfg["dModel"]))[None])
        kept = [(L + 7) // 8 for L in lengths]
        x = torch.cat([x[i, :k] for i, k in enumerate(kept)], dim=0)
        N = x.shape[0]
        S = max(kept) * (cfg["nWindowInfer"] // W)
        block = torch.arange(N) // S
        mask = torch.where(block[:, None] == block[None, :], 0.0, -math.inf).to(dt)
        D = cfg["dModel"]
        heads = cfg["encoderAttentionHeads"]
        hd = D // heads
        for i in range(cfg["encoderLayers"]):
            p = "layers.%d." % i
            h = self.ln(x, p + "self_attn_layer_norm")
            q = self.lin(h, p + "self_attn.q_proj").reshape(N, heads, hd).transpose(0, 1)
            k = self.lin(h, p + "self_attn.k_proj").reshape(N, heads, hd).transpose(0, 1)
            v = self.lin(h, p + "self_attn.v_proj").reshape(N, heads, hd).transpose(0, 1)
            att = r(torch.softmax(r(r(q @ k.transpose(1, 2)) / math.sqrt(hd)) + mask, dim=-1))
            a = r(att @ v).transpose(0, 1).reshape(N, D)
            x = r(x + self.lin(a, p + "self_attn.out_proj"))
            h = self.ln(x, p + "final_layer_norm")
            x = r(x + self.lin(self.gelu(self.lin(h, p + "fc1")), p + "fc2"))
        x = self.ln(x, "ln_post")
        return self.lin(self.gelu(self.lin(x, "proj1")), "proj2")

    def encode(self, mel):
        """The recognizer's encoding: the leading block of nWindowInfer frames
        encoded alone, the rest as a separate span."""
        L = self.cfg["nWindowInfer"]
        T_ = mel.shape[1]
        if T_ <= 0:
            return torch.zeros((0, self.cfg["outputDim"]), dtype=self.dt)
        if T_ < L:
            return self.encode_contiguous(mel)
        head = self.encode_contiguous(mel[:, :L])
        if T_ == L:
            return head
        return torch.cat([head, self.encode_contiguous(mel[:, L:])], dim=0)


# ---------------------------------------------------------------- text decoder

class Decoder(Arith):
    def __init__(self, weights, cfg, bf16=False):
        Arith.__init__(self, bf16)
        self.cfg = cfg
        p = "model."
        w = {k[len(p):]: v for k, v in weights.items() if k.startswith(p)}
        bits, g = cfg["bits"], cfg["groupSize"]
        self.dtype = self.dt
        npdt = np.float64 if self.dt == torch.float64 else np.float32
        self.w = {}
        # The bfloat16 network holds its matrices as bfloat16 tensors (half
        # the memory of float32: a 0.6B test holds both networks at once)
        # and widens them per product (exact).
        for k in list(w):
            if k.endswith(".weight") and w[k].dtype == np.uint32:
                base = k[:-len(".weight")]
                m = torch.from_numpy(dequantize(w[k], w[base + ".scales"], w[base + ".biases"], bits, g, npdt))
                self.w[k] = m.to(torch.bfloat16) if bf16 else m
            elif not (k.endswith(".scales") or k.endswith(".biases")):
                self.w[k] = T(w[k], torch.bfloat16) if bf16 and w[k].ndim == 2 else self.tensor(w[k])

    def matrix(self, name):
        m = self.w[name]
        return m.to(torch.float32) if m.dtype == torch.bfloat16 else m

    def mm(self, x, name):
        """x @ W^T of the matrix `name`."""
        return self.r(x @ self.matrix(name).T)

    def rms(self, x, name):
        eps, r = self.cfg["rmsNormEps"], self.r
        return r(r(x * r(torch.rsqrt(r((x * x).mean(-1, keepdim=True)) + eps))) * self.w[name + ".weight"])

    def embed(self, ids):
        return self.w["embed_tokens.weight"][torch.as_tensor(np.asarray(ids, dtype=np.int64))].to(self.dt)

    def rope(self, x, positions):
        d = x.shape[-1]
        half = d // 2
        freq = self.cfg["ropeTheta"] ** (-torch.arange(half, dtype=DT) * 2.0 / d)
        ang = positions[:, None].to(DT) * freq[None, :]
        cos, sin = self.r(torch.cos(ang).to(self.dt)), self.r(torch.sin(ang).to(self.dt))
        x1, x2 = x[..., :half], x[..., half:]
        r = self.r
        return torch.cat([r(r(x1 * cos) - r(x2 * sin)), r(r(x2 * cos) + r(x1 * sin))], dim=-1)

    def attention(self, x, p, pos, mask, cache=None):
        """One layer's attention block over rows x (already normalised) at
        positions `pos`, after the cached keys and values (per-layer (k, v)
        [kvHeads, positions, headDim], or None). Returns the output projection
        and this layer's keys and values (cache and new rows)."""
        c, r = self.cfg, self.r
        L = x.shape[0]
        nh, nkv, hd = c["numHeads"], c["numKVHeads"], c["headDim"]
        q = self.mm(x, p + "self_attn.q_proj.weight").reshape(L, nh, hd)
        k = self.mm(x, p + "self_attn.k_proj.weight").reshape(L, nkv, hd)
        v = self.mm(x, p + "self_attn.v_proj.weight").reshape(L, nkv, hd)
        q = self.rope(self.rms(q, p + "self_attn.q_norm").transpose(0, 1), pos)
        k = self.rope(self.rms(k, p + "self_attn.k_norm").transpose(0, 1), pos)
        v = v.transpose(0, 1)
        if cache is not None:
            k = torch.cat([cache[0], k], dim=1)
            v = torch.cat([cache[1], v], dim=1)
        rep = nh // nkv
        kk = k.repeat_interleave(rep, dim=0)
        vv = v.repeat_interleave(rep, dim=0)
        att = r(torch.softmax(r(r(q @ kk.transpose(1, 2)) / math.sqrt(hd)) + mask, dim=-1))
        a = r(att @ vv).transpose(0, 1).reshape(L, nh * hd)
        return self.mm(a, p + "self_attn.o_proj.weight"), (k, v)

    def mlp(self, h, p):
        r = self.r
        n = self.rms(h, p + "post_attention_layernorm")
        g = self.mm(n, p + "mlp.gate_proj.weight")
        u = self.mm(n, p + "mlp.up_proj.weight")
        return r(h + self.mm(r(r(Fn.silu(g)) * u), p + "mlp.down_proj.weight"))

    def forward(self, h):
        """h [L, hidden] input embeddings (whole sequence, causal) -> normalised
        hidden states [L, hidden]."""
        L = h.shape[0]
        h = self.r(h.to(self.dt))
        pos = torch.arange(L)
        mask = torch.triu(torch.full((L, L), -math.inf, dtype=self.dt), diagonal=1)
        for i in range(self.cfg["numLayers"]):
            p = "layers.%d." % i
            a, _ = self.attention(self.rms(h, p + "input_layernorm"), p, pos, mask)
            h = self.mlp(self.r(h + a), p)
        return self.rms(h, "norm")

    def logits(self, hidden_rows):
        """Logits of one hidden row [hidden] or of several [L, hidden]."""
        return self.mm(hidden_rows, "embed_tokens.weight")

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


# ---------------------------------------------------------------- the judge
#
# The C++ network is judged against the high-precision network (float64, or
# float32 where a test says so) with the bfloat16 network (above) as the
# yardstick:
# - a tensor: the relative error e = max |ours - high| / max |high| and the
#   bfloat16 network's e_bf16 = max |bf16 - high| / max |high| are both
#   printed. A tensor passes when e <= 1e-3 (the strict tolerance), or, only
#   where `relaxed` says its arithmetic is a faster one the bfloat16
#   yardstick may admit (decoder products with int8 activations), when
#   e <= e_bf16: ours no farther from the high-precision network than
#   bfloat16 is, per tensor, on every test input. Every path whose
#   arithmetic is unchanged (the encoder, the float and int16 products: the
#   default everywhere) keeps the strict tolerance.
# - a greedy token (teacher-forced: every network is fed the C++ history):
#   where `relaxed`, ours may differ from the high-precision network's first
#   choice only where the bfloat16 network's choice also differs from it, or
#   where the high-precision top-2 logit gap is below NEAR_TIE (a near-tie).
#   Elsewhere the tests' former token rules stand (compare_qwen3asr.py: every
#   token the first choice; the recognizer test: the second choice at a
#   near-tie); the bfloat16 network's disagreements are counted and printed.
STRICT_TOL = 1e-3
# Top-2 logit gap below which a choice is a near-tie (the token tests'
# threshold: random-weight models put real choices 0.02 and more apart).
NEAR_TIE = 0.01
# Where the many-row decoder products run with int8 activations (the AVX2
# byte tile, compute/kernels/gemm_kernels.h: codes of at most 5 bits, only
# with BRINTLE_GEMM_INT8=1, not the default), the decoder tensors are judged
# against the bfloat16 yardstick; everywhere else the arithmetic is the
# float / int16 one and keeps the strict tolerance.
def relaxed(bits):
    return bits <= 5 and os.environ.get("BRINTLE_GEMM_INT8") == "1"


JUDGED = []  # (name, e, e_bf16, bound, ok) of every tensor judged, for the summary
FAILURES = []  # what failed; `finish` raises with them, after the whole table


def judge(name, got, want, want_bf16, relaxed=False, tol=STRICT_TOL):
    got = np.asarray(got)
    want = np.asarray(want)
    if got.shape != want.shape:
        raise AssertionError("%s: shape %s, reference %s" % (name, got.shape, want.shape))
    if not np.all(np.isfinite(got)):
        raise AssertionError("%s: non-finite values" % name)
    e = rel_err(got, want)
    eb = rel_err(want_bf16, want)
    bound = max(tol, eb) if relaxed else tol
    ok = e <= bound
    JUDGED.append((name, e, eb, bound, ok))
    print("%-40s shape %-16s rel err %.2e  bf16 %.2e  bound %.1e%s"
          % (name, list(got.shape), e, eb, bound, "" if ok else "  FAIL"))
    if not ok:
        FAILURES.append("%s: relative error %.3e above %.1e (bfloat16 network %.3e)" % (name, e, bound, eb))


def judge_tokens(name, ours, high_logits, bf16_choices, relaxed):
    """ours[i]: our token at position i; high_logits[i]: the high-precision
    logits there; bf16_choices[i]: the bfloat16 network's choice there (all
    teacher-forced on our tokens). Without `relaxed` every token must be the
    high-precision first choice. Returns (failures, summary)."""
    fails, allowed, bf_diff, ties = [], [], 0, 0
    for i, t in enumerate(ours):
        row = np.asarray(high_logits[i], dtype=np.float64)
        top = np.argsort(row)[::-1][:2]
        gap = float(row[top[0]] - row[top[1]])
        want = int(top[0])
        bf_differs = int(bf16_choices[i]) != want
        bf_diff += bf_differs
        ties += gap < NEAR_TIE
        if t == want:
            continue
        if relaxed and (bf_differs or gap < NEAR_TIE):
            allowed.append((i, "bf16" if bf_differs else "near-tie %.4f" % gap))
        else:
            fails.append("%s: token %d is %d, high-precision %d (top-2 gap %.4f), bfloat16 %d"
                         % (name, i, t, want, gap, int(bf16_choices[i])))
    summary = ("%d positions: bfloat16 differs from high precision at %d, near-ties %d, ours differs at %d "
               "(allowed %s)" % (len(ours), bf_diff, ties, len(allowed) + len(fails), allowed))
    return fails, summary


def finish():
    """Prints the per-tensor table of this run; raises if anything judged failed."""
    if JUDGED:
        print("\n%-44s %10s %10s %9s" % ("tensor", "ours", "bf16", "bound"))
        for name, e, eb, bound, ok in JUDGED:
            print("%-44s %10.2e %10.2e %9.1e %s" % (name, e, eb, bound, "" if ok else "FAIL"))
    if FAILURES:
        raise AssertionError("\n".join(FAILURES))

