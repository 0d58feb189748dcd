#!/usr/bin/python3
"""brintle-speech-mlx serve end to end on the generated 0.6B 4-bit model with
real speech pushed as PCM at real-time pace, the way the host does it:

"ready"; "start_pcm" (locale en-US), 15 s of speech as "pcm" lines of 100 ms,
"stop" -> "start", partial results while the audio flows (none before 0.8 s of
audio has been sent, at most one per pass: the first after 0.8 s, then one per
further second of a segment), exactly one final result after "stop" and then
"end"; a second PCM session on the same process; "shutdown" exits 0.

Environment: BRINTLE_MLX_BIN, BRINTLE_BINARY_DIR, BRINTLE_SOURCE_DIR,
BRINTLE_TOKENIZER_DIR.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_common as C  # noqa: E402

PIECE = 1600  # 100 ms
# Longest wait for one event. Idle, the final result comes a few seconds after
# "stop"; on a machine with every core busy the passes were measured 7.6 times
# slower with the process getting about a quarter of a core, which took a
# 15 s session past 90 s. The limit only bounds a hung program: a slow one
# must still deliver every event, and the final text is checked in full.
EVENT_TIMEOUT = 600.0


class Serve:
    def __init__(self, binary, model):
        self.p = subprocess.Popen([binary, "serve", "--model-dir", model], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.events = queue.Queue()
        self.err = []
        self.nonjson = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            t = time.monotonic()
            try:
                e = json.loads(line)
            except ValueError:
                self.nonjson.append(line)  # the weight loader's progress lines
                continue
            self.events.put((t, e))
        self.events.put((time.monotonic(), None))

    def _read_err(self):
        for line in self.p.stderr:
            self.err.append(line.decode("utf-8", "replace"))

    def send(self, obj):
        self.p.stdin.write((json.dumps(obj) + "\n").encode())

    def next_event(self, timeout=EVENT_TIMEOUT):
        t, e = self.events.get(timeout=timeout)
        if e is None:
            raise AssertionError("standard output closed; stderr:\n" + "".join(self.err[-20:]))
        return t, e

    def until(self, kind, timeout=EVENT_TIMEOUT):
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            t, e = self.next_event(max(0.1, deadline - time.monotonic()))
            seen.append((t, e))
            if isinstance(e, dict) and e.get("type") == kind:
                return seen


def session(s, pcm, label):
    """One PCM session at real-time pace; returns the checked event list."""
    s.send({"type": "start_pcm", "locale": "en-US"})
    t0 = time.monotonic()
    sent_08 = None  # when 0.8 s of audio had been written
    for i in range(0, pcm.size, PIECE):
        target = t0 + i / 16000.0
        now = time.monotonic()
        if target > now:
            time.sleep(target - now)
        s.send({"type": "pcm", "data": C.pcm_base64(pcm[i:i + PIECE])})
        if sent_08 is None and i + PIECE >= 12800:
            sent_08 = time.monotonic()
    t_stop = time.monotonic()
    s.send({"type": "stop"})
    events = s.until("end")
    types = [e.get("type") for _, e in events]
    assert all(isinstance(e, dict) for _, e in events), events
    assert "error" not in types, "%s: error event %s" % (label, events)
    assert types[0] == "start", "%s: first event %s" % (label, types)
    assert types[-1] == "end" and types.count("end") == 1, "%s: %s" % (label, types)
    assert set(types) <= {"start", "level", "result", "end"}, "%s: unexpected events %s" % (label, types)
    results = [(t, e) for t, e in events if e["type"] == "result"]
    finals = [(t, e) for t, e in results if e.get("isFinal") is True]
    partials = [(t, e) for t, e in results if e.get("isFinal") is False]
    assert len(finals) == 1, "%s: %d final results: %s" % (label, len(finals), results)
    assert len(partials) + len(finals) == len(results), "%s: result without boolean isFinal" % label
    assert results[-1][1].get("isFinal") is True, "%s: a partial after the final result" % label
    assert finals[0][0] >= t_stop, "%s: final result before stop was sent" % label
    for _, e in results:
        assert isinstance(e.get("text"), str) and e["text"], "%s: empty or missing text %s" % (label, e)
    seconds = pcm.size / 16000.0
    # A partial pass still running at "stop" is cancelled (the final pass
    # supersedes it), so on a slow or busy machine a session within one
    # segment may end with its final result alone. A session that fills a
    # segment always has one: the pass over a full segment is never cancelled.
    assert partials or seconds < 13.5, "%s: no partial result during %.1f s of real-time audio" % (label, seconds)
    if partials:
        assert partials[0][0] >= sent_08, "%s: partial result before 0.8 s of audio was sent" % label
    # One pass after 0.8 s of a segment, then one per further second (segments hold at most 13.5 s).
    segments = int(seconds // 13.5) + 1
    bound = int((seconds - 0.8) // 1.0) + 1 + segments
    assert len(partials) <= bound, "%s: %d partial results for %.1f s of audio" % (label, len(partials), seconds)
    # Two consecutive partials never carry the same text (unchanged passes write nothing).
    for (_, a), (_, b) in zip(partials, partials[1:]):
        assert a["text"] != b["text"], "%s: repeated partial %r" % (label, a["text"])
    print("%s: %.1f s of audio, %d partial results (first %s after start_pcm), final %.2f s after stop"
          % (label, seconds, len(partials), ("%.2f s" % (partials[0][0] - t0)) if partials else "none",
             finals[0][0] - t_stop))
    return events


def main():
    sys.stdout.reconfigure(line_buffering=True)
    binary = os.environ["BRINTLE_MLX_BIN"]
    model = C.model_dir()
    s = Serve(binary, model)
    try:
        first = s.until("ready", timeout=180)
        assert first[0][1] == {"type": "loading", "variant": "0.6b"}, first[0]
        session(s, C.speech_pcm(15.0), "15 s session")   # crosses the 13.5 s segment limit
        session(s, C.short_speech_pcm(), "6 s session")  # same process, caches from the first
        s.send({"type": "shutdown"})
        rc = s.p.wait(timeout=60)
        assert rc == 0, "shutdown exit status %d\n%s" % (rc, "".join(s.err[-20:]))
        rest = []
        while True:
            _, e = s.events.get(timeout=10)
            if e is None:
                break
            rest.append(e)
        assert rest == [], "events after shutdown: %s" % rest
    finally:
        if s.p.poll() is None:
            s.p.kill()
            s.p.wait()
    print("serve: sessions on real speech behave as the host expects")


if __name__ == "__main__":
    main()
