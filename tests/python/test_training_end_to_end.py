"""Training end to end: every objective on generated data, scored back
through NativePredictorHandle, and determinism across runs and pool sizes."""
import math
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorlane

ROWS, FEATURES = 600, 4


def features(seed=0, rows=ROWS):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, FEATURES)).astype(np.float32)


def signal(x):
    return 1.5 * x[:, 0] + np.where(x[:, 1] > 0.3, 1.0, -1.0) + 0.5 * x[:, 2] * x[:, 3]


def groups_of(rows, size=20):
    return [i // size for i in range(rows)]


# ---- the objectives' losses, recomputed from predictions in float64 ----

def squared_error(z, y, groups):
    return float(np.mean((z - y) ** 2))


def binary_crossentropy(z, y, groups):
    return float(np.mean(np.maximum(z, 0) - y * z + np.log1p(np.exp(-np.abs(z)))))


def poisson(z, y, groups):
    return float(np.mean(np.exp(z) - z * y))


def gamma(z, y, groups):
    r = np.maximum(y / np.maximum(np.exp(z), 1e-12), 1e-12)
    return float(np.mean(r - np.log(r) - 1))


def tweedie(z, y, groups, p=1.5):
    mu = np.exp(z)
    h = np.where(y > 0, np.power(np.maximum(y, 0), 2 - p) / ((1 - p) * (2 - p)), 0.0)
    return float(np.mean(2 * (h - y * mu ** (1 - p) / (1 - p) + mu ** (2 - p) / (2 - p))))


def quantile(z, y, groups, alpha=0.5):
    d = y - z
    return float(np.mean(np.where(d > 0, alpha * d, (alpha - 1) * d)))


def group_slices(groups):
    groups = np.asarray(groups)
    starts = np.flatnonzero(np.r_[True, groups[1:] != groups[:-1]])
    ends = np.r_[starts[1:], len(groups)]
    return list(zip(starts, ends))


def ndcg_loss(z, y, groups):
    total, count = 0.0, 0
    for s, e in group_slices(groups):
        labels, scores = y[s:e], z[s:e]
        gains = np.exp2(labels) - 1
        discounts = 1 / np.log2(np.arange(e - s) + 2)
        ideal = np.sum(np.sort(gains)[::-1] * discounts)
        order = np.argsort(-scores, kind="stable")
        total += 1.0 if ideal <= 0 else np.sum(gains[order] * discounts) / ideal
        count += 1
    return 1 - total / count


def pairwise_logistic(z, y, groups):
    total, count = 0.0, 0
    for s, e in group_slices(groups):
        labels, scores = y[s:e], z[s:e]
        hi = labels[:, None] > labels[None, :]
        x = (scores[:, None] - scores[None, :])[hi]
        total += np.sum(np.log1p(np.exp(-np.abs(x))) + np.maximum(-x, 0))
        count += x.size
    return total / count


def xendcg(z, y, groups):
    total, count = 0.0, 0
    for s, e in group_slices(groups):
        labels, scores = y[s:e].astype(np.float64), z[s:e].astype(np.float64)
        if e - s < 2:
            continue
        lse = lambda v: v.max() + np.log(np.sum(np.exp(v - v.max())))
        total += -np.sum((scores - lse(scores)) * np.exp(labels - lse(labels)))
        count += 1
    return total / len(group_slices(groups))


def queryrmse(z, y, groups):
    return float(np.mean([math.sqrt(np.mean((z[s:e] - y[s:e]) ** 2)) for s, e in group_slices(groups)]))


def multiclass(scores, y, groups):
    # scores: rows x K probabilities from the predictor
    return float(np.mean(-np.log(scores[np.arange(len(y)), y.astype(int)])))


def custom_gradients(targets, predictions):
    assert targets.dtype == np.float32 and predictions.dtype == np.float32
    return (predictions - targets), np.ones_like(targets)


# name, target builder, loss oracle, how predictor output maps back to the raw score
def raw(p):
    return p


def logit(p):
    return np.log(p) - np.log1p(-p)


CASES = [
    ("squared_error", lambda s, rng: s + 0.1 * rng.normal(size=s.size), squared_error, raw),
    ("binary_crossentropy", lambda s, rng: (s + 0.3 * rng.normal(size=s.size) > 0).astype(float), binary_crossentropy, logit),
    ("quantile", lambda s, rng: s + 0.1 * rng.normal(size=s.size), quantile, raw),
    ("poisson", lambda s, rng: rng.poisson(np.exp(0.4 * s)).astype(float), poisson, np.log),
    ("gamma", lambda s, rng: rng.gamma(2.0, np.exp(0.4 * s) / 2.0), gamma, np.log),
    ("tweedie", lambda s, rng: rng.poisson(np.exp(0.4 * s)) * rng.gamma(2.0, 0.5, size=s.size), tweedie, np.log),
    ("queryrmse", lambda s, rng: s + 0.1 * rng.normal(size=s.size), queryrmse, raw),
    ("rank_ndcg", lambda s, rng: np.clip(np.round(s + 2), 0, 4), ndcg_loss, raw),
    ("rank_pairwise", lambda s, rng: np.clip(np.round(s + 2), 0, 4), pairwise_logistic, raw),
    ("rank_xendcg", lambda s, rng: np.clip(np.round(s + 2), 0, 4), xendcg, raw),
    ("yetirank", lambda s, rng: np.clip(np.round(s + 2), 0, 4), ndcg_loss, raw),
    ("custom", lambda s, rng: s + 0.1 * rng.normal(size=s.size), squared_error, raw),
]


def train(objective, x, y, **extra):
    kwargs = dict(rounds=25, objective=objective, training_policy="manual")
    kwargs.update(extra)
    return _quorlane.train_regression_artifact_dense_with_summary(
        x.ravel().tolist(), x.shape[0], x.shape[1], y.astype(np.float32).tolist(),
        0.2, 3, 1.0, 1.0, 0.0, 11, True, **kwargs)


@pytest.mark.parametrize("objective,make_targets,loss,to_raw", CASES, ids=[c[0] for c in CASES])
def test_every_objective_scores_back_through_the_predictor(objective, make_targets, loss, to_raw):
    x = features()
    rng = np.random.default_rng(1)
    y = np.asarray(make_targets(signal(x), rng), dtype=np.float32)
    groups = groups_of(ROWS)
    extra = {}
    if objective in ("queryrmse", "rank_ndcg", "rank_pairwise", "rank_xendcg", "yetirank"):
        extra["group_id"] = groups
    if objective == "custom":
        extra["custom_objective_fn"] = custom_gradients
    result = train(objective, x, y, **extra)
    summary = result.summary
    assert summary.objective == objective
    assert summary.rounds_completed >= 5
    meta = result.continuous_binning_metadata
    assert meta.uses_continuous_binning and meta.feature_linear_rank_flags is None

    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    values = x.ravel().tolist()
    on_bins = np.asarray(handle.predict_dense_quantized_linear(values, ROWS, FEATURES, meta.feature_mins,
                                                               meta.feature_maxs), dtype=np.float64)
    y64 = y.astype(np.float64)
    final = summary.train_loss[-1]
    assert loss(to_raw(on_bins), y64, groups) == pytest.approx(final, rel=2e-4, abs=2e-5)

    # A constant score is the trivial model; the fit must clearly beat it.
    best_constant = min(loss(np.full(ROWS, c), y64, groups)
                        for c in np.quantile(to_raw(on_bins), np.linspace(0.01, 0.99, 41)))
    assert final < best_constant - 0.1 * abs(best_constant) - 1e-3

    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    on_values = np.asarray(handle.predict_dense(values, ROWS, FEATURES))
    np.testing.assert_array_equal(on_values, on_bins)


def test_multiclass_scores_back_through_the_predictor():
    x = features()
    s = signal(x)
    y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(np.float32)
    result = train("multiclass_softmax", x, y, num_classes=3)
    meta = result.continuous_binning_metadata
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes, strict=False)
    assert handle.is_multiclass() and handle.num_classes() == 3
    # The multiclass queries take bins: quantise with the linear rule (f32).
    lo, hi = np.asarray(meta.feature_mins), np.asarray(meta.feature_maxs)
    u = np.float32(254) * ((x - lo.astype(np.float32)) / (hi - lo).astype(np.float32))
    binned = np.clip(np.where(u >= 0, np.floor(u + np.float32(0.5)), np.ceil(u - np.float32(0.5))), 0, 254)
    probabilities = np.asarray(handle.predict_dense_multiclass(binned.ravel().tolist(), ROWS, FEATURES)).reshape(ROWS, 3)
    final = result.summary.train_loss[-1]
    assert multiclass(probabilities, y, None) == pytest.approx(final, rel=2e-4)
    assert final < 0.6 * math.log(3)


def deepest_local_node_id(artifact, feature_count):
    head = struct.pack("<II", 1, feature_count)
    at = artifact.find(head)
    count = struct.unpack_from("<I", artifact, at + 8)[0]
    return max(struct.unpack_from("<I", artifact, at + 16 + 32 * i)[0] & 0xFFFFF for i in range(count))


@pytest.mark.parametrize("growth", ["leaf", "level"])
def test_depth_past_the_node_ids_stops_at_the_deepest_level_they_address(growth):
    # One-hot rows with rising targets: every split peels one row off, so the
    # tree is a chain as deep as max_depth lets it grow.
    rows = 26
    x = np.eye(rows, dtype=np.float32)

    def fit(max_depth):
        return _quorlane.train_regression_artifact_dense_with_summary(
            x.ravel().tolist(), rows, rows, np.arange(rows, dtype=np.float32).tolist(), 1.0, max_depth, 1.0, 1.0,
            0.0, 1, True, rounds=2, tree_growth=growth, max_leaves=100, min_data_in_leaf=1, lambda_l2=0.0,
            training_policy="manual").artifact_bytes

    deepest = fit(20)
    assert deepest_local_node_id(deepest, rows) == 2**19 - 1  # the chain reaches depth 19
    # Deeper requests used to grow their first tree and then fail with
    # "local node_id 1048576 exceeds supported tree-node stride 1048576".
    for max_depth in (21, 40, 65535):
        assert fit(max_depth) == deepest


DETERMINISM_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    import _quorlane
    rng = np.random.default_rng(5)
    rows, features = 20000, 12
    x = rng.normal(size=(rows, features)).astype(np.float32)
    y = (x[:, 0] * 2 + np.sin(x[:, 1] * 3) + x[:, 2] * x[:, 3] + 0.2 * rng.normal(size=rows)).astype(np.float32)
    common = dict(rounds=12, training_policy="manual", max_leaves=24, tree_growth="leaf")
    r = _quorlane.train_regression_artifact_dense_with_summary(
        x.ravel().tolist(), rows, features, y.tolist(), 0.1, 6, 0.8, 0.7, 0.0, 3, True, **common)
    m = _quorlane.train_regression_artifact_dense_with_summary(
        x.ravel().tolist(), rows, features, np.digitize(y, [-1.0, 1.0]).astype(np.float32).tolist(),
        0.1, 4, 0.8, 0.7, 0.0, 3, True, objective="multiclass_softmax", num_classes=3, **common)
    print(hashlib.sha256(r.artifact_bytes).hexdigest(), hashlib.sha256(m.artifact_bytes).hexdigest())
""")


def outputs_at_pool_sizes(script, pool_sizes=("1", "2", "8")):
    """What `script` prints, run in a fresh interpreter at each pool size."""
    module_dir = os.path.dirname(os.path.abspath(_quorlane.__file__))
    outputs = []
    for threads in pool_sizes:
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr
        outputs.append(out.stdout.strip())
    return outputs


def test_deterministic_artifacts_do_not_depend_on_the_pool_size():
    assert len(set(outputs_at_pool_sizes(DETERMINISM_SCRIPT))) == 1


def test_deterministic_runs_repeat_byte_for_byte():
    x = features(3)
    y = signal(x).astype(np.float32).tolist()

    def run(seed):
        # Row and column subsampling make the seed matter.
        return _quorlane.train_regression_artifact_dense(x.ravel().tolist(), ROWS, FEATURES, y, 0.1, 4, 0.7, 0.6, 0.0,
                                                         seed, True, rounds=15)

    first = run(9)
    assert run(9) == first
    assert run(10) != first
