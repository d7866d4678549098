"""SHAP on trained models at the edges of f32 arithmetic and of the exact
method's cost: sound models are never refused for rounding, and the choice
between exact Shapley values and TreeSHAP does not show in the values."""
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
