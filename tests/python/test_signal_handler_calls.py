"""A Python signal handler that calls the module while another call runs: a
SIGALRM every 20 ms whose handler trains, scores or explains, during every
kind of fit, a prediction and a SHAP call. The handler runs where the call
has no parallel job in flight (between rounds, between the jobs of a tree,
or as the call ends), and every call, the handler's and the interrupted
one, gives the bytes of a fresh run."""
import json
import subprocess
import sys
import textwrap

import pytest

from children import child_env

# argv: the kind of the long call. The child makes each call once without
# the timer (the fresh runs), then the long call again with a SIGALRM every
# 20 ms whose handler makes the next of its three calls (a fit, a
# prediction, a SHAP call) until it has made 30 of them, and prints a JSON
# line: whether the long call gave its fresh bytes, how many handler calls
# ran while it was under way, and the handler calls whose result differed.
CHILD = textwrap.dedent("""
    import json, signal, sys
    import numpy as np
    import _quorlane

    kind = sys.argv[1]

    def data(rows, features, seed):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=(rows, features)).astype(np.float32)
        y = (x[:, 0] + np.sin(3 * x[:, 1]) + 0.5 * rng.normal(size=rows)).astype(np.float32)
        return x, y

    def fit(x, y, **settings):
        settings = dict(dict(learning_rate=0.1, max_depth=6, row_subsample=1.0, col_subsample=1.0,
                             min_validation_improvement=0.0, seed=1, deterministic=True, training_policy="manual",
                             rounds=3), **settings)
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), len(x), x.shape[1], y.tobytes(), **settings)

    # The handler's calls.
    small_x, small_y = data(20_000, 12, 1)
    small = fit(small_x, small_y, rounds=3)
    meta = small.continuous_binning_metadata
    binning = dict(binning_kind="linear", feature_mins=meta.feature_mins, feature_maxs=meta.feature_maxs,
                   max_data_bin=254)
    handle = _quorlane.NativePredictorHandle(small.artifact_bytes)
    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    explained = small_x[:100].tolist()
    handler_calls = [
        lambda: fit(small_x, small_y, rounds=3).artifact_bytes,
        lambda: handle.predict_numpy_array(small_x).tobytes(),
        lambda: _quorlane.shap_explain_rows_with_binning(small.artifact_bytes, explained, **binning),
    ]

    # The long call.
    x, y = data(150_000, 12, 2)
    leaf_wise = dict(tree_growth="leaf", max_depth=20, max_leaves=1500, min_data_in_leaf=1)
    if kind == "leaf":
        long_call = lambda: fit(x, y, **leaf_wise).artifact_bytes
    elif kind == "level":
        long_call = lambda: fit(x, y, continuous_binning_max_bins=4095, max_depth=10, min_data_in_leaf=1).artifact_bytes
    elif kind == "multiclass":
        classes = np.digitize(y, [-1.0, 0.0, 1.0]).astype(np.float32)
        long_call = lambda: fit(x, classes, objective="multiclass_softmax", num_classes=4, **leaf_wise).artifact_bytes
    elif kind == "ranking":
        relevance = np.digitize(y, [-1.0, 0.0, 1.0]).astype(np.float32)
        groups = (np.arange(len(x)) // 50).tolist()
        long_call = lambda: fit(x, relevance, objective="rank_ndcg", group_id=groups, **leaf_wise).artifact_bytes
    elif kind == "linear":
        long_call = lambda: fit(x, y, leaf_model="linear", **dict(leaf_wise, max_leaves=255)).artifact_bytes
    elif kind == "joint":
        bins = np.clip((x * 40 + 128).astype(np.int64), 0, 255)
        x_values = bins.astype(np.float32).ravel().tolist()
        targets = [y.tolist(), (y * y).tolist()]
        long_call = lambda: _quorlane.train_joint_multi_label_ranker(
            x_values, len(x), x.shape[1], targets, 2, ["squared_error"] * 2, None, 3, 0.1, 1, 20, 1, 1.0, 255,
            tree_growth="leaf", max_leaves=1500)[0]
    elif kind == "predict":
        model = fit(x, y, rounds=100)
        scorer = _quorlane.NativePredictorHandle(model.artifact_bytes)
        scorer.convert_thresholds_to_float(model.continuous_binning_metadata.feature_mins,
                                           model.continuous_binning_metadata.feature_maxs, 254)
        batch = np.tile(x, (4, 1))
        long_call = lambda: scorer.predict_numpy_array(batch).tobytes()
    else:
        model = fit(x, y, rounds=100)
        meta = model.continuous_binning_metadata
        rows = x[:3000].tolist()
        long_call = lambda: _quorlane.shap_explain_rows_with_binning(
            model.artifact_bytes, rows, binning_kind="linear", feature_mins=meta.feature_mins,
            feature_maxs=meta.feature_maxs, max_data_bin=254)

    fresh = [call() for call in handler_calls]
    fresh_long = long_call()

    # A handler's own call runs the handler again when it takes longer than
    # the timer's period: the count is taken as a handler starts, which
    # bounds the nesting too.
    made = []  # (which call, during the long call, same as fresh)
    started = 0
    under_way = False

    def handler(signum, frame):
        global started
        which = started % len(handler_calls)
        started += 1
        if started == 30:
            signal.setitimer(signal.ITIMER_REAL, 0)
        made.append((which, under_way, handler_calls[which]() == fresh[which]))

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    under_way = True
    again = long_call()
    under_way = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps(dict(same=again == fresh_long, during=sum(1 for _, during, _ in made if during),
                          differing=[which for which, _, same in made if not same])))
""")

FITS = ["leaf", "level", "multiclass", "ranking", "linear", "joint"]


@pytest.mark.parametrize("kind", FITS + ["predict", "shap"])
def test_calls_from_a_signal_handler_during_a_call_give_fresh_bytes(kind):
    # The handler's fit used to run inside the long fit's parallel jobs, on
    # their thread and buffers, and ended the process with SIGSEGV or
    # glibc's "corrupted size vs. prev_size".
    out = subprocess.run([sys.executable, "-c", CHILD, kind], env=child_env(OMP_NUM_THREADS="4"),
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    report = json.loads(out.stdout)
    assert report["same"]
    assert report["differing"] == []
    if kind in FITS:
        # The fit ran the handler at its own checks, not only as it ended.
        assert report["during"] >= 2
