"""The joint ranker end to end: trained artifacts scored back through
JointPredictorHandle, every objective family, both growth modes, DART and
GOSS, warm starts, and determinism across runs and pool sizes.

Features are integers below 64, which the training binning takes as bins
as given: the handle then scores the very bins the trees were grown on."""
import struct
import textwrap

import numpy as np
import pytest

import _quorlane
from test_training_end_to_end import (gamma, ndcg_loss, outputs_at_pool_sizes, pairwise_logistic, poisson, quantile,
                                      squared_error, tweedie)

train = _quorlane.train_joint_multi_label_ranker
Handle = _quorlane.JointPredictorHandle
FEATURES = 6


def task(rows, seed):
    """Integer features, a group id per 20 rows and the raw signals of two outputs."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 64, size=(rows, FEATURES)).astype(np.float32)
    s0 = 0.05 * x[:, 0] - 1.5 + np.where(x[:, 1] > 31, 1.0, -1.0)
    s1 = np.where(x[:, 2] > 20, 0.8, -0.8) * np.where(x[:, 0] > 40, 1.0, 0.5) - 0.02 * x[:, 3]
    return x, [s0, s1], [i // 20 for i in range(rows)], rng


def fit(x, targets, objectives, groups=None, n_estimators=30, **options):
    options = dict(dict(learning_rate=0.2, seed=3, max_depth=4, min_data_in_leaf=5, lambda_l2=1.0, max_bin=255),
                   **options)
    return train(x.ravel().tolist(), len(x), FEATURES, [np.asarray(t, np.float32).tolist() for t in targets],
                 len(targets), objectives, groups, n_estimators, options.pop("learning_rate"), options.pop("seed"),
                 options.pop("max_depth"), options.pop("min_data_in_leaf"), options.pop("lambda_l2"),
                 options.pop("max_bin"), **options)


def scores(result, x):
    artifact, baselines, feature_count, _ = result
    out = Handle(artifact, baselines, feature_count).predict_dense(x.ravel().tolist())
    return np.array(out, dtype=np.float32).reshape(len(x), len(baselines))


# ---- every objective family, growth mode and boosting mode -----------------------

def relevance(s, rng):
    return np.clip(np.round(s + 2 + 0.3 * rng.normal(size=s.size)), 0, 4)


# objective, target builder from the raw signal, loss of raw scores
FAMILIES = {
    "squared_error": (lambda s, rng: s + 0.1 * rng.normal(size=s.size), squared_error),
    "quantile": (lambda s, rng: s + 0.3 * rng.normal(size=s.size), lambda z, y, g: quantile(z, y, g, 0.3)),
    "poisson": (lambda s, rng: rng.poisson(np.exp(0.7 * s)).astype(float), poisson),
    "gamma": (lambda s, rng: rng.gamma(2.0, np.exp(0.5 * s) / 2.0), gamma),
    "tweedie": (lambda s, rng: rng.poisson(np.exp(0.5 * s)) * rng.gamma(2.0, 0.5, size=s.size),
                lambda z, y, g: tweedie(z, y, g, 1.3)),
    "queryrmse": (lambda s, rng: s + 0.1 * rng.normal(size=s.size), squared_error),
    "rank:ndcg": (relevance, ndcg_loss),
    "rank:pairwise": (relevance, pairwise_logistic),
    "rank:xendcg": (relevance, pairwise_logistic),
}

# name, the two objectives, training options
MODES = [
    ("level-wise", ("squared_error", "quantile"), {}),
    ("leaf-wise", ("poisson", "rank:ndcg"), dict(tree_growth="leaf", max_leaves=12)),
    ("goss", ("gamma", "rank:pairwise"), dict(boosting_mode="goss", goss_top_rate=0.3, goss_other_rate=0.3)),
    ("dart", ("tweedie", "queryrmse"),
     dict(boosting_mode="dart", dart_drop_rate=0.2, dart_max_drop=3, dart_normalize_type="forest")),
    ("subsampled, morph", ("squared_error", "rank:xendcg"),
     dict(row_subsample=0.7, col_subsample=0.8, morph_config={"lr_schedule": "warmup_cosine"})),
]


@pytest.mark.parametrize("name,objectives,options", MODES, ids=[m[0] for m in MODES])
def test_each_family_learns_in_every_mode(name, objectives, options):
    x, signals, groups, rng = task(1500, 11)
    targets = [FAMILIES[o][0](s, rng).astype(np.float32) for o, s in zip(objectives, signals)]
    result = fit(x, targets, list(objectives), groups, tweedie_variance_power=1.3, quantile_alpha=0.3, **options)
    predicted = scores(result, x)
    assert result[3] == 30
    for k, objective in enumerate(objectives):
        loss = FAMILIES[objective][1]
        y = targets[k].astype(np.float64)
        baseline = np.full(len(x), result[1][k], dtype=np.float64)
        assert loss(predicted[:, k].astype(np.float64), y, groups) < 0.95 * loss(baseline, y, groups), objective


def test_held_out_rows_beat_each_outputs_constant_baseline():
    x, signals, _, rng = task(4000, 5)
    targets = [(s + 0.2 * rng.normal(size=s.size)).astype(np.float32) for s in signals]
    train_rows = slice(0, 3000)
    held_out = slice(3000, None)
    result = fit(x[train_rows], [t[train_rows] for t in targets], ["squared_error", "squared_error"])
    predicted = scores(result, x[held_out])
    for k in range(2):
        y = targets[k][held_out].astype(np.float64)
        model_mse = np.mean((predicted[:, k] - y) ** 2)
        constant_mse = np.mean((result[1][k] - y) ** 2)
        assert model_mse < 0.3 * constant_mse


# ---- the handle on the training bins ------------------------------------------------

def decode_joint_artifact(artifact):
    """The stumps of a joint artifact with their per-output vectors and tree
    weights (Trees, NativeCategoricalSplits, DartTreeWeights and
    MultiOutputLeafValues sections)."""
    count = struct.unpack_from("<I", artifact, 8)[0]
    sections = {}
    for i in range(count):
        kind, offset, length = struct.unpack_from("<IQQ", artifact, 16 + 20 * i)
        sections[kind] = artifact[offset:offset + length]
    trees = sections[1]
    n = struct.unpack_from("<I", trees, 8)[0]
    stumps = []
    for i in range(n):
        node_id, feature, bin_, flags = struct.unpack_from("<IIHH", trees, 16 + 32 * i)
        stumps.append(dict(node_id=node_id, feature=feature, bin=bin_, default_left=bool(flags & 1),
                           categorical=bool(flags & 2), bitset=None, weight=1.0))
    if 7 in sections:
        payload = sections[7]
        indices, entries = struct.unpack_from("<II", payload, 0)
        at = 8 + 4 * indices
        for _ in range(entries):
            index, length = struct.unpack_from("<IH", payload, at)
            stumps[index]["bitset"] = list(payload[at + 6:at + 6 + length])
            at += 6 + length
    if 12 in sections:
        for s, w in zip(stumps, struct.unpack_from(f"<{n}f", sections[12], 8)):
            s["weight"] = w
    payload = sections[13]
    outputs = struct.unpack_from("<I", payload, 4)[0]
    at = 12
    for s in stumps:
        length = struct.unpack_from("<I", payload, at)[0]
        values = struct.unpack_from(f"<{length}f", payload, at + 4)
        s["values"] = (list(values[:outputs]), list(values[outputs:]))
        at += 4 + 4 * length
    return stumps


def test_the_handle_scores_the_training_bins_as_the_trees_were_grown():
    from test_joint_predictor_handle import reference_walk

    x, signals, groups, rng = task(600, 2)
    x[:, 5] = np.arange(600) % 5  # a native categorical column the second output depends on
    signals[1] = signals[1] + np.array([0.5, -1.0, 0.8, -0.3, 1.2])[np.arange(600) % 5]
    targets = [(s + 0.1 * rng.normal(size=s.size)).astype(np.float32) for s in signals]
    for options in (dict(tree_growth="leaf", max_leaves=10), dict(boosting_mode="dart", dart_drop_rate=0.3,
                                                                   dart_max_drop=2)):
        result = fit(x, targets, ["squared_error", "squared_error"], n_estimators=8, categorical_feature_indices=[5],
                     max_cat_threshold=8, **options)
        stumps = decode_joint_artifact(result[0])
        assert any(s["categorical"] for s in stumps)
        expected = np.array([reference_walk(stumps, result[1], row) for row in x], dtype=np.float32)
        np.testing.assert_array_equal(scores(result, x), expected)


# ---- warm starts ----------------------------------------------------------------------

WARM_STARTS = [
    ("standard", {}),
    ("leaf-wise, subsampled", dict(tree_growth="leaf", max_leaves=8, row_subsample=0.6, col_subsample=0.7)),
    ("goss", dict(boosting_mode="goss", goss_top_rate=0.2, goss_other_rate=0.3)),
]
# Not here: the adaptive learning rate decays over the planned total of a
# fit, so five rounds planned alone differ from the first five of twelve;
# and DART's replayed predictions differ from its running ones in rounding.


@pytest.mark.parametrize("name,options", WARM_STARTS, ids=[w[0] for w in WARM_STARTS])
def test_a_fit_continued_from_its_artifact_equals_one_fit(name, options):
    x, signals, groups, rng = task(800, 8)
    targets = [(s + 0.1 * rng.normal(size=s.size)).astype(np.float32) for s in signals]
    objectives = ["squared_error", "rank:pairwise"]
    whole = fit(x, targets, objectives, groups, n_estimators=12, **options)
    first = fit(x, targets, objectives, groups, n_estimators=5, **options)
    for rounds in (first[3], None):  # passed back, or taken from the artifact
        resumed = fit(x, targets, objectives, groups, n_estimators=7, init_artifact_bytes=first[0],
                      init_baselines=first[1], init_rounds_completed=rounds, **options)
        assert resumed == whole


# ---- determinism -------------------------------------------------------------------------

DETERMINISM_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    import numpy as np
    import _quorlane
    rng = np.random.default_rng(4)
    rows, features = 6000, 8
    x = rng.normal(size=(rows, features)).astype(np.float32)   # continuous: binned on the pool
    y0 = (x[:, 0] + np.sin(2 * x[:, 1])).astype(np.float32).tolist()
    y1 = np.abs(x[:, 2] * x[:, 3]).astype(np.float32).tolist()
    digests = []
    for options in (dict(tree_growth="leaf", max_leaves=16, row_subsample=0.8, col_subsample=0.7),
                    dict(boosting_mode="dart", dart_drop_rate=0.2, dart_max_drop=2)):
        artifact = _quorlane.train_joint_multi_label_ranker(
            x.ravel().tolist(), rows, features, [y0, y1], 2, ["squared_error", "poisson"], None, 10, 0.2, 7, 5, 5,
            1.0, 255, **options)[0]
        digests.append(hashlib.sha256(artifact).hexdigest())
    print(*digests)
""")


def test_artifacts_are_identical_across_runs_and_pool_sizes():
    outputs = outputs_at_pool_sizes(DETERMINISM_SCRIPT, ("1", "2", "8", "8"))
    assert len(set(outputs)) == 1 and len(outputs[0].split()) == 2


# ---- SHAP of a joint artifact ----------------------------------------------------------

SHAP_MODES = [
    ("level-wise", {}),
    ("leaf-wise, categorical", dict(tree_growth="leaf", max_leaves=10, categorical_feature_indices=[5],
                                    max_cat_threshold=8)),
    ("dart", dict(boosting_mode="dart", dart_drop_rate=0.3, dart_max_drop=2)),
]


@pytest.mark.parametrize("name,options", SHAP_MODES, ids=[m[0] for m in SHAP_MODES])
def test_shap_values_of_each_output_add_up_to_its_prediction_minus_its_baseline(name, options):
    x, signals, groups, rng = task(500, 9)
    x[:, 5] = np.arange(500) % 5
    signals[1] = signals[1] + np.array([0.5, -1.0, 0.8, -0.3, 1.2])[np.arange(500) % 5]
    targets = [(s + 0.1 * rng.normal(size=s.size)).astype(np.float32) for s in signals]
    result = fit(x, targets, ["squared_error", "quantile"], n_estimators=10, **options)
    rows = x[:40]
    predicted = scores(result, rows)
    expected, values = _quorlane.shap_explain_rows_dense_multi(result[0], rows.ravel().tolist(), len(rows), FEATURES)
    assert len(expected) == len(values) == 2
    for k in range(2):
        totals = np.array([expected[k] + sum(values[k][r]) for r in range(len(rows))])
        np.testing.assert_allclose(totals, predicted[:, k] - np.float32(result[1][k]), atol=1e-4)
