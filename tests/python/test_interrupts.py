"""Ctrl-C and sys.exit during long calls: a fit (single-output or joint) stops
between rounds and within a long tree (its nodes, its levels, the jobs under
them, trees growing on the pool's threads), the binning of its matrix and a
batch prediction between blocks of rows, with the handler's exception and
nothing kept; KeyboardInterrupt and SystemExit raised inside Python callbacks
leave the fit unchanged."""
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

# What both child scripts share: the resident set size and a JSON line per
# event.
CHILD_PRELUDE = DEFAULT_SIGINT + textwrap.dedent("""
    import gc, json, os, sys, time
    import numpy as np
    import _quorlane

    PAGE = os.sysconf("SC_PAGE_SIZE")

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * PAGE

    def report(**fields):
        print(json.dumps(fields), flush=True)
""")

# Runs one long call in a child process, three times for a fit. It prints a
# JSON line when the call's long part starts (for a fit: once its data are
# binned, from the custom metric's probe, which runs just before the trainer
# starts; with no validation set the metric is never called again; for a
# joint fit, which takes no callback: just before the call, whose binning of
# bin numbers takes a small part of the second before the signal), then one
# with the call's outcome, the time the exception arrived and the resident set
# size before the first call and after this one.
CHILD = CHILD_PRELUDE + textwrap.dedent("""
    rng = np.random.default_rng(0)
    if sys.argv[1] == "fit":
        rows, features = 300_000, 20
        x = rng.normal(size=(rows, features)).astype(np.float32)
        y = (x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * rng.normal(size=rows)).astype(np.float32)
        values, targets = x.tobytes(), y.tobytes()

        def fit(rounds, **extra):
            return _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values, rows, features, targets, 0.02, 8, 1.0, 1.0, 0.0, 1, True, rounds=rounds,
                training_policy="manual", **extra)

        warm_up = fit(8)
        unit_seconds = warm_up.summary.native_train_seconds / 8  # one round
        del warm_up

        def call(ready):
            def probe(targets, predictions):
                ready()
                return "probe", 0.0, False
            return fit(1000, custom_metric_fn=probe)
        repeats = 3
    elif sys.argv[1] == "bin":
        # Rank binning of 24M values: a binary search per value over a
        # column's sorted values takes seconds before the trainer starts.
        rows, features = 1_200_000, 20
        x = rng.normal(size=(rows, features)).astype(np.float32)
        values, targets = x.tobytes(), x[:, 0].tobytes()

        def fit():
            return _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values, rows, features, targets, 0.1, 2, 1.0, 1.0, 0.0, 1, True, rounds=1,
                training_policy="manual", continuous_binning_strategy="rank")

        warm_up = fit()
        unit_seconds = warm_up.summary.bridge_prepare_seconds  # the whole binning
        del warm_up

        def call(ready):
            ready()
            return fit()
        repeats = 1
    elif sys.argv[1] == "joint":
        # Bin numbers (taken as given, so binning is a quick scan) and three
        # outputs; the whole fit would take 4096 rounds.
        rows, features = 100_000, 10
        bins = rng.integers(0, 64, size=(rows, features)).astype(np.float32)
        signal = 0.05 * bins[:, 0] + np.where(bins[:, 1] > 31, 1.0, -1.0)
        targets = [(signal + rng.normal(size=rows)).astype(np.float32).tolist() for _ in range(3)]
        x_values = bins.ravel().tolist()

        def fit(rounds):
            return _quorlane.train_joint_multi_label_ranker(
                x_values, rows, features, targets, 3, ["squared_error"] * 3, None, rounds, 0.05, 1, 6, 20, 1.0, 255)

        start = time.perf_counter()
        fit(8)
        unit_seconds = (time.perf_counter() - start) / 8  # one round, the binning spread over them

        def call(ready):
            ready()
            return fit(4096)
        repeats = 3
    else:
        rows, features = 2000, 8
        x = rng.normal(size=(rows, features)).astype(np.float32)
        y = (x[:, 0] + np.sin(3 * x[:, 1])).astype(np.float32)
        model = _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), rows, features, y.tobytes(), 0.05, 8, 1.0, 1.0, 0.0, 1, True, rounds=600,
            training_policy="manual", min_data_in_leaf=1).artifact_bytes
        handle = _quorlane.NativePredictorHandle(model)
        batch = rng.normal(size=(2_000_000, features)).astype(np.float32)
        start = time.perf_counter()
        handle.predict_numpy_array(batch[:20_000])
        unit_seconds = (time.perf_counter() - start) / 20_000 * 256  # one block of rows

        def call(ready):
            ready()
            return handle.predict_numpy_array(batch)
        repeats = 1

    gc.collect()
    before = rss()
    for attempt in range(repeats):
        try:
            call(lambda: report(ready=True, unit_seconds=unit_seconds))
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        caught = time.time()
        gc.collect()
        report(outcome=outcome, caught=caught, before=before, after=rss())
""")


def interrupt_child(kind, delay=lambda ready: 1.0, script=CHILD):
    """Starts the child `script` and sends SIGINT `delay(ready record)`
    seconds (one by default) into the long part of each of its calls.
    Returns (ready record, outcome record, seconds from signal to exception)
    per call, stopping at the first call the signal did not interrupt."""
    # Fixed glibc thresholds: freed large blocks go back to the system at
    # once, so the resident set shows what a call kept, not what the
    # allocator chose to cache.
    env = child_env(OMP_NUM_THREADS="2", MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="65536")
    child = subprocess.Popen([sys.executable, "-c", script, kind], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env, text=True)
    results = []
    try:
        while line := child.stdout.readline():
            ready = json.loads(line)
            time.sleep(delay(ready))
            sent = time.time()
            child.send_signal(signal.SIGINT)
            record = json.loads(child.stdout.readline())
            results.append((ready, record, record["caught"] - sent))
            if record["outcome"] != "KeyboardInterrupt":
                return results
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return results


def test_ctrl_c_stops_a_long_fit_at_the_next_round():
    results = interrupt_child("fit")
    for ready, record, latency in results:
        assert record["outcome"] == "KeyboardInterrupt"
        # The signal is seen when the running round ends: within a second of
        # it, with room for rounds that a loaded machine slows unevenly (the
        # whole fit would take a thousand rounds).
        assert latency < 1.0 + 10 * ready["unit_seconds"]
        # The fit kept nothing: the resident set is back near its level before
        # the first call (a fit's binned matrix alone is 12 MB) ...
        assert record["after"] - record["before"] < 8 * 2**20
    assert len(results) == 3
    # ... and further interrupted fits add nothing to it (a transient page or
    # two aside; a kept matrix would add 12 MB per fit).
    assert results[-1][1]["after"] - results[0][1]["after"] < 4 * 2**20


def test_ctrl_c_stops_a_long_joint_fit_at_the_next_round():
    # The joint fit used to run all its rounds before the KeyboardInterrupt.
    results = interrupt_child("joint")
    for ready, record, latency in results:
        assert record["outcome"] == "KeyboardInterrupt"
        assert latency < 1.0 + 10 * ready["unit_seconds"]
        # Nothing kept: the fit's binned matrix, gradients and predictions
        # alone are about 8 MB.
        assert record["after"] - record["before"] < 4 * 2**20
    assert len(results) == 3


def test_ctrl_c_stops_a_long_prediction_at_the_next_block():
    [(ready, record, latency)] = interrupt_child("predict")
    assert record["outcome"] == "KeyboardInterrupt"
    assert latency < 1.0 + 10 * ready["unit_seconds"]  # the whole batch is 7800 blocks
    assert record["after"] - record["before"] < 4 * 2**20  # the 2M scores alone are 8 MB


def test_ctrl_c_reaches_a_child_that_started_with_sigint_ignored():
    # A test command started in the background without job control hands
    # its children an ignored SIGINT, which Python keeps: the child used to
    # run its whole call and the test failed.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        [(ready, record, latency)] = interrupt_child("predict")
    finally:
        signal.signal(signal.SIGINT, previous)
    assert record["outcome"] == "KeyboardInterrupt"
    assert latency < 1.0 + 10 * ready["unit_seconds"]


def test_ctrl_c_stops_binning_a_large_matrix_at_the_next_block():
    # A fifth into the binning: it used to run to its end, and the fit's
    # first round saw the signal.
    [(ready, record, latency)] = interrupt_child("bin", delay=lambda ready: 0.2 * ready["unit_seconds"])
    assert record["outcome"] == "KeyboardInterrupt"
    # The calling thread looks between blocks of a few milliseconds; a
    # quarter of the binning leaves room for a loaded machine.
    assert latency < 0.25 * ready["unit_seconds"]
    assert record["after"] - record["before"] < 8 * 2**20  # the bins alone are 24 MB


# Runs one fit of a single round that takes many seconds, nearly all of it in
# one tree (argv: kind), after a fit of a small tree of the same kind on the
# same data. It prints a JSON line just before the long fit (with the
# seconds the small fit took, its binning or argument conversion included),
# then one with the outcome, the time the exception arrived, the resident
# set size before and after the call and whether the small fit, run again,
# gives the same artifact bytes as it gave in the fresh process.
TREE_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    kind = sys.argv[1]
    rng = np.random.default_rng(0)
    if kind == "joint":
        # Bin numbers (small ints: a list of them holds no objects of its
        # own) and three outputs; best-first up to 262,143 leaves.
        rows, features = 1_000_000, 16
        bins = rng.integers(0, 255, size=(rows, features), dtype=np.uint8)
        signal = 0.05 * bins[:, 0].astype(np.float32) + np.where(bins[:, 1] > 127, 1.0, -1.0)
        targets = [(signal + rng.normal(size=rows)).astype(np.float32).tolist() for _ in range(3)]
        x_values = bins.ravel().tolist()
        del bins

        def fit(leaves):
            return _quorlane.train_joint_multi_label_ranker(
                x_values, rows, features, targets, 3, ["squared_error"] * 3, None, 1, 0.05, 1, 20, 1, 1.0, 255,
                tree_growth="leaf", max_leaves=leaves)[0]
        small, large = 3, 262143
    else:
        rows, features, settings, small, large = {
            # Best-first up to 65,535 leaves of one row or more.
            "leaf": (1_000_000, 16, dict(tree_growth="leaf", max_depth=20), dict(max_leaves=255),
                     dict(max_leaves=65535)),
            # Level by level over 65,535 bins: the deeper levels, of hundreds
            # of nodes, take seconds each.
            "level": (20_000, 16, dict(continuous_binning_max_bins=65535), dict(max_depth=7), dict(max_depth=12)),
            # Eight class trees, side by side on the pool's threads.
            "multiclass": (500_000, 16, dict(objective="multiclass_softmax", num_classes=8, tree_growth="leaf",
                                             max_depth=20), dict(max_leaves=15), dict(max_leaves=32767)),
        }[kind]
        x = rng.normal(size=(rows, features)).astype(np.float32)
        y = x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * rng.normal(size=rows)
        if kind == "multiclass":
            y = np.digitize(y, [-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5])
        values, y_bytes = x.tobytes(), y.astype(np.float32).tobytes()
        del x, y

        def fit(size):
            return _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values, rows, features, y_bytes, learning_rate=0.1, row_subsample=1.0, col_subsample=1.0,
                min_validation_improvement=0.0, seed=1, deterministic=True, rounds=1, training_policy="manual",
                min_data_in_leaf=1, **settings, **size).artifact_bytes

    start = time.perf_counter()
    first = fit(small)
    unit_seconds = time.perf_counter() - start
    gc.collect()
    before = rss()
    report(ready=True, unit_seconds=unit_seconds)
    try:
        fit(large)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    caught = time.time()
    gc.collect()
    after = rss()
    report(outcome=outcome, caught=caught, before=before, after=after, same_again=fit(small) == first)
""")


@pytest.mark.parametrize("kind", ["leaf", "level", "multiclass", "joint"])
def test_ctrl_c_stops_a_long_tree_within_a_second(kind):
    # Half a second into the tree, past the binning (or the joint trainer's
    # argument conversion), which the small fit timed with its own tree: the
    # fit used to run the whole round, seconds more, before the
    # KeyboardInterrupt.
    [(ready, record, latency)] = interrupt_child(kind, delay=lambda ready: 0.5 + ready["unit_seconds"],
                                                 script=TREE_CHILD)
    assert record["outcome"] == "KeyboardInterrupt"
    # The trees look every few milliseconds; the rest is a loaded machine's
    # and the unwinding's.
    assert latency < 1.5
    # Nothing kept beyond what any call may keep: a call that leaves less
    # than 16 MB resident keeps its threads' scratch buffers (training_call.h).
    # The fits' copies of the values are 1 to 64 MB, their histograms more.
    assert record["after"] - record["before"] < 20 * 2**20
    # ... and the module works as in a fresh process.
    assert record["same_again"]


# ---- a SIGINT handler of the program's own ----

# Installs a SIGINT handler that counts its calls and, for a kind ending in
# "raise", raises RuntimeError; then makes one long call (argv: kind), a
# prediction or a fit of one long tree, and reports its outcome, the
# handler's calls and, for a prediction, whether it gave the scores of the
# same call made before the handler was installed.
HANDLER_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    import signal

    kind = sys.argv[1]
    rng = np.random.default_rng(0)
    if kind.startswith("predict"):
        x = rng.normal(size=(2000, 8)).astype(np.float32)
        y = (x[:, 0] + np.sin(3 * x[:, 1])).astype(np.float32)
        model = _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), 2000, 8, y.tobytes(), 0.05, 8, 1.0, 1.0, 0.0, 1, True, rounds=600,
            training_policy="manual", min_data_in_leaf=1).artifact_bytes
        handle = _quorlane.NativePredictorHandle(model)
        batch = rng.normal(size=(300_000, 8)).astype(np.float32)
        start = time.perf_counter()
        expected = handle.predict_numpy_array(batch).tobytes()
        unit_seconds = time.perf_counter() - start  # the whole call

        def call():
            return handle.predict_numpy_array(batch).tobytes() == expected
    else:
        rows, features = 1_000_000, 16
        x = rng.normal(size=(rows, features)).astype(np.float32)
        y = (x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * rng.normal(size=rows)).astype(np.float32)
        unit_seconds = 0.0

        def call():
            return _quorlane.train_regression_artifact_dense_with_summary_bytes(
                x.tobytes(), rows, features, y.tobytes(), learning_rate=0.1, row_subsample=1.0, col_subsample=1.0,
                min_validation_improvement=0.0, seed=1, deterministic=True, rounds=1, training_policy="manual",
                min_data_in_leaf=1, tree_growth="leaf", max_depth=20, max_leaves=65535) is None

    # The handler trains a small model, as a handler may, and compares it
    # with the same fit made before.
    small_x = rng.normal(size=(5000, 6)).astype(np.float32)
    small_y = (small_x[:, 0] + np.sin(3 * small_x[:, 1])).astype(np.float32)

    def small_fit():
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            small_x.tobytes(), 5000, 6, small_y.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 1, True, rounds=3,
            training_policy="manual").artifact_bytes

    small = small_fit()
    calls = []

    def handler(signum, frame):
        calls.append(small_fit() == small)
        if kind.endswith("raise"):
            raise RuntimeError("the program's handler")

    signal.signal(signal.SIGINT, handler)
    report(ready=True, unit_seconds=unit_seconds)
    try:
        same = call()
        outcome = "returned"
    except RuntimeError:
        same, outcome = None, "RuntimeError"
    report(outcome=outcome, caught=time.time(), calls=len(calls), same=same, nested_same=all(calls))
""")


@pytest.mark.parametrize("kind,outcome", [("predict", "returned"), ("predict-raise", "RuntimeError"),
                                          ("tree-raise", "RuntimeError")])
def test_a_programs_own_sigint_handler_runs_once_where_no_job_is_in_flight(kind, outcome):
    # Inside a job the call takes the signal from the interpreter and runs
    # the handler at its next point between jobs or as it ends: a prediction
    # runs it as it returns (keeping its scores when the handler does not
    # raise), a tree at its next node. The handler's own fit, made there,
    # gives its fresh bytes.
    [(ready, record, latency)] = interrupt_child(kind, delay=lambda ready: 0.3 * ready["unit_seconds"] or 1.0,
                                                 script=HANDLER_CHILD)
    assert (record["outcome"], record["calls"]) == (outcome, 1)
    assert record["nested_same"]
    if kind == "predict":
        assert record["same"]
    if kind == "tree-raise":
        assert latency < 1.5


# ---- calls on other threads, and the process to make them in instead ----

# What the two children below share: a fit of about three seconds, which
# prints a JSON line when its rounds start (from the custom metric's probe),
# and the outcome line's fields once it has returned.
LONG_FIT = textwrap.dedent("""
    rng = np.random.default_rng(0)
    rows, features = 300_000, 20
    x = rng.normal(size=(rows, features)).astype(np.float32)
    y = (x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * rng.normal(size=rows)).astype(np.float32)

    def fit(rounds, ready=lambda: None):
        def probe(targets, predictions):
            ready()
            return "probe", 0.0, False
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), rows, features, y.tobytes(), 0.02, 8, 1.0, 1.0, 0.0, 1, True, rounds=rounds,
            training_policy="manual", custom_metric_fn=probe)

    unit_seconds = fit(4).summary.native_train_seconds / 4
    rounds = max(8, int(3.0 / unit_seconds))
""")

# The fit runs on a thread of its own while the main thread waits for it.
THREAD_CHILD = CHILD_PRELUDE + LONG_FIT + textwrap.dedent("""
    import threading

    # An event, not Thread.join: a join that KeyboardInterrupt interrupts
    # leaves the thread marked as ended on Python 3.11, and a second join
    # returns at once.
    ended = {}
    done = threading.Event()

    def work():
        try:
            result = fit(rounds, ready=lambda: report(ready=True, unit_seconds=unit_seconds))
            ended.update(returned=time.time(), rounds=result.summary.rounds_completed)
        finally:
            done.set()

    threading.Thread(target=work).start()
    try:
        done.wait()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    caught = time.time()
    done.wait()
    report(outcome=outcome, caught=caught, requested=rounds, **ended)
""")


def test_ctrl_c_waits_for_a_call_made_on_another_thread():
    # Only the main thread runs signal handlers, and the call holds the
    # interpreter lock: the fit runs to its end, and the main thread's
    # KeyboardInterrupt comes as it returns.
    [(ready, record, latency)] = interrupt_child("thread", script=THREAD_CHILD)
    assert record["outcome"] == "KeyboardInterrupt"
    assert record["rounds"] == record["requested"]
    # The main thread may run between the call's return and the thread's
    # clock read that follows it.
    assert record["caught"] > record["returned"] - 0.1


# The fit runs in a child process started with "spawn"; the parent waits
# for it and, on KeyboardInterrupt, waits for the child to end and reports
# when it did and its exit code.
PROCESS_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    import multiprocessing

    def work():
        exec(LONG_FIT, globals())
        fit(1000, ready=lambda: report(ready=True, unit_seconds=unit_seconds))

    if __name__ == "__main__":
        child = multiprocessing.get_context("spawn").Process(target=work)
        child.start()
        try:
            child.join()
        except KeyboardInterrupt:
            child.join()
        report(caught=time.time(), exitcode=child.exitcode)
""")


def test_ctrl_c_stops_a_fit_in_a_spawned_process_within_a_second(tmp_path):
    # What the README offers instead of a thread: Ctrl-C in a terminal
    # reaches every process of the foreground job, and the child's fit, on
    # its main thread, stops within about a second.
    script = tmp_path / "parent.py"
    script.write_text(f"LONG_FIT = {LONG_FIT!r}\n" + PROCESS_CHILD)
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=child_env(OMP_NUM_THREADS="2"), text=True, start_new_session=True)
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        time.sleep(1.0)
        sent = time.time()
        os.killpg(child.pid, signal.SIGINT)
        record = json.loads(child.stdout.readline())
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    assert record["exitcode"] != 0  # the child's KeyboardInterrupt
    assert record["caught"] - sent < 1.5


# ---- KeyboardInterrupt and SystemExit inside callbacks ----

RNG = np.random.default_rng(2)
X = RNG.normal(size=(200, 3)).astype(np.float32)
Y = (X[:, 0] * 2).astype(np.float32)


def train(**changes):
    return _quorlane.train_regression_artifact_dense_with_summary(
        X.ravel().tolist(), 200, 3, Y.tolist(), 0.3, 3, 1.0, 1.0, 0.0, 1, True, rounds=5, training_policy="manual",
        validation_values=X.ravel().tolist(), validation_row_count=200, validation_targets=Y.tolist(), **changes)


def raising_on_call(n, exception, result):
    calls = []

    def callback(targets, predictions):
        calls.append(1)
        if len(calls) == n:
            raise exception
        return result(targets, predictions)

    return callback


def gradients(targets, predictions):
    return predictions - targets, np.ones_like(targets)


def mse(targets, predictions):
    return float(np.mean((predictions - targets) ** 2))


def metric(targets, predictions):
    return "mse", mse(targets, predictions), False


# (where, the training arguments whose callback raises on its n-th call)
CALLBACKS = [
    ("objective at the fit's start", lambda e: dict(objective="custom",
                                                    custom_objective_fn=raising_on_call(1, e, gradients))),
    ("objective in a round", lambda e: dict(objective="custom", custom_objective_fn=raising_on_call(3, e, gradients))),
    ("loss", lambda e: dict(objective="custom", custom_objective_fn=gradients,
                            custom_loss_fn=raising_on_call(4, e, mse))),
    ("metric probe", lambda e: dict(custom_metric_fn=raising_on_call(1, e, metric))),
    ("metric in a round", lambda e: dict(custom_metric_fn=raising_on_call(3, e, metric))),
]


@pytest.mark.parametrize("exception", [KeyboardInterrupt("pressed"), SystemExit(3)], ids=["KeyboardInterrupt",
                                                                                        "SystemExit"])
@pytest.mark.parametrize("make", [c[1] for c in CALLBACKS], ids=[c[0] for c in CALLBACKS])
def test_interrupts_inside_callbacks_end_the_fit_unchanged(make, exception):
    # They used to become "ValueError: custom ... callable failed: KeyboardInterrupt: ...".
    with pytest.raises(type(exception)) as raised:
        train(**make(exception))
    assert raised.value is exception
