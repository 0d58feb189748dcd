#!/usr/bin/python3
"""End-to-end timings of brintle-speech-mlx on a generated 0.6B 4-bit model
(random weights, real tokenizer). Run by hand, not a test:

  bench/e2e_timing.py --build-dir build [--skip-serve] [--skip-transcribe]
  bench/e2e_timing.py --build-dir build --passes [--base-dir OTHER_BUILD] [--rounds N]
  bench/e2e_timing.py --build-dir build --serve-goals 20 [--cap 30] [--realtime N] [--large]
                      [--binary B] [--phase-log F]

Measures
  recognizer  one pass over 13.5 s of speech through Qwen3ASRModel (the
              e2e_recognizer_driver test tool): first pass after load (cold),
              after clearing the prefix caches, warm repeats (prompt and
              audio-block caches hit), with the session's token limit 192 and
              with 1 token (prefill only), so per-token time can be read off.
  transcribe  `transcribe --locale en-US` of a 13.5 s recording given twice
              (cold, then warm): its own timing lines, real-time factor, peak
              RSS (/usr/bin/time -v).
  serve       "start_pcm" with speech pushed at real-time pace: time to the
              first partial result, partial count, time from "stop" to the
              final result; then 13.5 s pushed at once and "stop" (one final
              pass); peak RSS (VmHWM).

Random weights never emit end of turn: a pass runs to its token limit unless
the repetition-loop cut fires, so token counts are printed beside the times.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e_common as C  # noqa: E402
import numpy as np  # noqa: E402


def header():
    load = os.getloadavg()
    print("nproc %d, load average %.2f %.2f %.2f, %s" % (os.cpu_count(), load[0], load[1], load[2],
                                                        time.strftime("%Y-%m-%d %H:%M:%S")))


def recognizer(build, model, work):
    driver = os.path.join(build, "tests", "e2e_recognizer_driver")
    audio = os.path.join(work, "speech13_5.npy")
    np.save(audio, C.to_float(C.speech_pcm(13.5)))
    base = {"audio": audio, "language": "English", "prefixTokens": []}
    calls = ([dict(base, maxTokens=192)]                        # cold: first pass after load
             + [dict(base, maxTokens=192) for _ in range(3)]    # warm: audio-block hits
             + [dict(base, maxTokens=1) for _ in range(3)]      # warm prefill only
             + [dict(base, maxTokens=192, clearCaches=True)]    # caches cleared, process warm
             + [dict(base, maxTokens=1, clearCaches=True)]
             + [dict(base, maxTokens=448)])                     # the transcribe command's limit
    job = os.path.join(work, "job.json")
    with open(job, "w") as f:
        json.dump({"calls": calls}, f)
    t0 = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-v", driver, model, C.MODEL_ID, job], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, check=True)
    total = time.monotonic() - t0
    out = json.loads(r.stdout.strip().splitlines()[-1])
    res = out["calls"]
    rss = peak_rss_kb(r.stderr)
    print("\n== recognizer (Qwen3ASRModel::transcribeSegmentWithCancellation, 13.5 s, language English)")
    print("load %.2f s; process wall %.2f s; peak RSS %.0f MB" % (out["loadSeconds"], total, rss / 1024))
    names = ["cold (first after load), 192", "warm 192 #1", "warm 192 #2", "warm 192 #3", "warm prefill (1 token) #1",
             "warm prefill (1 token) #2", "warm prefill (1 token) #3", "caches cleared, 192",
             "caches cleared, 1 token", "warm, limit 448 (transcribe)"]
    for n, c in zip(names, res):
        print("  %-30s %.3f s  %3d tokens  hits: prompt %d audio %d, misses %d" % (
            n, c["seconds"], len(c["tokens"]), c["stats"]["promptHits"], c["stats"]["audioBlockHits"],
            c["stats"]["misses"]))
    warm = min(c["seconds"] for c in res[1:4])
    prefill = min(c["seconds"] for c in res[4:7])
    ntok = len(res[1]["tokens"])
    # Cancellation checks are 4 + min(produced, limit - 1): tokens produced before a loop cut.
    produced = 192 if ntok == 192 else res[1]["cancelChecks"] - 4
    per_tok = (warm - prefill) / max(1, produced - 1)
    print("  warm pass %.3f s = prefill %.3f s + %d tokens generated (%d kept after loop cut) at %.1f ms/token"
          % (warm, prefill, produced, ntok, per_tok * 1000))
    print("  cold pass %.3f s; cold prefill (caches cleared) %.3f s" % (res[0]["seconds"], res[8]["seconds"]))
    print("  with the transcribe command's limit 448: %d tokens kept, %.3f s" % (len(res[9]["tokens"]),
                                                                              res[9]["seconds"]))
    return res


def streaming_passes(build, model, work, rounds=3, base=None):
    """The passes of a 10 s streaming session replayed on one model (the
    e2e_recognizer_driver tool): audio 0.8 s, then one second more per pass
    up to 10 s, rollback prefix tokens growing by 25 per pass up to 125 (so
    the later passes go past 256 decoder positions, as random weights make
    them do in `serve`), 30 tokens per pass. Per process: wall time per pass
    (median over the passes after the first), peak RSS and minor page faults.
    With `base`, that build's driver runs too, alternating."""
    audio = C.to_float(C.speech_pcm(10.0))
    calls = []
    lengths = [12800] + list(range(28800, 160001, 16000)) + [160000]
    for i, n in enumerate(lengths):
        path = os.path.join(work, "pass%d.npy" % i)
        np.save(path, audio[:n])
        prefix = [(1000 + 37 * k) % 150000 for k in range(min(25 * i, 125))]
        calls.append({"audio": path, "maxTokens": 30, "language": "English", "prefixTokens": prefix})
    job = os.path.join(work, "passes.json")
    with open(job, "w") as f:
        json.dump({"calls": calls}, f)
    builds = ([("base", base)] if base else []) + [("now", build)]
    got = {n: [] for n, _ in builds}
    for _ in range(rounds):
        for n, b in builds:
            driver = os.path.join(b, "tests", "e2e_recognizer_driver")
            r = subprocess.run(["/usr/bin/time", "-f", "TIME %e %M %R", driver, model, C.MODEL_ID, job],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True)
            out = json.loads(r.stdout.strip().splitlines()[-1])
            secs = [c["seconds"] for c in out["calls"]]
            tline = [l for l in r.stderr.splitlines() if l.startswith("TIME ")][-1].split()
            got[n].append({"first": secs[0], "later": sorted(secs[1:])[len(secs[1:]) // 2],
                           "rss": int(tline[2]) / 1024, "faults": int(tline[3]),
                           "positions": max(c["stats"]["lastPrefillPositions"] + len(c["tokens"]) for c in out["calls"])})
    print("\n== streaming passes of a 10 s session on one model, %d processes per build" % rounds)
    for n, _ in builds:
        for g in got[n]:
            print("  %-5s first pass %.3f s, later passes median %.3f s, peak RSS %.0f MB, minor faults %d" % (
                n, g["first"], g["later"], g["rss"], g["faults"]))
    return got


def peak_rss_kb(time_v_stderr):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", time_v_stderr)
    return float(m.group(1)) if m else float("nan")


def transcribe(build, model, work):
    wav = os.path.join(work, "speech13_5.wav")
    C.write_wav(wav, C.speech_pcm(13.5))
    binary = os.path.join(build, "brintle-speech-mlx")
    t0 = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-v", binary, "transcribe", "--model-dir", model, "--locale", "en-US", wav,
                        wav], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    total = time.monotonic() - t0
    print("\n== transcribe --locale en-US, 13.5 s recording twice in one process (default options, "
          "token limit 448)")
    print("exit %d, process wall %.2f s, peak RSS %.0f MB" % (r.returncode, total, peak_rss_kb(r.stderr) / 1024))
    for line in r.stderr.splitlines():
        if "transcribe file=" in line:
            print("  " + line.split("] ", 1)[-1])
    for line in r.stdout.splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        if e.get("type") == "result":
            print("  result text: %d characters" % len(e.get("text", "")))


class Serve:
    def __init__(self, binary, model, env=None, stderr=subprocess.DEVNULL, variant=None):
        args = [binary, "serve", "--model-dir", model] + (["--variant", variant] if variant else [])
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=stderr, bufsize=0, env=env)
        self.events = []  # (arrival time, event) of the current session
        self._buf = b""
        self._sel = None

    def poll(self, timeout):
        """Reads what has arrived within `timeout` seconds into `events`. The
        pushing loop calls it between pieces, so events are timed as they come."""
        if self._sel is None:
            import selectors
            self._sel = selectors.DefaultSelector()
            self._sel.register(self.p.stdout, selectors.EVENT_READ)
        for _ in self._sel.select(timeout):
            chunk = os.read(self.p.stdout.fileno(), 65536)
            now = time.monotonic()
            self._buf += chunk
            while b"\n" in self._buf:
                line, self._buf = self._buf.split(b"\n", 1)
                try:
                    self.events.append((now, json.loads(line)))
                except ValueError:
                    pass

    def session(self, pcm, realtime):
        """One "start_pcm" session over `pcm` in 100 ms pieces, at real-time
        pace or all at once, then "stop"; returns (start, stop) times once
        "end" has arrived (events in `events`)."""
        self.events.clear()
        self.send({"type": "start_pcm", "locale": "en-US"})
        t_start = time.monotonic()
        for i in range(0, pcm.size, 1600):
            if realtime:
                target = t_start + i / 16000.0
                while time.monotonic() < target:
                    self.poll(max(0.0, target - time.monotonic()))
            self.send({"type": "pcm", "data": C.pcm_base64(pcm[i:i + 1600])})
        t_stop = time.monotonic()
        self.send({"type": "stop"})
        while not any(e.get("type") == "end" for _, e in self.events):
            self.poll(1.0)
        return t_start, t_stop

    def finals(self):
        return [t for t, e in self.events if e.get("type") == "result" and e.get("isFinal") is True]

    def send(self, obj):
        self.p.stdin.write((json.dumps(obj) + "\n").encode())

    def until(self, kind):
        seen = []
        for line in self.p.stdout:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            seen.append((time.monotonic(), e))
            if isinstance(e, dict) and e.get("type") == kind:
                return seen
        raise RuntimeError("serve ended early")

    def faults_and_cpu(self):
        """(minor page faults, CPU seconds user + system) of the process so far."""
        with open("/proc/%d/stat" % self.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        hz = os.sysconf("SC_CLK_TCK")
        return int(fields[7]), (int(fields[11]) + int(fields[12])) / hz

    def hwm_mb(self):
        return self.status_mb("VmHWM")

    def status_mb(self, field):
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return float("nan")


def serve(build, model):
    binary = os.path.join(build, "brintle-speech-mlx")
    t0 = time.monotonic()
    s = Serve(binary, model)
    s.until("ready")
    print("\n== serve (locale en-US; sessions use token limit 192)")
    print("ready after %.2f s" % (time.monotonic() - t0))
    pcm = C.speech_pcm(13.5)
    for run in range(2):
        t_start, t_stop = s.session(pcm, realtime=True)
        partials = [t for t, e in s.events if e.get("type") == "result" and e.get("isFinal") is False]
        final = s.finals()
        first = partials[0] - t_start if partials else float("nan")
        print("  real-time session %d: first partial %.2f s after start_pcm (0.8 s of audio needed), "
              "%d partials over 13.5 s, final %.2f s after stop" % (
                  run + 1, first, len(partials), (final[0] - t_stop) if final else float("nan")))
    # All at once, then stop: the final pass over the whole 13.5 s segment.
    for run in range(2):
        _, t_stop = s.session(pcm, realtime=False)
        results = [(t, e.get("isFinal")) for t, e in s.events if e.get("type") == "result"]
        print("  13.5 s pushed at once + stop, run %d: %s" % (
            run + 1, ", ".join("%s %.2f s" % ("final" if f else "partial", t - t_stop) for t, f in results)))
    print("  peak RSS (VmHWM) %.0f MB" % s.hwm_mb())
    s.send({"type": "shutdown"})
    print("  shutdown exit status %d" % s.p.wait(timeout=60))


def serve_goals(build, model, sessions, cap, binary=None, phase_log=None, realtime=1, variant=None):
    """The issue's serve figures: time to "ready", stop -> final of a 10 s
    session at real-time pace (the first `realtime` sessions) and pushed at
    once (the others), with generation capped at `cap` tokens
    (BRINTLE_GENERATION_CAP), and peak RSS over `sessions` sessions.
    `phase_log`: a file that receives the program's phase-times lines.
    Returns the figures as a dict."""
    binary = binary or os.path.join(build, "brintle-speech-mlx")
    env = dict(os.environ, BRINTLE_GENERATION_CAP=str(cap))
    err = subprocess.DEVNULL
    if phase_log:
        env["BRINTLE_PHASE_TIMES"] = "1"
        err = open(phase_log, "a")
    t0 = time.monotonic()
    s = Serve(binary, model, env=env, stderr=err, variant=variant)
    s.until("ready")
    ready = time.monotonic() - t0
    rss_ready = s.hwm_mb()
    faults0, cpu0 = s.faults_and_cpu()
    pcm = C.speech_pcm(10.0)
    finals = []
    counts = []  # (partials, finals, ends) per session
    rss = []  # resident MB after each session's "end"
    for run in range(sessions):
        _, t_stop = s.session(pcm, realtime=run < realtime)
        final = s.finals()
        finals.append((final[0] - t_stop) if final else float("nan"))
        counts.append((sum(1 for _, e in s.events if e.get("type") == "result" and e.get("isFinal") is False),
                       len(final), sum(1 for _, e in s.events if e.get("type") == "end")))
        rss.append(s.status_mb("VmRSS"))
    hwm = s.hwm_mb()
    faults1, cpu1 = s.faults_and_cpu()
    print("\n== serve goals (generation cap %d): ready %.3f s, RSS at ready %.0f MB" % (cap, ready, rss_ready))
    rt = finals[:realtime]
    print("  real-time 10 s sessions: final after stop " + " ".join("%.3f" % f for f in rt) + " s")
    rest = sorted(finals[realtime:])
    if rest:
        print("  %d sessions pushed at once: stop -> final median %.3f s (%.3f-%.3f)" % (
            len(rest), rest[len(rest) // 2], rest[0], rest[-1]))
    bad = [i for i, c in enumerate(counts) if c[1] != 1 or c[2] != 1]
    print("  every session: exactly one final result and one end: %s" % ("yes" if not bad else "NO, sessions %s" % bad))
    print("  peak RSS (VmHWM) over %d sessions %.0f MB" % (sessions, hwm))
    print("  RSS after each session (MB): " + " ".join("%.0f" % r for r in rss))
    print("  after ready: %.0f minor page faults and %.1f s of CPU per session" % (
        (faults1 - faults0) / sessions, (cpu1 - cpu0) / sessions))
    s.send({"type": "shutdown"})
    s.p.wait(timeout=60)
    return {"ready": ready, "realtime": rt, "pushed": rest, "hwm_mb": hwm, "rss_ready_mb": rss_ready,
            "faults": (faults1 - faults0) / sessions, "cpu": (cpu1 - cpu0) / sessions}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--skip-serve", action="store_true")
    ap.add_argument("--skip-transcribe", action="store_true")
    ap.add_argument("--skip-recognizer", action="store_true")
    ap.add_argument("--passes", action="store_true",
                    help="only the streaming passes of a 10 s session on one model (with --base-dir: both builds)")
    ap.add_argument("--base-dir", help="with --passes: a base build to run alternately")
    ap.add_argument("--rounds", type=int, default=3, help="with --passes: processes per build")
    ap.add_argument("--serve-goals", type=int, default=0, metavar="SESSIONS",
                    help="only the serve goal figures over SESSIONS sessions (generation capped)")
    ap.add_argument("--cap", type=int, default=30, help="generation cap for --serve-goals")
    ap.add_argument("--binary", help="brintle-speech-mlx to run (default: the build directory's)")
    ap.add_argument("--phase-log", metavar="FILE", help="with --serve-goals: append the phase-times lines here")
    ap.add_argument("--realtime", type=int, default=1, metavar="N",
                    help="with --serve-goals: the first N sessions at real-time pace (default 1)")
    ap.add_argument("--large", action="store_true", help="the 1.7B 8-bit model instead of the 0.6B 4-bit one")
    a = ap.parse_args()
    build = os.path.abspath(a.build_dir)
    os.environ.setdefault("BRINTLE_BINARY_DIR", build)
    model = C.model_dir(size="large", bits=8) if a.large else C.model_dir()
    header()
    if a.passes:
        with tempfile.TemporaryDirectory(prefix="e2e-bench-") as work:
            streaming_passes(build, model, work, a.rounds, a.base_dir and os.path.abspath(a.base_dir))
        header()
        return
    if a.serve_goals:
        serve_goals(build, model, a.serve_goals, a.cap, a.binary and os.path.abspath(a.binary), a.phase_log,
                    a.realtime, "1.7b" if a.large else None)
        header()
        return
    with tempfile.TemporaryDirectory(prefix="e2e-bench-") as work:
        if not a.skip_recognizer:
            recognizer(build, model, work)
        if not a.skip_transcribe:
            transcribe(build, model, work)
        if not a.skip_serve:
            serve(build, model)
    header()


if __name__ == "__main__":
    main()
