#!/usr/bin/python3
"""The speed and memory goals of brintle-speech-mlx in one run, for one build
or for a base build and this one side by side (runs interleaved, medians).
Run by hand on an otherwise idle machine, not a test:

  bench/goals.py --build-dir build/release [--base-dir OTHER_BUILD] [--runs 5]
                 [--sessions 20] [--cap 30] [--large] [--skip ROWS]
                 [--serve-rounds R] [--realtime N] [--serve-large]
                 [--variants threads2,avx2,int8,busy8,busy8s] [--gap SECONDS] [--from-disk]

Variants run this build again in the same interleaved series: `threadsN`
with BRINTLE_THREADS=N, `avx2` with BRINTLE_KERNELS=avx2, `int8` with
BRINTLE_GEMM_INT8=1 (the many-row 4/5-bit products on the int8-activation
tile, see src/compute/README.md), `busyN` beside N
CPU-bound processes (started before each of the variant's runs and stopped
after it; the contention row is its figure against the plain one). `busyNs`
starts them in a session of their own, as a build started from a terminal
runs on a desktop: with the kernel's automatic session groups (or a desktop's
per-application cgroups) the scheduler then shares the CPUs between the two
groups first, and between the threads inside each group after that; `busyN`
shares them among all the threads alike.

Rows (0.6B 4-bit generated model, random weights, real tokenizer):
  transcribe  whole process `transcribe --max-tokens 7` of 11 s of LibriVox
              speech: wall, user and system time, peak RSS, and the phase
              times the program writes with BRINTLE_PHASE_TIMES=1.
  network     qwen3asr_network_bench, 3 processes of 5 repetitions each:
              encoder of 13.5 s cold and with the leading block cached,
              prefill of 230 positions, one decode step (--large adds the
              1.7B 8-bit model); "first" is a process's first repetition (its
              memory touched for the first time), "steady" the median of the
              other four.
  serve       `serve` with generation capped at --cap tokens: time to "ready",
              stop -> final of 10 s sessions at real-time pace (the first
              --realtime of each process) and pushed at once (the others),
              peak RSS over --sessions sessions; --serve-rounds processes per
              build, alternating between the builds; --serve-large runs these
              rows on the 1.7B 8-bit model.

A base directory needs `brintle-speech-mlx` and `bench/qwen3asr_network_bench`
at the same places as in a build tree; both builds use the same model files.
"""

import argparse
import contextlib
import json
import os
import re
import statistics
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import e2e_common as C  # noqa: E402
import e2e_timing as T  # noqa: E402


def machine():
    flags = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    isa = [x for x in ("avx2", "fma", "f16c", "avx512f", "avx512bw", "avx512vl", "avx512_vnni", "avx512_bf16")
           if x in flags]
    load = os.getloadavg()
    return "%d CPUs, %s; load average %.2f %.2f %.2f; %s" % (
        os.cpu_count(), " ".join(isa), load[0], load[1], load[2], time.strftime("%Y-%m-%d %H:%M:%S"))


@contextlib.contextmanager
def variant_env(env, busy):
    """os.environ with `env` added and busy = (N, own session) CPU-bound
    processes running."""
    saved = dict(os.environ)
    os.environ.update(env)
    count, own_session = busy
    if own_session and count:
        # One process in a new session that forks the others: one session
        # for all of them, as for the jobs of one build.
        hogs = [subprocess.Popen([sys.executable, "-c",
                                  "import os\nfor _ in range(%d):\n    if os.fork() == 0: break\nwhile 1: pass" % (count - 1)],
                                 start_new_session=True)]
    else:
        hogs = [subprocess.Popen([sys.executable, "-c", "while 1: pass"]) for _ in range(count)]
    try:
        if hogs:
            time.sleep(0.5)  # let the scheduler spread them first
        yield
    finally:
        for h in hogs:
            if own_session:
                os.killpg(h.pid, signal.SIGKILL)
            else:
                h.kill()
            h.wait()
        os.environ.clear()
        os.environ.update(saved)


def parse_variants(text, build):
    out = []
    for v in filter(None, text.split(",")):
        m = re.fullmatch(r"threads(\d+)|avx2|int8|busy(\d+)(s?)", v)
        if not m:
            sys.exit("unknown variant %r (threadsN, avx2, int8, busyN, busyNs)" % v)
        if m.group(1):
            out.append((v, build, {"BRINTLE_THREADS": m.group(1)}, (0, False)))
        elif v == "avx2":
            out.append((v, build, {"BRINTLE_KERNELS": "avx2"}, (0, False)))
        elif v == "int8":
            out.append((v, build, {"BRINTLE_GEMM_INT8": "1"}, (0, False)))
        else:
            out.append((v, build, {}, (int(m.group(2)), m.group(3) == "s")))
    return out


def drop_from_page_cache(paths):
    """Drops the cached pages of these files (every regular file of a
    directory), so that the next program to open them reads them from disk
    and the page cache holds them as a file read from disk is held. A file
    just written (a generated model) is held in the write path's small
    folios; one read from disk in large ones, which a mapping can map whole
    (2 MiB at a time). Returns the bytes dropped."""
    total = 0
    for path in paths:
        files = [path] if os.path.isfile(path) else [
            os.path.join(d, f) for d, _, names in os.walk(path) for f in names]
        for f in files:
            if not os.path.isfile(f) or f.endswith(".lock"):
                continue
            fd = os.open(f, os.O_RDONLY)
            try:
                os.fsync(fd)  # dirty pages would stay
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                total += os.fstat(fd).st_size
            finally:
                os.close(fd)
    return total


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def span(xs):
    return "%s (%s-%s)" % (fmt(med(xs)), fmt(min(xs)), fmt(max(xs))) if xs else "-"


def fmt(x):
    return ("%.3f" % x) if abs(x) < 10 else ("%.1f" % x)


PHASE = re.compile(r"phase-times (load|pass): (.*)")


def transcribe_once(build, model, clip):
    env = dict(os.environ, BRINTLE_PHASE_TIMES="1")
    r = subprocess.run(["/usr/bin/time", "-f", "TIME %e %U %S %M", os.path.join(build, "brintle-speech-mlx"),
                        "transcribe", "--model-dir", model, "--locale", "en-US", "--max-tokens", "7", clip],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env, check=True)
    row = phase_times(r.stderr)
    for line in r.stderr.splitlines():
        if line.startswith("TIME "):
            wall, user, sys_, rss = line.split()[1:]
            row.update(wall=float(wall), user=float(user), sys=float(sys_), rss_mb=int(rss) / 1024)
    return row


def phase_times(stderr):
    """The figures of the "phase-times" lines brintle-speech-mlx writes with
    BRINTLE_PHASE_TIMES=1: name -> value (ms, counts, MiB as written)."""
    row = {}
    for line in stderr.splitlines():
        m = PHASE.search(line)
        if m:
            for part in m.group(2).split(", "):
                words = part.split()
                if words[-1] in ("ms", "MiB"):
                    words = words[:-1]
                try:
                    row[" ".join(words[:-1])] = float(words[-1])
                except ValueError:
                    pass
    return row


def network_once(build, large):
    binary = os.path.join(build, "bench", "qwen3asr_network_bench")
    env = dict(os.environ)
    if large:
        env["QWEN3ASR_BENCH_LARGE"] = "1"
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run([binary, "--benchmark_out_format=json", "--benchmark_out=" + f.name,
                        "--benchmark_repetitions=5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                       check=True)
        result = json.load(open(f.name))
    # Per benchmark: the first repetition (the process's first passes: weights,
    # per-thread buffers and key/value caches touched for the first time) and
    # the median of the other four (steady state).
    runs = {}
    for b in result["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        runs.setdefault(b["name"].split("/real_time")[0], []).append(b["real_time"] * unit)
    out = {}
    for name, times in runs.items():
        out[name + " first"] = times[0]
        out[name + " steady"] = statistics.median(times[1:]) if len(times) > 1 else times[0]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--base-dir")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--cap", type=int, default=30)
    ap.add_argument("--large", action="store_true")
    ap.add_argument("--serve-rounds", type=int, default=1, help="serve processes per build, interleaved")
    ap.add_argument("--realtime", type=int, default=1, help="real-time sessions at the start of each serve process")
    ap.add_argument("--serve-large", action="store_true", help="serve rows with the 1.7B 8-bit model")
    ap.add_argument("--skip", default="", help="comma-separated rows to leave out: transcribe,network,serve")
    ap.add_argument("--gap", type=float, default=0.0,
                    help="seconds of idle before each transcribe run: long enough, and a virtual machine's host "
                         "takes back the memory the last process freed, so the run pays its first touch as a "
                         "process started after a pause does")
    ap.add_argument("--from-disk", action="store_true",
                    help="drop the model files from the page cache first, so the warm-up run reads them from disk "
                         "(the state of a checkpoint read since it was written) instead of as the generator wrote them")
    ap.add_argument("--variants", default="", help="comma-separated: threadsN, avx2, int8, busyN, busyNs (this build again)")
    a = ap.parse_args()
    skip = set(filter(None, a.skip.split(",")))
    now = os.path.abspath(a.build_dir)
    builds = [("now", now, {}, (0, False))]
    if a.base_dir:
        builds.insert(0, ("base", os.path.abspath(a.base_dir), {}, (0, False)))
    builds += parse_variants(a.variants, now)
    os.environ.setdefault("BRINTLE_BINARY_DIR", now)
    model = C.model_dir()
    os.environ.setdefault("BRINTLE_BENCH_MODEL_DIR", model)
    print(machine())
    if a.from_disk:
        serve_dirs = [C.model_dir(size="large", bits=8)] if a.serve_large and "serve" not in skip else []
        print("model files read from disk again: %.0f MiB" % (drop_from_page_cache([model] + serve_dirs) / 2**20))

    with tempfile.TemporaryDirectory(prefix="goals-") as work:
        if "transcribe" not in skip:
            clip = os.path.join(work, "speech11.wav")
            C.write_wav(clip, C.speech_pcm(11.0))
            # Page cache and first-run effects out of the way. With --from-disk
            # this build reads the files first: how the first reader maps them
            # decides the size of the page cache's folios for every later run.
            warm = [b for _, b, _, _ in builds]
            for b in dict.fromkeys(warm[::-1] if a.from_disk else warm):
                transcribe_once(b, model, clip)
            rows = {n: [] for n, *_ in builds}
            for _ in range(a.runs):
                for n, b, env, busy in builds:
                    time.sleep(a.gap)
                    with variant_env(env, busy):
                        rows[n].append(transcribe_once(b, model, clip))
            print("\n== whole-process transcribe, 11 s, 7 tokens (%d runs each, median (min-max))" % a.runs)
            keys = ["wall", "user", "sys", "rss_mb", "tokenizer", "weights", "features", "encoder", "prefill",
                    "per step"]
            for k in keys:
                print("  %-10s" % k + "".join("  %s: %-26s" % (n, span([r[k] for r in rows[n] if k in r]))
                                               for n, *_ in builds))

        if "network" not in skip:
            rows = {n: {} for n, *_ in builds}
            for _ in range(3):
                for n, b, env, busy in builds:
                    with variant_env(env, busy):
                        got = network_once(b, a.large)
                    for k, v in got.items():
                        rows[n].setdefault(k, []).append(v)
            print("\n== qwen3asr_network_bench, ms (median (min-max))")
            for k in rows[builds[-1][0]]:
                print("  %-32s" % k + "".join("  %s: %-26s" % (n, span(rows[n].get(k, []))) for n, *_ in builds))

        if "serve" not in skip:
            serve_model = C.model_dir(size="large", bits=8) if a.serve_large else model
            got = {n: [] for n, *_ in builds}
            for _ in range(a.serve_rounds):
                for n, b, env, busy in builds:
                    print("\n[%s] %s" % (n, b), end="")
                    with variant_env(env, busy):
                        got[n].append(T.serve_goals(b, serve_model, a.sessions, a.cap, realtime=a.realtime,
                                                    variant="1.7b" if a.serve_large else None))
            print("\n== serve%s, generation cap %d, %d rounds of %d sessions (%d real-time), s / MB (median (min-max))"
                  % (" 1.7B-8bit" if a.serve_large else "", a.cap, a.serve_rounds, a.sessions, a.realtime))
            for k, pick in (("ready", lambda g: [g["ready"]]), ("real-time stop->final", lambda g: g["realtime"]),
                            ("pushed stop->final", lambda g: g["pushed"]), ("peak RSS MB", lambda g: [g["hwm_mb"]]),
                            ("minor faults/session", lambda g: [g["faults"]]),
                            ("CPU s/session", lambda g: [g["cpu"]])):
                print("  %-22s" % k + "".join("  %s: %-26s" % (n, span([x for g in got[n] for x in pick(g)]))
                                               for n, *_ in builds))
    print("\n" + machine())


if __name__ == "__main__":
    main()
