#!/usr/bin/python3
"""brintle-speech-mlx serve and transcribe on a generated checkpoint of one
size and bit width, given as arguments: SIZE (0.6b or 1.7b) and BITS (4, 5
or 8). The host names only the size ("--variant"); the bit width is the
checkpoint's own (its config.json, or the packed tensor widths when it has
none; both paths are also covered by the unit tests).

serve: "loading" and "ready" with the variant, a PCM session of real speech
("start", results, exactly one final result or none, "end", no error),
"shutdown" exits 0. transcribe: one "result" for a WAV file, exit 0. The same
directory under the other size's variant is refused with "model_load_failed"
naming both sizes.

Environment: BRINTLE_MLX_BIN, BRINTLE_BINARY_DIR, BRINTLE_SOURCE_DIR,
BRINTLE_TOKENIZER_DIR.
"""

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_common as C  # noqa: E402

TIMEOUT = 600


def events_of(stdout):
    out = []
    for line in stdout.splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue  # the weight loader's progress lines
        if isinstance(e, dict):
            out.append(e)
    return out


def run(binary, args, stdin=""):
    r = subprocess.run([binary] + args, input=stdin.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=TIMEOUT)
    return r.returncode, events_of(r.stdout.decode("utf-8", "replace")), r.stderr.decode("utf-8", "replace")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    if len(sys.argv) != 3 or sys.argv[1] not in ("0.6b", "1.7b") or sys.argv[2] not in ("4", "5", "8"):
        raise SystemExit("usage: checkpoint_widths_test.py 0.6b|1.7b 4|5|8")
    variant, bits = sys.argv[1], int(sys.argv[2])
    other = "1.7b" if variant == "0.6b" else "0.6b"
    binary = os.environ["BRINTLE_MLX_BIN"]
    model = C.model_dir(seed=11, size="small" if variant == "0.6b" else "large", bits=bits)
    config = os.path.join(model, "config.json")
    if os.path.isfile(config):  # a model generated before config.json was written has none
        with open(config) as f:
            assert json.load(f)["quantization"]["bits"] == bits

    # serve: one PCM session of 2 s of speech, then shutdown.
    pcm = C.speech_pcm(2.0)
    lines = [{"type": "start_pcm", "locale": "en-US"}]
    lines += [{"type": "pcm", "data": C.pcm_base64(pcm[i:i + 8000])} for i in range(0, pcm.size, 8000)]
    lines += [{"type": "stop"}]
    # "shutdown" only after "end": closing the input would abort the session.
    p = subprocess.Popen([binary, "serve", "--model-dir", model, "--variant", variant], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        p.stdin.write("".join(json.dumps(x) + "\n" for x in lines))
        p.stdin.flush()
        seen = []
        for line in p.stdout:
            seen += events_of(line)
            if seen and seen[-1].get("type") in ("end", "error") and len(seen) > 2:
                break
        rest, err = p.communicate(input=json.dumps({"type": "shutdown"}) + "\n", timeout=TIMEOUT)
        seen += events_of(rest)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    types = [e.get("type") for e in seen]
    assert p.returncode == 0, "serve exit status %s\n%s" % (p.returncode, err[-2000:])
    assert seen[:2] == [{"type": "loading", "variant": variant}, {"type": "ready", "variant": variant}], seen[:3]
    assert "error" not in types, seen
    assert types[2] == "start" and types[-1] == "end" and types.count("end") == 1, types
    results = [e for e in seen if e.get("type") == "result"]
    assert all(isinstance(e.get("text"), str) for e in results), results
    finals = [e for e in results if e.get("isFinal") is True]
    assert len(finals) <= 1 and (not finals or results[-1] is finals[0]), results
    print("serve %s %d-bit: %s" % (variant, bits, types))

    # transcribe: one WAV file.
    work = tempfile.mkdtemp(prefix="e2e-widths-", dir=os.environ.get("BRINTLE_BINARY_DIR"))
    try:
        wav = os.path.join(work, "speech.wav")
        C.write_wav(wav, pcm)
        rc, ev, err = run(binary, ["transcribe", "--model-dir", model, "--variant", variant, "--locale", "en-US",
                                   "--max-tokens", "8", wav])
        assert rc == 0, "transcribe exit status %d\n%s" % (rc, err[-2000:])
        assert [e.get("type") for e in ev] == ["loading", "result"], ev
        assert ev[1]["file"] == wav and ev[1]["isFinal"] is True and isinstance(ev[1]["text"], str), ev[1]
        print("transcribe %s %d-bit: %r" % (variant, bits, ev[1]["text"]))
    finally:
        subprocess.run(["rm", "-rf", work])

    # The other size's variant: refused before any tensor is installed.
    rc, ev, err = run(binary, ["serve", "--model-dir", model, "--variant", other])
    assert rc == 1, (rc, ev)
    assert [e.get("type") for e in ev] == ["loading", "error"], ev
    msg = ev[1].get("message", "")
    names = {"0.6b": "the 0.6B model", "1.7b": "the 1.7B model"}
    assert ev[1]["code"] == "model_load_failed" and names[variant] in msg and names[other] in msg, ev[1]
    assert model in msg, msg
    print("variant %s on this checkpoint: %s" % (other, msg))


if __name__ == "__main__":
    main()
