"""Ctrl-C during long SHAP calls: the calling thread looks for the interrupt
before each row it starts, inside the walk of each row (every few thousand
nodes or so, on every path), and while it waits for the rows that workers
hold; the workers look at the same points. A call stops within a fraction of
a second of the signal, however long its rows, with KeyboardInterrupt, keeps
nothing and leaves the module working."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _quorlane
from children import DEFAULT_SIGINT, child_env

# What both child scripts share: the resident set size (with freed blocks
# returned to the system first, so that it shows what the call kept, not
# what the allocator chose to cache) and a JSON line per event.
CHILD_PRELUDE = DEFAULT_SIGINT + textwrap.dedent("""
    import ctypes, gc, json, os, sys, time
    import numpy as np
    import _quorlane

    PAGE = os.sysconf("SC_PAGE_SIZE")
    LIBC = ctypes.CDLL("libc.so.6")

    def rss():
        gc.collect()
        LIBC.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE

    def report(**fields):
        print(json.dumps(fields), flush=True)
""")

# Runs one long SHAP call over many small rows. It prints a JSON line just
# before the call (with the seconds one row takes), then one with the
# outcome, the time the exception arrived and the resident set size before
# and after the call.
CHILD = CHILD_PRELUDE + textwrap.dedent("""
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

# Runs one long SHAP call over rows of a model of large trees (argv: kind,
# model file, row count). It explains the first row alone first (the seconds
# that takes, the model's preparation included, go in the ready line), then
# the long call, then the first row again, and reports whether that gave the
# same result as before the interrupt.
LARGE_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    kind, model_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(model_path) as f:
        model = json.load(f)
    artifact = bytes.fromhex(model["artifact"])
    binning = dict(binning_kind="linear", feature_mins=model["mins"], feature_maxs=model["maxs"], max_data_bin=254)
    function = {
        "rows": _quorlane.shap_explain_rows_with_binning,
        "exact": _quorlane.shap_explain_rows_with_binning,
        "interactions": _quorlane.shap_explain_interactions_with_binning,
        "importance": _quorlane.shap_global_importance_with_binning,
    }[kind]

    def call(rows):
        return function(artifact, rows, **binning)

    rng = np.random.default_rng(1)
    rows = rng.normal(size=(count, len(model["mins"]))).astype(np.float32).tolist()
    start = time.perf_counter()
    first = call(rows[:1])
    row_seconds = time.perf_counter() - start

    before = rss()
    try:
        report(ready=True, row_seconds=row_seconds)
        call(rows)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    caught = time.time()
    after = rss()
    report(outcome=outcome, caught=caught, before=before, after=after, same_again=call(rows[:1]) == first)
""")


def interrupt_child(script, args, threads):
    """Starts the child with OMP_NUM_THREADS=threads and sends SIGINT one
    second into its long call. Returns (ready record, outcome record,
    seconds from signal to exception)."""
    env = child_env(OMP_NUM_THREADS=str(threads))
    child = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, text=True)
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        ready = json.loads(line)
        time.sleep(1.0)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        assert line, child.stderr.read()
        record = json.loads(line)
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return ready, record, record["caught"] - sent


@pytest.mark.parametrize("kind", ["tree_shap", "exact", "interactions"])
def test_ctrl_c_stops_a_long_shap_call_at_the_next_row(kind):
    ready, record, latency = interrupt_child(CHILD, [kind], threads=2)
    assert record["outcome"] == "KeyboardInterrupt"
    # The whole call would take a thousand times as long as the rows that
    # may still be running when the signal arrives (with room for a loaded
    # machine).
    assert latency < 1.0 + 20 * ready["unit_seconds"]
    # Nothing was kept: the rows' values (about 20 MB had the call ended) are gone.
    assert record["after"] - record["before"] < 8 * 2**20


def train_large_trees(features, trees, leaves):
    """Leaf-wise trees of up to `leaves` leaves and depth 20 on 40,000 rows
    (one row per leaf allowed), with a target that spreads the splits over
    every feature."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(40_000, features)).astype(np.float32)
    y = (np.sin(2 * x).sum(axis=1) + 0.5 * rng.normal(size=len(x))).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), len(x), features, y.tobytes(), 0.1, 20, 1.0, 1.0, 0.0, 1, True, rounds=trees,
        training_policy="manual", min_data_in_leaf=1, tree_growth="leaf", max_leaves=leaves)
    meta = result.continuous_binning_metadata
    return {"artifact": result.artifact_bytes.hex(), "mins": list(meta.feature_mins), "maxs": list(meta.feature_maxs)}


@pytest.fixture(scope="module")
def large_tree_models(tmp_path_factory):
    """Model files of large trees: "wide", 6 trees of 30,000 leaves over 40
    features (TreeSHAP; its interaction values take seconds per row), and
    "narrow", 3 such trees over 8 features (the exact method)."""
    folder = tmp_path_factory.mktemp("large_trees")
    paths = {}
    for name, features, trees in (("wide", 40, 6), ("narrow", 8, 3)):
        paths[name] = folder / f"{name}.json"
        paths[name].write_text(json.dumps(train_large_trees(features, trees, 30_000)))
    return paths


# kind: (model, rows). Under several threads each hand-out of rows to a
# thread takes seconds, so the calling thread waits that long for the
# workers once it has no row of its own left.
LARGE_TREE_CALLS = {
    "rows": ("wide", 2000),
    "importance": ("wide", 2000),
    "interactions": ("wide", 64),
    "exact": ("narrow", 8000),
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("kind", sorted(LARGE_TREE_CALLS))
def test_ctrl_c_stops_a_call_on_large_trees_within_a_second(large_tree_models, kind, threads):
    model, count = LARGE_TREE_CALLS[kind]
    ready, record, latency = interrupt_child(LARGE_CHILD, [kind, str(large_tree_models[model]), str(count)], threads)
    if kind == "interactions":
        assert ready["row_seconds"] > 1.5  # one row alone outlasts the bound below
    assert record["outcome"] == "KeyboardInterrupt"
    assert latency < 1.0
    # Nothing was kept: no row's values and no thread's scratch space (tens
    # of megabytes for the interaction passes over these trees).
    assert record["after"] - record["before"] < 8 * 2**20
    assert record["same_again"]
