"""Linear leaves scored from bins: training fits and evaluates a leaf's linear
terms on the raw feature values, so the quantized predictions and the SHAP
explanations under a binning context must do the same. The split tests read
the bins; the linear terms read the raw row.

The reference is the training run itself: its last recorded training RMSE is
the loss of the model on the very rows scored here."""
import numpy as np
import pytest

import _quorlane

ROWS, FEATURES = 2000, 4


def make_data(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(ROWS, FEATURES)).astype(np.float32)
    x[:, 1] = rng.standard_cauchy(ROWS).astype(np.float32)  # heavy tails: rank-binned under the tail rule
    x[:, 2] *= 40.0  # a wide range, so that its bins and its values differ a lot
    y = (3 * x[:, 0] + np.tanh(x[:, 1]) + 0.05 * x[:, 2] + 0.1 * rng.normal(size=ROWS)).astype(np.float32)
    return x, y


def train(x, y, **extra):
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), ROWS, FEATURES, y.tobytes(), 0.2, 4, 1.0, 1.0, 0.0, 3, True, rounds=20,
        training_policy="manual", leaf_model="linear", **extra)


def rmse(predictions, y):
    return float(np.sqrt(np.mean((np.asarray(predictions, np.float64) - y) ** 2)))


def totals(expected, values):
    return np.float64(expected) + np.asarray(values, np.float64).sum(axis=1)


@pytest.fixture(scope="module")
def rank_model():
    x, y = make_data(3)
    with pytest.MonkeyPatch.context() as env:
        env.setenv("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", "1")
        result = train(x, y)
    return x, y, result


def test_linear_rank_predictions_are_the_trained_model(rank_model):
    x, y, result = rank_model
    meta = result.continuous_binning_metadata
    assert meta.feature_linear_rank_flags == [False, True, False, False]
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    predictions = handle.predict_dense_quantized_linear_rank(
        x.ravel().tolist(), ROWS, FEATURES, meta.feature_mins, meta.feature_maxs, meta.feature_linear_rank_flags,
        meta.feature_sorted_values, 254)
    trained = result.summary.train_rmse[-1]
    assert trained < 0.5
    # Linear terms on bin numbers missed the targets by an RMSE of about 300.
    assert rmse(predictions, y) == pytest.approx(trained, rel=1e-4)


def test_linear_rank_shap_adds_up_to_the_trained_model(rank_model):
    x, y, result = rank_model
    meta = result.continuous_binning_metadata
    flags = meta.feature_linear_rank_flags
    per_feature = [values if flag else None for flag, values in zip(flags, meta.feature_sorted_values)]
    binning = dict(binning_kind="linear_rank", feature_mins=meta.feature_mins, feature_maxs=meta.feature_maxs,
                   max_data_bin=254, linear_rank_per_feature=per_feature)
    rows = x[:300]
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    predictions = np.asarray(handle.predict_dense_quantized_linear_rank(
        rows.ravel().tolist(), len(rows), FEATURES, meta.feature_mins, meta.feature_maxs, flags,
        meta.feature_sorted_values, 254), np.float64)
    expected, values = _quorlane.shap_explain_rows_with_binning(result.artifact_bytes, rows.tolist(), **binning)
    np.testing.assert_allclose(totals(expected, values), predictions, rtol=1e-4, atol=1e-4)
    assert rmse(totals(expected, values), y[:300]) < 2 * result.summary.train_rmse[-1]
    # The every-output form and the importance see the same values.
    assert _quorlane.shap_explain_rows_with_binning_multi(result.artifact_bytes, rows.tolist(), **binning) == (
        [expected], [values])
    # Interactions: each matrix row adds up to the feature's SHAP value, linear terms included.
    pair_expected, pairs = _quorlane.shap_explain_interactions_with_binning(result.artifact_bytes,
                                                                           rows[:10].tolist(), **binning)
    assert pair_expected == pytest.approx(expected, abs=1e-5)
    np.testing.assert_allclose(np.asarray(pairs, np.float64).sum(axis=2), np.asarray(values[:10]), atol=1e-3)


def test_linear_binning_quantized_predictions_and_shap_are_the_trained_model():
    x, y = make_data(5)
    result = train(x, y)
    meta = result.continuous_binning_metadata
    trained = result.summary.train_rmse[-1]
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    predictions = handle.predict_dense_quantized_linear(x.ravel().tolist(), ROWS, FEATURES, meta.feature_mins,
                                                        meta.feature_maxs, 254)
    assert rmse(predictions, y) == pytest.approx(trained, rel=1e-4)
    from_bytes = handle.predict_dense_quantized_linear_bytes(x.tobytes(), ROWS, FEATURES, meta.feature_mins,
                                                             meta.feature_maxs)
    assert from_bytes == predictions
    # A linear context reads the raw rows throughout: its totals are the same scores.
    rows = x[:300]
    expected, values = _quorlane.shap_explain_rows_with_binning(
        result.artifact_bytes, rows.tolist(), "linear", meta.feature_mins, meta.feature_maxs, 254)
    np.testing.assert_allclose(totals(expected, values), np.asarray(predictions[:300], np.float64), rtol=1e-4,
                               atol=1e-4)


# Sides of fewer rows than linear features: with the defaults (lambda_l2 0,
# one row a leaf) a deep tree on a few hundred rows has many. Their systems
# are singular, so they keep their intercepts only; coefficients solved from
# their f32 rounding cancel on the side's own rows and score fresh rows in the
# hundreds of millions (on these two data sets, up to 3.6e8 and 532).
def few_row_data(kind, seed, rows):
    rng = np.random.default_rng(seed)
    if kind == "normal":
        x = rng.normal(size=(rows, 6)).astype(np.float32)
        y = 2 * x[:, 0] + x[:, 1] ** 2 + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=rows)
    else:  # integers 0..63, read as bins
        x = rng.integers(0, 64, size=(rows, 3)).astype(np.float32)
        y = 0.05 * x[:, 0] + np.where(x[:, 1] > 31, 1.0, -1.0) + 0.3 * rng.normal(size=rows)
    return x, y.astype(np.float32)


@pytest.mark.parametrize("kind, seed", [("normal", 3), ("integers", 5)])
def test_linear_leaves_on_few_rows_score_fresh_rows_within_the_targets_range(kind, seed):
    x, y = few_row_data(kind, seed, 2400)
    train_x, train_y, fresh = x[:400], y[:400], x[400:]
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        train_x.tobytes(), 400, x.shape[1], train_y.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=100,
        leaf_model="linear")
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    if kind == "normal":
        meta = result.continuous_binning_metadata
        handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    predictions = np.asarray(handle.predict_numpy_array(fresh))
    # A linear side extrapolates a little past its own rows: allow half the
    # targets' range on either side.
    low, high = float(train_y.min()), float(train_y.max())
    margin = (high - low) / 2
    assert low - margin <= predictions.min() and predictions.max() <= high + margin


def test_binary_shap_of_few_row_linear_sides_adds_up_to_the_predictors_logit():
    rng = np.random.default_rng(1)
    x = rng.integers(0, 64, size=(300, 3)).astype(np.float32)
    y = rng.integers(0, 2, size=300).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), 300, 3, y.tobytes(), 0.1, 5, 1.0, 1.0, 0.0, 7, True, rounds=3, training_policy="manual",
        objective="binary_crossentropy", leaf_model="linear")
    probability = np.asarray(_quorlane.NativePredictorHandle(result.artifact_bytes).predict_numpy_array(x), np.float64)
    logit = np.log(probability / (1 - probability))
    expected, values = _quorlane.shap_explain_rows(result.artifact_bytes, x.tolist())
    # Three rounds at a learning rate of 0.1 move a logit by well under 1;
    # coefficients solved from a singular side's rounding put the expected
    # value at -349,420 and the totals up to 2.35 away from the logit.
    assert abs(expected) < 1
    np.testing.assert_allclose(totals(expected, values), logit, rtol=0, atol=1e-3)


# Multiclass models on small integer features (read as bin numbers, which the
# linear sides also read as raw values). The predictor and training add a
# side's terms in f32, and the explanation must add up to that sum, not to the
# exact one.
MULTICLASS_ROWS, MULTICLASS_FEATURES, CLASSES = 454, 3, 5
DART = dict(boosting_mode="dart", dart_drop_rate=0.3, dart_max_drop=2)


@pytest.fixture(scope="module")
def small_integer_classes():
    rng = np.random.default_rng(0)
    x = rng.integers(0, 64, size=(MULTICLASS_ROWS, MULTICLASS_FEATURES)).astype(np.float32)
    y = rng.integers(0, CLASSES, size=MULTICLASS_ROWS).astype(np.float32)
    return x, y


@pytest.mark.parametrize("leaf_model", ["constant", "linear"])
@pytest.mark.parametrize("boosting", [{}, DART], ids=["standard", "dart"])
def test_multiclass_shap_totals_are_the_predictors_class_scores(small_integer_classes, leaf_model, boosting):
    x, y = small_integer_classes
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), MULTICLASS_ROWS, MULTICLASS_FEATURES, y.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=10,
        training_policy="manual", objective="multiclass_softmax", num_classes=CLASSES, leaf_model=leaf_model,
        **boosting)
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes, strict=False)
    probabilities = np.asarray(handle.predict_dense_multiclass(
        x.ravel().tolist(), MULTICLASS_ROWS, MULTICLASS_FEATURES), np.float64).reshape(MULTICLASS_ROWS, CLASSES)
    # The predictor scores the model that training fitted: its log loss on the
    # training rows is the loss of the training's own raw scores.
    log_loss = -np.mean(np.log(probabilities[np.arange(MULTICLASS_ROWS), y.astype(int)]))
    assert log_loss == pytest.approx(result.summary.train_loss[-1], rel=1e-6)

    expected, values = _quorlane.shap_explain_rows_multi(result.artifact_bytes, x.tolist())
    values = np.asarray(values, np.float32)  # classes x rows x features
    # Sides of one or two rows keep only their intercepts, so no value comes
    # from coefficients in the millions that cancel.
    assert np.abs(values).max() < 1e3
    class_totals = np.asarray(expected, np.float64)[:, None] + values.astype(np.float64).sum(axis=2)
    # The predictor's class scores, up to one constant per row (the soft-max
    # drops it): compare both centred over the classes.
    scores = np.log(probabilities).T
    difference = np.abs((class_totals - class_totals.mean(axis=0)) - (scores - scores.mean(axis=0)))
    # The values are f32: their sum cannot come closer to the score than the
    # rounding of the values themselves, half a unit in the last place each
    # (about 0.1 for a value of 1e6), plus the f32 rounding of the scores.
    rounding = 0.5 * np.spacing(np.abs(values)).astype(np.float64).sum(axis=2) + 1e-6 * (1 + np.abs(class_totals))
    assert np.all(difference <= rounding + rounding.mean(axis=0))
    # The importance pools the same values.
    importance = dict(_quorlane.shap_global_importance_dense(
        result.artifact_bytes, x.ravel().tolist(), MULTICLASS_ROWS, MULTICLASS_FEATURES))
    pooled = np.abs(values).sum(axis=(0, 1), dtype=np.float32) / np.float32(MULTICLASS_ROWS * CLASSES)
    np.testing.assert_allclose([importance[f"f{j}"] for j in range(MULTICLASS_FEATURES)], pooled, rtol=1e-5)


# Linear features whose products leave f32. A bin's sums that overflow are
# zeroed, and what is left no longer describes its rows: with lambda_l2 above
# 0, a square of 1e50 zeroed beside its finite xtg left lambda_l2 alone as
# the pivot, and values of 1e25 got coefficients of 1e24 that put NaN into
# every prediction while the fit reported its requested rounds (a training
# loss of NaN, SHAP refusing the rows for additivity). Such a side keeps its
# Newton intercept.
def overflowing_data(kind):
    rng = np.random.default_rng(4)
    rows = 200
    y = rng.normal(size=rows).astype(np.float32)
    if kind == "squares past f32":
        x = rng.normal(size=(rows, 1)) * 1e25
    else:  # the same beside a constant column of -4.9e21
        x = np.column_stack([rng.normal(size=rows) * 1e25, np.full(rows, -4.9e21)])
    return x.astype(np.float32), y


def scored_through_the_binning(result, x):
    meta = result.continuous_binning_metadata
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    return np.asarray(handle.predict_dense_quantized_linear(x.ravel().tolist(), len(x), x.shape[1],
                                                            meta.feature_mins, meta.feature_maxs, 254), np.float64)


@pytest.mark.parametrize("kind", ["squares past f32", "beside a constant column"])
@pytest.mark.parametrize("lambda_l2", [1e-12, 1.0])
def test_linear_leaves_whose_statistics_overflow_give_a_finite_model(kind, lambda_l2):
    x, y = overflowing_data(kind)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), len(x), x.shape[1], y.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=1,
        leaf_model="linear", lambda_l2=lambda_l2)
    assert result.summary.stop_reason == "CompletedRequestedRounds"
    loss = result.summary.train_loss
    assert len(loss) == 1 and np.isfinite(loss[0])
    predictions = scored_through_the_binning(result, x)
    assert np.all(np.isfinite(predictions))
    # The constant leaves' reach: one round at a learning rate of 0.1.
    assert np.abs(predictions).max() < np.abs(y).max()
    assert np.mean((predictions - y) ** 2) == pytest.approx(loss[0], rel=1e-5)
    meta = result.continuous_binning_metadata
    expected, values = _quorlane.shap_explain_rows_with_binning(
        result.artifact_bytes, x.tolist(), "linear", meta.feature_mins, meta.feature_maxs, 254)
    np.testing.assert_allclose(totals(expected, values), predictions, rtol=1e-5, atol=1e-5)


def test_linear_leaves_on_rows_their_side_did_not_fit_keep_predictions_finite():
    # Rows with x0 = 3e38 and x1 = -3e38 beside rows with x0 or x1 missing:
    # a missing value drops its feature's moments in its bin, the huge ones
    # with them, and the slopes of about 12 fitted on the other bins took such
    # a row to +inf - inf. The fit reported a training loss of NaN; now such
    # a split keeps constant leaves.
    rng = np.random.default_rng(3)
    rows = 2000
    x = rng.normal(size=(rows, 3)).astype(np.float32)
    y = (12 * x[:, 0] + 12 * x[:, 1] + 3 * np.sign(x[:, 2]) + 0.1 * rng.normal(size=rows)).astype(np.float32)
    x[rng.random(rows) < 0.05, 0] = np.nan
    x[rng.random(rows) < 0.05, 1] = np.nan
    huge = rng.choice(rows, 20, replace=False)
    x[huge, 0], x[huge, 1] = 3e38, -3e38
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), rows, 3, y.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=3, training_policy="manual",
        leaf_model="linear")
    loss = result.summary.train_loss
    assert result.summary.stop_reason == "CompletedRequestedRounds" and len(loss) == 3
    assert np.all(np.isfinite(loss))
    predictions = scored_through_the_binning(result, x)
    assert np.all(np.isfinite(predictions))
    assert np.mean((predictions - y) ** 2) == pytest.approx(loss[-1], rel=1e-5)
