"""Ctrl-C during long SHAP calls: the calling thread looks for the interrupt
before each row it starts (and, on the exact path, before each tree of a
row), so a call over many rows stops within a row or so of the signal with
KeyboardInterrupt and keeps nothing."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _quorlane

# Runs one long SHAP call in a child process. It prints a JSON line just
# before the call (with the seconds one row takes), then one with the
# outcome, the time the exception arrived and the resident set size before
# and after the call.
CHILD = textwrap.dedent("""
    import ctypes, gc, json, os, sys, time
    import numpy as np
    import _quorlane

    PAGE = os.sysconf("SC_PAGE_SIZE")
    LIBC = ctypes.CDLL("libc.so.6")

    def rss():
        # Freed blocks go back to the system first, so the resident set
        # shows what the call kept, not what the allocator chose to cache.
        gc.collect()
        LIBC.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE

    def report(**fields):
        print(json.dumps(fields), flush=True)

    kind = sys.argv[1]
    rng = np.random.default_rng(0)
    # Six features are cheap for the exact method; thirty are beyond it.
    features = 6 if kind == "exact" else 30
    x = rng.normal(size=(3000, features)).astype(np.float32)
    y = (x[:, 0] + np.sin(3 * x[:, 1]) + x[:, 2] * x[:, 3]).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), len(x), features, y.tobytes(), 0.05, 6, 1.0, 1.0, 0.0, 1, True, rounds=300,
        training_policy="manual", min_data_in_leaf=1)
    artifact, meta = result.artifact_bytes, result.continuous_binning_metadata
    binning = dict(binning_kind="linear", feature_mins=meta.feature_mins, feature_maxs=meta.feature_maxs,
                   max_data_bin=254)

    if kind == "interactions":
        def call(rows):
            return _quorlane.shap_explain_interactions_with_binning(artifact, rows, **binning)
        count = 4000
    else:
        def call(rows):
            return _quorlane.shap_explain_rows_with_binning(artifact, rows, **binning)
        count = 200_000
    rows = rng.normal(size=(count, features)).astype(np.float32).tolist()
    start = time.perf_counter()
    call(rows[:200])
    unit_seconds = (time.perf_counter() - start) / 200

    before = rss()
    try:
        report(ready=True, unit_seconds=unit_seconds)
        call(rows)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    caught = time.time()
    report(outcome=outcome, caught=caught, before=before, after=rss())
""")


def interrupt_child(kind):
    """Starts the child and sends SIGINT one second into its long call.
    Returns (ready record, outcome record, seconds from signal to exception)."""
    module_dir = os.path.dirname(os.path.abspath(_quorlane.__file__))
    env = dict(os.environ, OMP_NUM_THREADS="2")
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, text=True)
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        ready = json.loads(line)
        time.sleep(1.0)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        record = json.loads(child.stdout.readline())
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return ready, record, record["caught"] - sent


@pytest.mark.parametrize("kind", ["tree_shap", "exact", "interactions"])
def test_ctrl_c_stops_a_long_shap_call_at_the_next_row(kind):
    ready, record, latency = interrupt_child(kind)
    assert record["outcome"] == "KeyboardInterrupt"
    # The whole call would take a thousand times as long as the rows that
    # may still be running when the signal arrives (with room for a loaded
    # machine).
    assert latency < 1.0 + 20 * ready["unit_seconds"]
    # Nothing was kept: the rows' values (about 20 MB had the call ended) are gone.
    assert record["after"] - record["before"] < 8 * 2**20
