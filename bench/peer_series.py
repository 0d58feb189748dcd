#!/usr/bin/python3
"""Whole-process transcription of one WAV by brintle-speech-mlx and by other
CPU implementations of Qwen3-ASR on the same random-weight network, runs
interleaved over N rounds, medians (min-max). Run by hand on an otherwise idle
machine, not a test:

  bench/peer_series.py --build-dir build/release [--model-dir DIR] [--wav FILE]
      [--transcribe-cpp BINARY MODEL.gguf]...  [--qwen-asr BINARY MODEL_DIR]...
      [--rounds 5] [--tokens 7] [--threads N] [--limited-threads 2]
      [--skip-default] [--skip-limited] [--hugetlb] [--no-warmup] [--from-disk]

Programs (no paths are built in: each other program is given as its binary
and its model):
  ours            `brintle-speech-mlx transcribe --max-tokens T` with
                  BRINTLE_PHASE_TIMES=1 on the generated 0.6B 4-bit model
                  (--model-dir, default the one bench/goals.py uses).
  transcribe.cpp  `transcribe-cli -m MODEL.gguf -l en --threads N` with
                  TRANSCRIBE_PERF_DEBUG=1 (its perf breakdown). It has no
                  token cap: it always generates up to its budget (random
                  weights never end a turn), so its equal-work time is
                  computed from its phase times (below).
  qwen-asr        `qwen_asr -d DIR -i WAV --language English --debug -t N`
                  (DIR: the dense bfloat16 export of the same model, see
                  tools/export_dense_checkpoint.py). It has no token cap
                  either, but with a forced language it writes each token to
                  stdout as it is generated: the harness counts those writes
                  and kills it at the T-th, so its whole-process figures are
                  for T tokens (minus an orderly exit); its step time is the
                  spacing of those writes.

Equal work: T tokens (default 7, random weights never end a turn), the first
from the prefill and T-1 decode steps, as ours does with --max-tokens T.
"equal-work phases" = load + features + encoder + prefill + (T-1) x step;
"equal-work wall" = wall - (steps run - (T-1)) x step (the whole process
with the surplus steps taken off; for programs that stop at T it is the wall).

Environments: "default" (each program's own thread count: all CPUs) and
"limited" (ours BRINTLE_THREADS=L BRINTLE_KERNELS=avx2, the others given L
threads, and OPENBLAS_NUM_THREADS=L for all); --hugetlb adds
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 to every run. Each round runs every
program in every environment, the program order rotating from round to round.
"""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import e2e_common as C  # noqa: E402
import goals as G  # noqa: E402


# ---------------------------------------------------------------- one process

def read_stream(fd, sink):
    """Chunks of a pipe as (seconds since spawn, bytes), until end of file."""
    while True:
        b = os.read(fd, 65536)
        if not b:
            break
        sink.append((time.monotonic(), b))


def child_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


def run_timed(cmd, env, kill_after_writes=None):
    """Runs cmd under /usr/bin/time -v; stdout and stderr chunks keep their
    arrival times. With kill_after_writes, the program (not time) is killed
    once its stdout has had that many writes."""
    with tempfile.NamedTemporaryFile(prefix="peer-time-", suffix=".txt") as tf:
        t0 = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-v", "-o", tf.name] + cmd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out, err = [], []
        readers = [threading.Thread(target=read_stream, args=(p.stdout.fileno(), out)),
                   threading.Thread(target=read_stream, args=(p.stderr.fileno(), err))]
        for r in readers:
            r.start()
        killed = False
        if kill_after_writes:
            while p.poll() is None and len(out) < kill_after_writes:
                time.sleep(0.002)
            if p.poll() is None:
                kid = child_of(p.pid)
                if kid:
                    os.kill(kid, signal.SIGKILL)
                    killed = True
        p.wait()
        for r in readers:
            r.join()
        stats = open(tf.name).read()
    res = {"rc": p.returncode, "killed": killed, "t0": t0, "out": out,
           "stderr_lines": [], "stdout": b"".join(c for _, c in out).decode("utf-8", "replace")}
    pending = b""
    for t, chunk in err:
        pending += chunk
        *lines, pending = pending.split(b"\n")
        res["stderr_lines"] += [(t - t0, ln.decode("utf-8", "replace")) for ln in lines]
    if pending:
        res["stderr_lines"].append((err[-1][0] - t0, pending.decode("utf-8", "replace")))
    res.update(time_v(stats))
    return res


def time_v(text):
    row = {}
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Elapsed (wall clock) time"):
            v = line.rsplit(" ", 1)[1].split(":")
            row["wall"] = sum(float(x) * 60 ** i for i, x in enumerate(reversed(v)))
        elif line.startswith("User time (seconds):"):
            row["user"] = float(line.split(":")[1])
        elif line.startswith("System time (seconds):"):
            row["sys"] = float(line.split(":")[1])
        elif line.startswith("Maximum resident set size (kbytes):"):
            row["rss_mb"] = int(line.split(":")[1]) / 1024
    return row


# ---------------------------------------------------------------- programs

class Ours:
    kind = "ours"

    def __init__(self, build, model):
        self.binary = os.path.join(build, "brintle-speech-mlx")
        self.model = model
        self.label = "ours (4-bit)"

    def command(self, wav, tokens, threads, limited):
        env = {"BRINTLE_PHASE_TIMES": "1"}
        if threads:
            env["BRINTLE_THREADS"] = str(threads)
        if limited:
            env["BRINTLE_KERNELS"] = "avx2"
        return env, [self.binary, "transcribe", "--model-dir", self.model, "--locale", "en-US",
                     "--max-tokens", str(tokens), wav]

    def run(self, env, cmd, tokens):
        r = run_timed(cmd, env)
        if r["rc"] != 0:
            raise SystemExit("ours failed (%d): %s" % (r["rc"], "\n".join(l for _, l in r["stderr_lines"][-5:])))
        p = G.phase_times("\n".join(l for _, l in r["stderr_lines"]))
        row = {k: r[k] for k in ("wall", "user", "sys", "rss_mb")}
        row.update(load=p.get("ready"), features=p.get("features"), encoder=p.get("encoder"),
                   prefill=p.get("prefill"), positions=p.get("prefill positions"), step=p.get("per step"),
                   tokens=p.get("tokens"))
        row["steps"] = max(0.0, row["tokens"] - 1)
        return row


class TranscribeCpp:
    kind = "transcribe.cpp"
    BREAKDOWN = re.compile(r"^\s*(mel|enc_build|enc_compute|enc_d2h|prefill_build|prefill_compute|prefill_logits|"
                           r"step_loop)\s+([0-9.]+) ms(.*)$")

    def __init__(self, binary, model):
        self.binary, self.model = binary, model
        name = os.path.basename(model)
        m = re.search(r"-((?:Q|F|BF)[0-9A-Z_]+)\.gguf$", name, re.I)
        self.label = "transcribe.cpp (%s)" % (m.group(1) if m else name)

    def command(self, wav, tokens, threads, limited):
        cmd = [self.binary, "-m", self.model, "-l", "en"]
        if threads:
            cmd += ["--threads", str(threads)]
        return {"TRANSCRIBE_PERF_DEBUG": "1"}, cmd + [wav]

    def run(self, env, cmd, tokens):
        r = run_timed(cmd, env)
        text = [l for _, l in r["stderr_lines"]]
        f, row = {}, {k: r[k] for k in ("wall", "user", "sys", "rss_mb")}
        for line in text:
            m = self.BREAKDOWN.match(line)
            if m:
                f[m.group(1)] = float(m.group(2))
                if m.group(1) == "prefill_compute":
                    row["positions"] = float(re.search(r"T_prompt=(\d+)", m.group(3)).group(1))
                if m.group(1) == "step_loop":
                    s = re.search(r"\((\d+) steps, ([0-9.]+) ms/step\)", m.group(3))
                    row["steps"], row["step"] = float(s.group(1)), float(s.group(2))
            m = re.search(r"timings: load=([0-9.]+) ms", line)
            if m:
                row["load"] = float(m.group(1))
        if "step" not in row or "load" not in row:
            raise SystemExit("%s: no timings in its output (rc %d):\n%s" % (self.label, r["rc"], "\n".join(text[-8:])))
        row.update(features=f["mel"], encoder=f["enc_build"] + f["enc_compute"] + f["enc_d2h"],
                   prefill=f["prefill_build"] + f["prefill_compute"] + f["prefill_logits"],
                   tokens=row["steps"] + 1)
        return row


class QwenAsr:
    kind = "qwen-asr"
    LINE = re.compile(r"^\s*(Mel|Encoder|Prefill): (\d+) \w+ \(([0-9.]+) ms\)")

    def __init__(self, binary, model):
        self.binary, self.model = binary, model
        self.label = "qwen-asr (bf16)"

    def command(self, wav, tokens, threads, limited):
        cmd = [self.binary, "-d", self.model, "-i", wav, "--language", "English", "--debug"]
        if threads:
            cmd += ["-t", str(threads)]
        return {}, cmd

    def run(self, env, cmd, tokens):
        r = run_timed(cmd, env, kill_after_writes=tokens)
        row = {k: r[k] for k in ("wall", "user", "sys", "rss_mb")}
        f = {}
        for t, line in r["stderr_lines"]:
            m = self.LINE.match(line)
            if m:
                f[m.group(1)] = float(m.group(3))
                if m.group(1) == "Prefill":
                    row["positions"] = float(m.group(2))
            if line.startswith("Model loaded."):
                row["load"] = t * 1000.0  # from the spawn: it writes no load time of its own
        writes = [t for t, _ in r["out"]]
        if "Prefill" not in f or len(writes) < 2:
            raise SystemExit("%s: no phase lines or tokens in its output (rc %d):\n%s" % (
                self.label, r["rc"], "\n".join(l for _, l in r["stderr_lines"][-8:])))
        n = min(len(writes), tokens)
        row.update(features=f.get("Mel"), encoder=f.get("Encoder"), prefill=f["Prefill"],
                   step=(writes[n - 1] - writes[0]) * 1000.0 / (n - 1), tokens=float(n), steps=float(n - 1),
                   killed=r["killed"])
        return row


# ---------------------------------------------------------------- series

def equal_work(row, tokens):
    extra = row["steps"] - (tokens - 1)
    row["equal wall"] = row["wall"] - extra * row["step"] / 1000.0
    parts = [row.get(k) for k in ("load", "features", "encoder", "prefill")]
    row["equal phases"] = (sum(parts) + (tokens - 1) * row["step"]) / 1000.0 if None not in parts else None
    return row


COLUMNS = [("wall", "wall s"), ("equal wall", "equal-work wall s"), ("equal phases", "equal-work phases s"),
           ("user", "user s"), ("sys", "sys s"), ("rss_mb", "peak RSS MB"), ("load", "load ms"),
           ("features", "features ms"), ("encoder", "encoder ms"), ("prefill", "prefill ms"),
           ("positions", "prefill positions"), ("step", "step ms"), ("tokens", "tokens run")]


def span(xs):
    xs = [x for x in xs if x is not None]
    if not xs:
        return "-"
    if min(xs) == max(xs):
        return G.fmt(xs[0])
    return G.span(xs)


def table(results, programs, envs):
    head = ["program", "env"] + [c[1] for c in COLUMNS]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for env_name, _ in envs:
        for prog in programs:
            rows = results[(env_name, prog.label)]
            cells = [prog.label, env_name] + [span([r.get(k) for r in rows]) for k, _ in COLUMNS]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--model-dir", help="our model directory (default: the generated 0.6B 4-bit one)")
    ap.add_argument("--wav", help="16 kHz mono WAV (default: the 11 s LibriVox clip of bench/goals.py)")
    ap.add_argument("--transcribe-cpp", nargs=2, action="append", default=[], metavar=("BINARY", "GGUF"))
    ap.add_argument("--qwen-asr", nargs=2, action="append", default=[], metavar=("BINARY", "MODEL_DIR"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tokens", type=int, default=7, help="tokens per transcription (equal work)")
    ap.add_argument("--threads", type=int, default=0, help="threads in the default environment (0: each "
                    "program's own default)")
    ap.add_argument("--limited-threads", type=int, default=2)
    ap.add_argument("--skip-default", action="store_true")
    ap.add_argument("--skip-limited", action="store_true")
    ap.add_argument("--hugetlb", action="store_true", help="GLIBC_TUNABLES=glibc.malloc.hugetlb=1 for every run")
    ap.add_argument("--no-warmup", action="store_true")
    ap.add_argument("--from-disk", action="store_true", help="drop every program's model files from the page cache "
                    "before the warm-up, which then reads them from disk (see bench/goals.py)")
    a = ap.parse_args()

    build = os.path.abspath(a.build_dir)
    os.environ.setdefault("BRINTLE_BINARY_DIR", build)
    programs = [Ours(build, os.path.abspath(a.model_dir) if a.model_dir else C.model_dir())]
    programs += [TranscribeCpp(os.path.abspath(b), os.path.abspath(m)) for b, m in a.transcribe_cpp]
    programs += [QwenAsr(os.path.abspath(b), os.path.abspath(m)) for b, m in a.qwen_asr]
    envs = []
    if not a.skip_default:
        envs.append(("default" if not a.threads else "%d threads" % a.threads, a.threads))
    if not a.skip_limited:
        envs.append(("limited %d" % a.limited_threads, a.limited_threads))
    base_env = dict(os.environ)
    if a.hugetlb:
        base_env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1"

    print(G.machine())
    with tempfile.TemporaryDirectory(prefix="peer-series-") as work:
        wav = os.path.abspath(a.wav) if a.wav else os.path.join(work, "speech11.wav")
        if not a.wav:
            C.write_wav(wav, C.speech_pcm(11.0))

        def prepared(prog, env_name, threads):
            limited = env_name.startswith("limited")
            extra, cmd = prog.command(wav, a.tokens, threads, limited)
            if limited:
                extra["OPENBLAS_NUM_THREADS"] = str(threads)
            if a.hugetlb:
                extra["GLIBC_TUNABLES"] = base_env["GLIBC_TUNABLES"]
            return extra, cmd

        commands = []
        for env_name, threads in envs:
            for prog in programs:
                extra, cmd = prepared(prog, env_name, threads)
                commands.append("%s [%s]: %s" % (prog.label, env_name, " ".join(
                    ["%s=%s" % kv for kv in sorted(extra.items())] + [shlex.quote(c) for c in cmd])))

        def once(prog, env_name, threads):
            extra, cmd = prepared(prog, env_name, threads)
            return equal_work(prog.run(dict(base_env, **extra), cmd, a.tokens), a.tokens)

        if a.from_disk:
            print("model files read from disk again: %.0f MiB"
                  % (G.drop_from_page_cache([p.model for p in programs]) / 2**20))
        if not a.no_warmup:  # page cache and first-run effects out of the way
            for prog in programs:
                once(prog, envs[0][0], envs[0][1])
        results = {(e, p.label): [] for e, _ in envs for p in programs}
        for rnd in range(a.rounds):
            order = programs[rnd % len(programs):] + programs[:rnd % len(programs)]
            for env_name, threads in envs:
                for prog in order:
                    row = once(prog, env_name, threads)
                    results[(env_name, prog.label)].append(row)
                    print("  round %d %-28s %-10s wall %.2f s, equal-work wall %.2f s, step %.1f ms, %d positions"
                          % (rnd + 1, prog.label, env_name, row["wall"], row["equal wall"], row["step"],
                             row.get("positions") or 0), file=sys.stderr)

    print("\n## Whole-process transcription, %s, %d tokens, %d rounds (median (min-max))\n" % (
        "given WAV" if a.wav else "11 s LibriVox speech", a.tokens, a.rounds))
    print(table(results, programs, envs))
    print("\nEqual work: %d tokens = prefill + %d decode steps. ours stops there (--max-tokens); transcribe.cpp "
          "has no cap and runs to its own budget: its equal-work figures take the surplus steps off (step time "
          "from its perf breakdown); qwen-asr is killed at its %d-th streamed token (step = spacing of those "
          "writes; its load is the time from spawn to its \"Model loaded.\" line)." % (a.tokens, a.tokens - 1,
                                                                                     a.tokens))
    if a.hugetlb:
        print("All runs with GLIBC_TUNABLES=glibc.malloc.hugetlb=1.")
    print("\nCommands (each under /usr/bin/time -v):\n")
    for c in commands:
        print("- `%s`" % c)
    print("\n" + G.machine())


if __name__ == "__main__":
    main()
