#!/usr/bin/python3
"""Stand-ins for brintle-speech and brintle-speech-mlx when testing the
brintle-dictate process plumbing: they speak the programs' JSON-line protocol
and record what they were sent in $FAKE_DIR.

  hotkey   prints {"type": T} for every line T appended to $FAKE_DIR/taps
           (each line once, also across restarts)
           (T "exit" ends it with status 1); ends at the end of its input
  overlay  appends every input line to $FAKE_DIR/overlay
  paste    appends its whole input to $FAKE_DIR/typed, prints "ok"
  serve    "loading", "ready"; on "start" a partial result, on "stop" the
           final result "final words from serve" and "end", on "abort"
           "end"; "shutdown" or the end of input ends it. With
           $FAKE_DIR/serve-crash present, the first "start" kills the
           process instead (the file is removed). With $FAKE_DIR/serve-broken
           present, it fails to load the model (model_load_failed, exit 1)
           instead.
  listen   a partial result; "stop" gives "final words from listen", "end".
           Both recognisers send a level every 0.2 s while they capture, as
           the real ones do while audio arrives. With
           $FAKE_DIR/recogniser-fault present (removed when used), the next
           dictation gives the partial results "partial words" and "the
           words so far", then fails as the file says: "audio_engine_failed"
           (that error, then "end", as when the audio server dies) or
           "crash" (the process kills itself with SIGKILL).
           While $FAKE_DIR/final-hold exists, listen keeps its final result
           after "stop" (it waits for the file to go).
           With $FAKE_DIR/listen-flood present, it first starts `yes` on
           the same output (its pid in $FAKE_DIR/yes-pid), which floods it
           and keeps it open after listen has ended.
  devices  one microphone, {"uid": "mic-1", "name": "Fake Mic"}

Every start and end is appended to $FAKE_DIR/log as "<command> start|exit".
"""
import json
import os
import signal
import sys
import threading
import time

DIR = os.environ["FAKE_DIR"]
TAPS = os.path.join(DIR, "taps")


def tap_lines():
    if not os.path.exists(TAPS):
        return []
    with open(TAPS) as f:
        return f.read().splitlines()



def log(text):
    with open(os.path.join(DIR, "log"), "a") as f:
        f.write(text + "\n")


OUT = threading.Lock()


def emit(obj):
    with OUT:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Levels:
    """A level line every 0.2 s while capturing."""

    def __init__(self):
        self.capturing = False
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            time.sleep(0.2)
            with self.lock:
                if self.capturing:
                    emit({"type": "level", "value": 0.3})

    def set(self, on):
        with self.lock:
            self.capturing = on


def take_fault():
    """The fault asked for the next dictation, or None."""
    path = os.path.join(DIR, "recogniser-fault")
    if not os.path.exists(path):
        return None
    fault = open(path).read().strip()
    os.remove(path)
    return fault


def fail(fault, name):
    """The words so far, then the failure."""
    emit({"type": "result", "text": "the words so far", "isFinal": False})
    log(name + " " + fault)
    if fault == "crash":
        os.kill(os.getpid(), signal.SIGKILL)
    emit({"type": "error", "code": "audio_engine_failed", "message": "the audio server connection was lost"})
    emit({"type": "end"})


def hotkey():
    done = threading.Event()

    def read_input():
        for _ in sys.stdin:
            pass
        done.set()

    threading.Thread(target=read_input, daemon=True).start()
    # Each tap is delivered once, also across restarts of the hotkey.
    consumed = os.path.join(DIR, "taps-consumed")
    seen = int(open(consumed).read()) if os.path.exists(consumed) else 0
    while not done.is_set():
        lines = tap_lines()
        for t in lines[seen:]:
            seen += 1
            with open(consumed, "w") as f:
                f.write(str(seen))
            if t == "exit":  # as when the X server goes away
                log("hotkey exit")
                sys.exit(1)
            emit({"type": t})
        time.sleep(0.02)


def overlay():
    for line in sys.stdin:
        with open(os.path.join(DIR, "overlay"), "a") as f:
            f.write(line)


def paste():
    text = sys.stdin.read()
    with open(os.path.join(DIR, "typed"), "a") as f:
        f.write(text)
    emit({"type": "ok", "length": len(text), "trusted": True})


def serve():
    emit({"type": "loading", "variant": "0.6b"})
    if os.path.exists(os.path.join(DIR, "serve-broken")):
        emit({"type": "error", "code": "model_load_failed",
              "message": "Failed to load model 'morvick/Qwen3-ASR-0.6B-MLX-4bit': "
                         "config.json not found in " + sys.argv[3]})
        log("serve exit")
        sys.exit(1)
    print("Found 1 weight file", flush=True)
    emit({"type": "ready", "variant": "0.6b"})
    levels = Levels()
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        kind = cmd.get("type")
        if kind == "start":
            crash = os.path.join(DIR, "serve-crash")
            if os.path.exists(crash):
                os.remove(crash)
                emit({"type": "start"})
                log("serve crash")
                os.kill(os.getpid(), signal.SIGKILL)
            emit({"type": "start"})
            emit({"type": "level", "value": 0.4})
            emit({"type": "result", "text": "partial words", "isFinal": False})
            fault = take_fault()
            if fault:
                fail(fault, "serve")
            else:
                levels.set(True)
        elif kind == "stop":
            levels.set(False)
            emit({"type": "result", "text": "final words from serve", "isFinal": True})
            emit({"type": "end"})
        elif kind == "abort":
            levels.set(False)
            log("serve abort")
            emit({"type": "end"})
        elif kind == "shutdown":
            log("serve shutdown")
            return


def listen():
    if os.path.exists(os.path.join(DIR, "listen-flood")):
        import subprocess
        flood = subprocess.Popen(["yes"])
        with open(os.path.join(DIR, "yes-pid"), "w") as f:
            f.write(str(flood.pid))
    emit({"type": "start"})
    emit({"type": "result", "text": "partial", "isFinal": False})
    fault = take_fault()
    if fault:
        fail(fault, "listen")
        return
    levels = Levels()
    levels.set(True)
    for line in sys.stdin:
        if line.strip() in ("stop", "abort"):
            levels.set(False)
            log("listen " + line.strip())
            if line.strip() == "stop":
                while os.path.exists(os.path.join(DIR, "final-hold")):
                    time.sleep(0.05)
                emit({"type": "result", "text": "final words from listen", "isFinal": True})
            break
    levels.set(False)
    emit({"type": "end"})


def devices():
    emit([{"uid": "mic-1", "name": "Fake Mic", "transport": "usb", "isDefault": True, "isPhysical": True}])


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    log(" ".join([command + " start"] + sys.argv[2:]))
    {"hotkey": hotkey, "overlay": overlay, "paste": paste, "serve": serve, "listen": listen,
     "devices": devices}[command]()
    log(command + " exit")


if __name__ == "__main__":
    main()
