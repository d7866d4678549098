"""SHAP on trained models at the edges of f32 arithmetic and of the exact
method's cost: sound models are never refused for rounding, and the choice
between exact Shapley values and TreeSHAP does not show in the values."""
import contextlib

import numpy as np
import pytest

import _quorlane
import shap_artifacts as art


def three_class_model(seed):
    """3 classes, learning rate 1.0, leaf-wise, 18 leaves, 21 rounds: leaves
    with tiny hessians give contributions of 1e3 to 1e6 that cancel across
    trees."""
    rng = np.random.default_rng(seed)
    n, f = int(rng.integers(100, 600)), int(rng.integers(2, 10))
    x = rng.normal(size=(n, f)).astype(np.float32)
    if seed % 2:
        x = (x * rng.uniform(0.1, 100, size=f)).astype(np.float32)
    s = x @ rng.normal(size=f) + rng.normal(size=n) * rng.uniform(0, 2)
    y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), n, f, y.tobytes(), 1.0, 8, 1.0, 1.0, 0.0, seed, True, rounds=21, training_policy="manual",
        objective="multiclass_softmax", num_classes=3, tree_growth="leaf", max_leaves=18, min_data_in_leaf=1)
    return x, result


def linear_bins(x, meta):
    lo, hi = np.asarray(meta.feature_mins, np.float32), np.asarray(meta.feature_maxs, np.float32)
    u = np.float32(254) * ((x - lo) / (hi - lo))
    return np.clip(np.where(u >= 0, np.floor(u + np.float32(0.5)), np.ceil(u - np.float32(0.5))), 0, 254)


@pytest.mark.parametrize("seed", [102, 159])
def test_large_cancelling_contributions_pass_the_additivity_check(seed):
    # Mended: "row 3 additivity check failed" (seed 102) and "row 10 ..."
    # (seed 159), the tolerance scaling with the score only.
    x, result = three_class_model(seed)
    meta = result.continuous_binning_metadata
    expected, values = _quorlane.shap_explain_rows_with_binning_multi(
        result.artifact_bytes, x.tolist(), "linear", meta.feature_mins, meta.feature_maxs, 254)
    values = np.asarray(values, np.float64)  # classes x rows x features
    assert np.abs(values).max() > 1e4
    # Every class still adds up to its raw score (an independent f32 walk over
    # the bins), within 1e-4 of the magnitude summed.
    baselines, class_stumps = art.class_trees_of(result.artifact_bytes)
    bins = linear_bins(x, meta)
    for c in range(3):
        reference = np.array([art.reference_raw(class_stumps[c], b, baselines[c]) for b in bins])
        magnitude = abs(expected[c]) + np.abs(values[c]).sum(axis=1)
        error = np.abs(expected[c] + values[c].sum(axis=1) - reference)
        assert (error <= 1e-4 * magnitude + 1e-5).all()
    # The forms without a context agree on the bins.
    assert _quorlane.shap_explain_rows_multi(result.artifact_bytes, bins.tolist())[0] == expected


def with_outside_stump(artifact):
    """The model's trees and one more: a stump on the feature just past the
    model (both sides 0). The exact method refuses it before it reads a row;
    TreeSHAP gives it no share. So it shows which method explained a model."""
    features, base, stumps = art.trees_of(artifact)
    last = max(s["node_id"] >> 20 for s in stumps)
    return art.single_output(features, stumps + [art.stump(last + 1, 0, features, 3, 0.0, 0.0, 2, 2)], base)


def regression_model(features, depth, rounds, rows=5000):
    rng = np.random.default_rng(features)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    y = (np.sin(x @ rng.normal(size=features)) + x[:, 0] * x[:, 1] + np.cos(3 * x).sum(axis=1)
         + rng.normal(size=rows)).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), rows, features, y.tobytes(), 0.1, depth, 1.0, 1.0, 0.0, 1, True, rounds=rounds,
        training_policy="manual", min_data_in_leaf=1)
    return x, result


def test_costly_exact_models_are_explained_by_tree_shap():
    # Depth-12 trees that each split on all 22 features: the exact method
    # evaluated every tree for 2^22 subsets per row, a minute and more per row.
    x, result = regression_model(22, 12, 3)
    _, base, stumps = art.trees_of(result.artifact_bytes)
    assert all(len({s["feature"] for s in stumps if s["node_id"] >> 20 == t}) == 22 for t in range(3))
    artifact = with_outside_stump(result.artifact_bytes)
    bins = linear_bins(x[:20], result.continuous_binning_metadata)
    expected, values = _quorlane.shap_explain_rows(artifact, bins.tolist())
    totals = expected + np.asarray(values, np.float64).sum(axis=1)
    reference = [art.reference_raw(stumps, row, base) for row in bins]
    np.testing.assert_allclose(totals, reference, rtol=1e-4, atol=1e-4)
    # A small model stays on the exact method, which refuses the stump.
    _, small = regression_model(4, 3, 5)
    with pytest.raises(RuntimeError, match="^stump feature_index 4 exceeds model feature_count 4$"):
        _quorlane.shap_explain_rows(with_outside_stump(small.artifact_bytes), [[1.0] * 4])


@pytest.mark.parametrize("features, depth, rounds", [(4, 3, 5), (12, 6, 8)])
def test_both_methods_give_the_same_values(features, depth, rounds):
    # The first model is explained exactly, the second by TreeSHAP (its exact
    # cost is about 2^12 evaluations of every tree per row); interaction
    # values always come from TreeSHAP, and each matrix row adds up, before
    # rounding, to TreeSHAP's value of that feature.
    x, result = regression_model(features, depth, rounds)
    exact_side = features == 4
    with pytest.raises(RuntimeError) if exact_side else contextlib.nullcontext():
        _quorlane.shap_explain_rows(with_outside_stump(result.artifact_bytes), [[1.0] * features])
    bins = linear_bins(x[:20], result.continuous_binning_metadata).tolist()
    expected, values = _quorlane.shap_explain_rows(result.artifact_bytes, bins)
    pair_expected, pairs = _quorlane.shap_explain_interactions(result.artifact_bytes, bins)
    values = np.asarray(values, np.float64)
    assert abs(expected - pair_expected) <= 1e-6 * (1 + abs(expected))
    np.testing.assert_allclose(np.asarray(pairs, np.float64).sum(axis=2), values,
                               atol=1e-6 * (1 + np.abs(values).sum(axis=1).max()))
