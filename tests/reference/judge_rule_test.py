#!/usr/bin/python3
"""The comparison rule of qwen3asr_ref (judge, judge_tokens) on small made-up
cases: which tensors and tokens pass, strict and against the bfloat16
yardstick."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qwen3asr_ref as R  # noqa: E402


def tensor_cases():
    high = np.array([1.0, -2.0, 4.0])
    # (ours' error, bfloat16's error, relaxed) -> passes; errors relative to max |high| = 4
    cases = [
        (0.9e-3, 0.0, False, True),     # strict tolerance
        (1.1e-3, 5e-2, False, False),   # strict: bfloat16's error does not widen it
        (1.1e-3, 5e-2, True, True),     # relaxed: within bfloat16
        (6e-2, 5e-2, True, False),      # relaxed: farther than bfloat16
        (0.9e-3, 1e-4, True, True),     # relaxed never below the strict tolerance
    ]
    bad = []
    for e, eb, relaxed, want in cases:
        R.JUDGED.clear()
        R.FAILURES.clear()
        got = high + np.array([0.0, 0.0, e * 4.0])
        bf = high - np.array([eb * 4.0, 0.0, 0.0])
        R.judge("case", got, high, bf, relaxed)
        if (not R.FAILURES) != want:
            bad.append("tensor e=%g e_bf16=%g relaxed=%s: passed=%s" % (e, eb, relaxed, not R.FAILURES))
    return bad


def token_cases():
    # Logits of 3 positions: a clear choice (gap 1), a near-tie (gap 0.005),
    # a clear choice again; the high-precision choices are 0, 1, 2.
    logits = np.array([[2.0, 1.0, 0.0], [0.0, 1.0, 0.995], [0.0, 0.0, 1.0]])
    # (ours, bfloat16 choices, relaxed) -> number of failures
    cases = [
        ([0, 1, 2], [0, 1, 2], False, 0),
        ([0, 2, 2], [0, 1, 2], False, 1),   # strict: even a near-tie must match
        ([0, 2, 2], [0, 1, 2], True, 0),    # relaxed: near-tie
        ([1, 1, 2], [0, 1, 2], True, 1),    # relaxed: clear choice, bfloat16 agrees with high
        ([1, 1, 2], [2, 1, 2], True, 0),    # relaxed: bfloat16 leaves the choice there too
        ([1, 1, 0], [2, 1, 2], True, 1),    # ... but not at another position
    ]
    bad = []
    for ours, bf, relaxed, want in cases:
        fails, summary = R.judge_tokens("case", ours, logits, bf, relaxed)
        if len(fails) != want:
            bad.append("tokens %s bf16 %s relaxed=%s: %d failures (%s)" % (ours, bf, relaxed, len(fails), summary))
    return bad


def main():
    bad = tensor_cases() + token_cases()
    if bad:
        print("\n".join(bad))
        sys.exit(1)
    print("judge rule: all cases as expected")


if __name__ == "__main__":
    main()
