"""The training driver: categorical features, the validation set, warm
starts, objective selection, Python callbacks and the result objects."""
import math
import struct
import threading
import time

import numpy as np
import pytest

import _quorlane

RNG = np.random.default_rng(4)
X = RNG.normal(size=(80, 3)).astype(np.float32)
Y = (2 * X[:, 0] + np.where(X[:, 1] > 0, 1.0, -1.0)).astype(np.float32)
CORE = (0.3, 3, 1.0, 1.0, 0.0, 4, True)


def train(x=X, y=Y, **changes):
    return _quorlane.train_regression_artifact_dense_with_summary(
        np.asarray(x, dtype=np.float32).ravel().tolist(), len(x), np.shape(x)[1], np.asarray(y).tolist(), *CORE,
        **changes)


def with_validation(**changes):
    return train(validation_values=X.ravel().tolist(), validation_row_count=80, validation_targets=Y.tolist(),
                 **changes)


def raises(error, message, call):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value) == message


# ---- categorical features ----

def categories(strings, rows=80):
    return [strings[i % len(strings)] for i in range(rows)]


def test_native_ids_follow_byte_order():
    result = train(categorical_feature_index=2, categorical_feature_values=categories(["b", "B", "a"]),
                   max_cat_threshold=8)
    assert result.native_cat_mappings == {2: {"B": 0, "a": 1, "b": 2}}


@pytest.mark.parametrize("distinct,threshold,native", [
    (3, 0, False),    # the default: every feature is target-encoded
    (1, 50, False),   # a single category is target-encoded
    (5, 5, True),     # K equal to the threshold is split natively
    (6, 5, False),    # one above is target-encoded
])
def test_which_features_split_natively(distinct, threshold, native):
    strings = [f"c{i}" for i in range(distinct)]
    result = train(categorical_feature_index=1, categorical_feature_values=categories(strings),
                   max_cat_threshold=threshold)
    assert (result.native_cat_mappings != {}) == native
    assert result.artifact_bytes != train().artifact_bytes


@pytest.mark.parametrize("max_bins,distinct,missing_bin", [(255, 256, 255), (1000, 1000, 999)])
def test_native_categories_must_stay_below_the_missing_bin(max_bins, distinct, missing_bin):
    rows = distinct
    x = np.random.default_rng(0).normal(size=(rows, 2)).astype(np.float32)
    y = x[:, 0]
    strings = [f"k{i:04d}" for i in range(distinct)]
    common = dict(categorical_feature_index=1, max_cat_threshold=5000, continuous_binning_max_bins=max_bins, rounds=2)
    raises(ValueError,
           f"Native categorical feature 1 has {distinct} categories which would collide with the missing-value "
           f"sentinel (bin {missing_bin}). Reduce max_cat_threshold or increase continuous_binning_max_bins.",
           lambda: train(x, y, categorical_feature_values=strings, **common))
    accepted = train(x, y, categorical_feature_values=strings[:-1] + [strings[0]], **common)
    assert len(accepted.native_cat_mappings[1]) == distinct - 1


def test_categorical_checks_of_the_driver():
    native = dict(categorical_feature_index=1, categorical_feature_values=categories(["x", "y", "z"]),
                  max_cat_threshold=10)
    raises(ValueError, "validation categorical values list length 0 does not match categorical specs count 1",
           lambda: with_validation(**native))
    # Without categorical features the validation strings are ignored.
    with_validation(validation_categorical_feature_values_list=[["a"] * 80, ["b"] * 80])
    # A natively split feature needs one validation string per validation row.
    raises(ValueError, "categorical values length 79 does not match row_count 80; the argument at fault is "
                       "validation_categorical_feature_values",
           lambda: with_validation(validation_categorical_feature_values=categories(["x", "y"], 79), **native))
    # ... and an index inside the matrix.
    raises(ValueError, "categorical feature index 7 is out of bounds for feature_count 3",
           lambda: train(categorical_feature_index=7, categorical_feature_values=categories(["x", "y"]),
                         max_cat_threshold=10))
    raises(ValueError, "categorical feature index 7 is out of bounds for feature_count 3",
           lambda: train(categorical_feature_index=7, categorical_feature_values=categories(["x", "y"])))


def test_validation_categories_use_the_training_ids():
    strings = categories(["low", "mid", "high"])
    y = np.array([{"low": -2.0, "mid": 0.0, "high": 3.0}[s] for s in strings], dtype=np.float32)
    native = dict(categorical_feature_index=2, categorical_feature_values=strings, max_cat_threshold=10,
                  rounds=15, training_policy="manual")
    same = train(y=y, validation_values=X.ravel().tolist(), validation_row_count=80, validation_targets=y.tolist(),
                 validation_categorical_feature_values=strings, **native)
    # Identical validation data score like the training data.
    assert same.summary.validation_loss == pytest.approx(same.summary.train_loss, rel=1e-5, abs=1e-6)
    unseen = train(y=y, validation_values=X.ravel().tolist(), validation_row_count=80, validation_targets=y.tolist(),
                   validation_categorical_feature_values=["never"] * 80, **native)
    assert unseen.summary.validation_loss[-1] > 10 * same.summary.validation_loss[-1]


def test_target_encoded_features_keep_no_mappings():
    result = with_validation(categorical_feature_indices=[0, 2],
                             categorical_feature_values_list=[categories(["p", "q"]), categories(["r", "s", "t"])],
                             validation_categorical_feature_values_list=[categories(["p", "q"]),
                                                                         categories(["r", "s", "t"])])
    assert result.native_cat_mappings == {}
    assert len(result.summary.validation_loss) == result.summary.rounds_completed


# ---- integer-valued input ----

def test_integers_from_the_missing_bin_up_are_values_not_bins():
    # A count feature past 255 trains; it used to fail with "value at index
    # 256 exceeds max supported bin 255".
    counts = np.arange(1000, dtype=np.float32).reshape(-1, 1)
    result = train(counts, (counts[:, 0] > 500).astype(np.float32), rounds=3)
    assert result.continuous_binning_metadata.feature_maxs == [999.0]
    # A step at x = 255, the 8-bit missing bin: trained as a value, so the
    # model predicts the step at 255 and not for a missing value.
    x = np.array([[v] for v in [0, 1, 2, 3, 254, 255] * 20], dtype=np.float32)
    y = (x[:, 0] == 255).astype(np.float32)
    step = train(x, y, rounds=20, training_policy="manual", min_data_in_leaf=1)
    meta = step.continuous_binning_metadata
    assert meta.uses_continuous_binning
    assert step.summary.train_loss[-1] < 1e-6
    handle = _quorlane.NativePredictorHandle(step.artifact_bytes)
    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    at_255, missing, at_254 = handle.predict_dense([255.0, math.nan, 254.0], 3, 1)
    assert at_255 > 0.99 and missing < 0.01 and at_254 < 0.01
    # Integers below the missing bin are still bin numbers, with either layout.
    assert not train(np.minimum(x, 254), y).continuous_binning_metadata.uses_continuous_binning
    assert not train(x, y, continuous_binning_max_bins=300).continuous_binning_metadata.uses_continuous_binning


# ---- validation set and pre-target neutralisation ----

def test_validation_inputs_go_together():
    message = "validation rows, targets, and row_count must be provided together"
    raises(ValueError, message, lambda: train(validation_targets=Y.tolist()))
    raises(ValueError, message, lambda: train(validation_values=X.ravel().tolist(), validation_targets=Y.tolist()))
    raises(ValueError, "validation feature_count must match training feature_count",
           lambda: _quorlane.train_regression_artifact_with_summary(X.tolist(), Y.tolist(), *CORE,
                                                                    validation_rows=X[:, :2].tolist(),
                                                                    validation_targets=Y.tolist()))
    raises(ValueError, "rows cannot be empty; the argument at fault is validation_rows",
           lambda: _quorlane.train_regression_artifact_with_summary(X.tolist(), Y.tolist(), *CORE, validation_rows=[],
                                                                    validation_targets=[]))


EXPOSURES = dict(factor_exposure_values=X[:, 0].tolist(), factor_exposure_row_count=80, factor_exposure_factor_count=1)


def test_pre_target_neutralisation_is_for_plain_regression_only():
    gbm = ("neutralization='pre_target' is only supported for GBMRegressor squared-error training; in this module "
           "that is objective='squared_error' without a `custom_objective_fn`, in the `train_regression_artifact` "
           "functions")
    raises(ValueError, gbm, lambda: train(neutralization="pre_target", objective="binary_crossentropy",
                                          y=(Y > 0).astype(np.float32), **EXPOSURES))
    raises(ValueError, gbm, lambda: train(neutralization="pre_target", objective="squared_error",
                                          custom_objective_fn=lambda t, p: (p - t, np.ones_like(t)), **EXPOSURES))
    raises(ValueError, "neutralization='pre_target' does not support validation targets in this release because "
                       "validation factor_exposures are not accepted",
           lambda: with_validation(neutralization="pre_target", **EXPOSURES))
    neutral = train(neutralization="pre_target", **EXPOSURES)
    # Training ran on targets with the factor regressed out: nothing like 2 * x0 is left to learn.
    assert neutral.summary.train_loss[0] < 0.5 * train().summary.train_loss[0]
    assert all(d.projected_gradient_l2_norm is None for d in neutral.summary.diagnostics_per_round)


def test_linear_leaves_see_raw_validation_values():
    result = with_validation(leaf_model="linear", rounds=10, training_policy="manual")
    # The validation rows are the training rows: both must score the same leaves.
    assert result.summary.validation_loss == pytest.approx(result.summary.train_loss, rel=1e-5, abs=1e-7)


GROUPS = [i // 10 for i in range(80)]
FACTORS = dict(factor_exposure_values=RNG.normal(size=160).astype(np.float32).tolist(), factor_exposure_row_count=80,
               factor_exposure_factor_count=2)

# Every objective family, a Python objective, the automatic policy and
# pre-target neutralisation (which rewrites the targets before the fit). The
# first non-finite target is named before any domain rule of the objective.
TARGET_PATHS = {
    "squared_error": {},
    "binary_crossentropy": dict(objective="binary_crossentropy"),
    "multiclass_softmax": dict(objective="multiclass_softmax", num_classes=3),
    "quantile": dict(objective="quantile", quantile_alpha=0.3),
    "poisson": dict(objective="poisson"),
    "gamma": dict(objective="gamma"),
    "tweedie": dict(objective="tweedie"),
    "queryrmse": dict(objective="queryrmse", group_id=GROUPS),
    "rank_ndcg": dict(objective="rank_ndcg", group_id=GROUPS),
    "rank_pairwise": dict(objective="rank_pairwise", group_id=GROUPS),
    "custom": dict(objective="custom", custom_objective_fn=lambda t, p: (p - t, np.ones_like(t))),
    "automatic policy": dict(training_policy="auto"),
    "pre-target neutralisation": dict(neutralization="pre_target", **FACTORS),
    "per-round neutralisation": dict(neutralization="per_round_gradient", **FACTORS),
}


@pytest.mark.parametrize("value,text", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
@pytest.mark.parametrize("path", TARGET_PATHS.values(), ids=TARGET_PATHS.keys())
def test_non_finite_targets_are_refused_before_training_naming_the_first_row(path, value, text):
    # A NaN label used to fail with "objective returned non-finite initial
    # prediction", "values must be finite" or a gradient error naming no row.
    targets = np.abs(Y) + 0.5
    targets[[11, 40]] = value
    raises(ValueError, f"targets must be finite; row 11 has {text}", lambda: train(y=targets, **path))


@pytest.mark.parametrize("value,text", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_non_finite_validation_targets_are_refused_before_training(value, text):
    # A NaN validation loss used to stop the fit at once with an empty model
    # and ValidationLossPlateau.
    targets = Y.tolist()
    targets[5] = value
    raises(ValueError, f"validation target at index 5 is {text}, expected a finite value",
           lambda: train(validation_values=X.ravel().tolist(), validation_row_count=80, validation_targets=targets,
                         early_stopping_rounds=2))


def test_binary_crossentropy_refuses_labels_outside_zero_and_one():
    labels = (Y > 0).astype(np.float32)
    first_negative = int(np.argmax(labels == 0))
    first_positive = int(np.argmax(labels == 1))
    # -1/1 labels used to train with a loss falling without bound.
    raises(ValueError, f"target at index {first_negative} is -1, expected a value in [0, 1] for binary_crossentropy",
           lambda: train(y=2 * labels - 1, objective="binary_crossentropy"))
    raises(ValueError,
           f"validation target at index {first_positive} is 2, expected a value in [0, 1] for binary_crossentropy",
           lambda: train(y=labels, objective="binary_crossentropy", validation_values=X.ravel().tolist(),
                         validation_row_count=80, validation_targets=(2 * labels).tolist()))
    # Probabilities are labels too.
    soft = train(y=1 / (1 + np.exp(-Y)), objective="binary_crossentropy", rounds=5)
    assert soft.summary.train_loss[-1] < soft.summary.train_loss[0]


# ---- warm starts ----

def trees_payload_offset(artifact, feature_count):
    head = struct.pack("<II", 1, feature_count)
    offset = artifact.find(head)
    while offset >= 0:
        count = struct.unpack_from("<I", artifact, offset + 8)[0]
        if 0 < count < 10000 and offset + 16 + 32 * count <= len(artifact):
            return offset
        offset = artifact.find(head, offset + 1)
    raise AssertionError("no Trees payload found")


def test_single_output_warm_start():
    first = train(rounds=5)
    continued = train(rounds=5, init_artifact_bytes=first.artifact_bytes)
    # The continued fit starts from the first model's predictions.
    assert continued.summary.train_loss[0] < first.summary.train_loss[0]
    assert continued.summary.rounds_completed == 5
    raises(ValueError, "init_model feature_count 3 does not match training data feature_count 2; init_model is the "
                       "model passed as `init_artifact_bytes`",
           lambda: train(X[:, :2], init_artifact_bytes=first.artifact_bytes))
    # Bad bytes fail before the objective name is looked at.
    with pytest.raises(RuntimeError):
        train(init_artifact_bytes=b"not an artifact", objective="nonsense")


def test_warm_start_refuses_stumps_on_features_the_data_lacks():
    artifact = bytearray(train(rounds=3).artifact_bytes)
    at = trees_payload_offset(bytes(artifact), 3)
    struct.pack_into("<I", artifact, at + 16 + 4, 7)  # feature index of the first stored stump
    raises(ValueError,
           "warm-start: prior stump 0 references feature_index 7 which is >= the current feature_count 3. The "
           "init_model appears to have been trained on a wider feature set than the current X; either pad X to match "
           "the prior schema or fit fresh without `init_artifact_bytes`. The init_model is the model passed as "
           "`init_artifact_bytes`.",
           lambda: train(init_artifact_bytes=bytes(artifact)))


CLASSES = np.digitize(Y, [-1.0, 1.0]).astype(np.float32)


def linear_leaf_payload(stump_index, intercept, coefficients, features):
    side = struct.pack(f"<Bf{len(coefficients)}f{len(features)}I", len(coefficients), intercept, *coefficients,
                       *features)
    return struct.pack("<IIIB", 1, 1, stump_index, 1) + side  # a left leaf only


# A one-stump model on the three features of X, with a value to spoil.
PRIOR_CASES = [
    ("a NaN leaf value", dict(left=math.nan), "warm-start: prior stump 0 has a non-finite left value NaN"),
    ("an infinite leaf value", dict(right=-math.inf), "warm-start: prior stump 0 has a non-finite right value -inf"),
    ("a NaN base score", dict(base_score=math.nan),
     "warm-start: init_model base_score NaN is not finite; init_model is the model passed as `init_artifact_bytes`"),
    ("an infinite tree weight", dict(weight=math.inf), "warm-start: prior stump 0 has a non-finite tree weight inf"),
    ("a NaN linear coefficient", dict(linear=(0.5, [math.nan], [1])),
     "warm-start: prior stump 0 has a non-finite left linear leaf coefficient NaN"),
    ("a linear term past the row", dict(linear=(0.5, [0.25], [3])),
     "warm-start: prior stump 0 has a left linear leaf on feature_index 3 which is >= the current feature_count 3"),
]


@pytest.mark.parametrize("spoil,message", [c[1:] for c in PRIOR_CASES], ids=[c[0] for c in PRIOR_CASES])
def test_warm_start_refuses_models_that_cannot_be_continued(spoil, message):
    from test_predictor_artifacts import (DART_TREE_WEIGHTS, LINEAR_LEAF_COEFFICIENTS, artifact, layout_payload,
                                          stump, trees_payload)

    def prior(left=-1.0, right=1.0, base_score=0.0, weight=None, linear=None):
        sections = [(1, trees_payload(3, [stump(0, 0, 0, 100, left, right)], base_score)), (2, layout_payload(3))]
        if weight is not None:
            sections.append((DART_TREE_WEIGHTS, struct.pack("<IIf", 1, 1, weight)))
        if linear is not None:
            sections.append((LINEAR_LEAF_COEFFICIENTS, linear_leaf_payload(0, *linear)))
        return artifact(sections, 3)

    # The sound model continues; each spoiled one used to train an all-NaN
    # model, or one whose walks disagreed with the predictor, and succeed.
    assert train(rounds=2, init_artifact_bytes=prior(), training_policy="manual").summary.rounds_completed == 2
    raises(ValueError, message, lambda: train(rounds=2, init_artifact_bytes=prior(**spoil)))


def test_multiclass_warm_start_refuses_a_non_finite_baseline():
    from test_predictor_artifacts import multiclass_artifact, stump

    model = multiclass_artifact(3, [0.0, math.nan, 0.0], [[stump(0, 0, 0, 100, -1.0, 1.0)], [], []])
    raises(ValueError, "warm-start: init_model class 1 baseline NaN is not finite; init_model is the model passed "
                       "as `init_artifact_bytes`",
           lambda: train(y=CLASSES, objective="multiclass_softmax", num_classes=3, rounds=2,
                         init_artifact_bytes=model))



def test_multiclass_selection_and_warm_start():
    raises(ValueError, "multiclass_softmax objective requires num_classes to be specified",
           lambda: train(y=CLASSES, objective="multiclass_softmax"))
    raises(ValueError, "multiclass_softmax requires num_classes >= 2, got 1",
           lambda: train(y=CLASSES, objective="multiclass_softmax", num_classes=1))
    first = train(y=CLASSES, objective="multiclass_softmax", num_classes=3, rounds=4)
    assert first.summary.objective == "multiclass_softmax"
    assert len(first.summary.diagnostics_per_round) == first.summary.rounds_completed
    continued = train(y=CLASSES, objective="multiclass_softmax", num_classes=3, rounds=4,
                      init_artifact_bytes=first.artifact_bytes)
    assert continued.summary.train_loss[0] < first.summary.train_loss[0]
    raises(ValueError, "init_model num_classes 3 does not match training num_classes 4; init_model is the model "
                       "passed as `init_artifact_bytes`",
           lambda: train(y=CLASSES, objective="multiclass_softmax", num_classes=4,
                         init_artifact_bytes=first.artifact_bytes))
    # num_classes is ignored by single-output objectives.
    assert train(num_classes=3).artifact_bytes == train().artifact_bytes
    # Node statistics are single-output only.
    assert (train(y=CLASSES, objective="multiclass_softmax", num_classes=3, rounds=4,
                  store_node_stats=True).artifact_bytes == first.artifact_bytes)
    assert len(train(store_node_stats=True).artifact_bytes) > len(train().artifact_bytes)


NOISE = np.random.default_rng(11)


@pytest.mark.parametrize("objective,y,validation_y", [
    ("squared_error", 2 * X[:, 0], NOISE.normal(size=80)),
    ("multiclass_softmax", CLASSES, NOISE.integers(0, 3, size=80)),
])
def test_continued_fit_judges_validation_against_the_model_it_continues(objective, y, validation_y):
    # Validation targets unrelated to the features: every further round only
    # worsens the continued model's validation loss, so early stopping cuts
    # the continued fit back to no new round, and the best loss it reports is
    # that of the model it returns (the continued one), not of its baselines.
    common = dict(y=np.asarray(y, dtype=np.float32), objective=objective, num_classes=3,
                  validation_values=X.ravel().tolist(), validation_row_count=80,
                  validation_targets=np.asarray(validation_y, dtype=np.float32).tolist())
    first = train(rounds=6, **common)
    continued = train(rounds=6, init_artifact_bytes=first.artifact_bytes, early_stopping_rounds=2, **common)
    assert continued.summary.rounds_completed == 0 and continued.summary.best_validation_round is None
    assert continued.summary.best_validation_loss == pytest.approx(first.summary.validation_loss[-1], rel=1e-6)


UNKNOWN = ("unknown objective '{}', expected one of: squared_error, binary_crossentropy, multiclass_softmax, custom, "
           "queryrmse, rank_pairwise, rank_ndcg, rank_xendcg, yetirank, poisson, gamma, tweedie, quantile")


@pytest.mark.parametrize("changes,message", [
    (dict(objective="Quantile"), UNKNOWN.format("Quantile")),
    (dict(objective=""), UNKNOWN.format("")),
    # A NUL inside the name used to cut the message short after "bad".
    (dict(objective="bad\0tail"), UNKNOWN.format("bad\0tail")),
    (dict(objective="custom"), "objective 'custom' requires a custom_objective_fn to be provided"),
    (dict(objective="rank_ndcg"), "objective 'rank_ndcg' requires group_id to be provided"),
    (dict(objective="yetirank", validation_group_id=[0] * 80), "objective 'yetirank' requires group_id to be provided"),
    (dict(objective="tweedie", tweedie_variance_power=2.5),
     "Tweedie variance_power must satisfy 1 < p < 2 (got 2.5); use the poisson objective for p=1 and the gamma "
     "objective for p=2"),
])
def test_objective_selection_errors(changes, message):
    raises(ValueError, message, lambda: train(**changes))


@pytest.mark.parametrize("changes", [dict(), dict(objective="squared_error"), dict(objective="poisson"),
                                     dict(objective="multiclass_softmax", num_classes=3)],
                         ids=["default", "squared_error", "poisson", "multiclass"])
def test_a_custom_objective_fn_under_another_objective_is_refused_before_training(changes):
    # It used to train the named objective, reporting success, and never
    # call the function.
    calls = []

    def gradients(targets, predictions):
        calls.append(1)
        return predictions - targets, np.ones_like(targets)

    y = np.arange(80, dtype=np.float32) % 3
    objective = changes.get("objective", "squared_error")
    raises(ValueError, f"custom_objective_fn is given but objective is '{objective}', which does not use it; "
                       f"pass objective=\"custom\" to train with custom_objective_fn",
           lambda: train(y=y, custom_objective_fn=gradients, **changes))
    assert calls == []


def test_messages_print_exact_products_and_whole_strings():
    # (2**62 + 400) * 4 wraps to 1600 in 64 bits; the message shows the product.
    raises(RuntimeError, "validation error: matrix values length 1600 does not match row_count * feature_count "
                         "18446744073709553216; the argument at fault is values",
           lambda: _quorlane.train_regression_artifact_dense([0.0] * 1600, 2**62 + 400, 4, [0.0] * 4, *CORE))
    raises(TypeError, "train_regression_artifact_dense_with_summary() got an unexpected keyword argument 'a\0b'",
           lambda: train(**{"a\0b": 1}))
    raises(ValueError, "tree_growth must be 'level' or 'leaf', received 'leaf\0'", lambda: train(tree_growth="leaf\0"))


def test_parameters_are_validated_before_the_objective_is_chosen():
    raises(RuntimeError, "invalid config: early_stopping_rounds must be greater than 0 when set",
           lambda: train(objective="nope", early_stopping_rounds=0))


def test_ranking_with_validation_groups():
    groups = [i // 10 for i in range(80)]
    labels = np.clip(np.round(Y + 2), 0, 4)
    result = train(y=labels, objective="rank_pairwise", group_id=groups, validation_values=X.ravel().tolist(),
                   validation_row_count=80, validation_targets=labels.tolist(), validation_group_id=groups)
    assert result.summary.validation_loss == pytest.approx(result.summary.train_loss, rel=1e-5)


# ---- Python callbacks ----

def squared_error_gradients(targets, predictions):
    return predictions - targets, np.ones_like(targets)


@pytest.mark.parametrize("objective_fn,message", [
    (lambda t, p: [p - t, np.ones_like(t)], "custom objective must return a tuple of (gradient, hessian)"),
    (lambda t, p: (p - t, np.ones_like(t), t), "custom objective must return exactly 2 arrays, got 3"),
    (lambda t, p: ("grad", np.ones_like(t)),
     "failed to extract array as Vec<f32>: TypeError: Can't extract `str` to `Vec`"),
    (lambda t, p: ((p - t)[:-1], np.ones(3)), "gradient array length 79 does not match target length 80"),
    (lambda t, p: ((p - t)[:-1], "hess"),
     "failed to extract array as Vec<f32>: TypeError: Can't extract `str` to `Vec`"),
    (lambda t, p: (p - t, [1.0] * 81), "hessian array length 81 does not match target length 80"),
    (lambda t, p: (p - t, 1.0), "failed to extract array as Vec<f32>: TypeError: 'float' object is not an instance "
                                "of 'Sequence'"),
    (lambda t, p: 1 / 0, "custom objective callable failed: ZeroDivisionError: division by zero"),
])
def test_custom_objective_failures(objective_fn, message):
    raises(ValueError, message, lambda: train(objective="custom", custom_objective_fn=objective_fn))


def test_custom_objective_results_in_any_float_form_train_alike():
    reference = train(objective="custom", custom_objective_fn=squared_error_gradients).artifact_bytes
    as_float64 = lambda t, p: ((p - t).astype(np.float64), np.ones(len(t)))
    as_lists = lambda t, p: ((p - t).tolist(), [1.0] * len(t))
    strided = lambda t, p: (np.repeat(p - t, 2)[::2], np.ones(2 * len(t), dtype=np.float32)[::2])
    for fn in (as_float64, as_lists, strided):
        assert train(objective="custom", custom_objective_fn=fn).artifact_bytes == reference
    # The built-in squared error learns the same trees from the same gradients.
    assert train(objective="custom", custom_objective_fn=squared_error_gradients).summary.train_loss == \
        pytest.approx(train().summary.train_loss, rel=1e-6)


def test_callbacks_run_on_the_calling_thread():
    threads = set()

    def record(kind, value):
        threads.add((kind, threading.get_ident()))
        return value

    big = np.random.default_rng(9).normal(size=(3000, 6)).astype(np.float32)
    y = big[:, 0] * 3
    train(big, y, objective="custom", rounds=4,
          custom_objective_fn=lambda t, p: record("objective", squared_error_gradients(t, p)),
          custom_loss_fn=lambda t, p: record("loss", float(np.mean((p - t) ** 2))),
          custom_metric_fn=lambda t, p: record("metric", ("m", 0.0, False)),
          validation_values=big.ravel().tolist(), validation_row_count=3000, validation_targets=y.tolist())
    assert {kind for kind, _ in threads} == {"objective", "loss", "metric"}
    assert {ident for _, ident in threads} == {threading.get_ident()}


def test_custom_objective_gradients_are_weighted():
    seen = []

    def doubled(t, p):
        seen.append(len(t))
        return 2 * (p - t), 2 * np.ones_like(t)

    weighted = train(objective="custom", custom_objective_fn=squared_error_gradients, sample_weights=[2.0] * 80,
                     store_node_stats=True)
    scaled = train(objective="custom", custom_objective_fn=doubled, store_node_stats=True)
    assert seen and set(seen) == {80}
    assert weighted.artifact_bytes == scaled.artifact_bytes


def test_custom_loss():
    without = train(objective="custom", custom_objective_fn=squared_error_gradients)
    calls = []

    def mean_absolute(t, p):
        calls.append((t.dtype, p.dtype))
        return float(np.mean(np.abs(p - t)))

    with_loss = train(objective="custom", custom_objective_fn=squared_error_gradients, custom_loss_fn=mean_absolute)
    assert calls and all(c == (np.float32, np.float32) for c in calls)
    assert with_loss.summary.train_loss != without.summary.train_loss
    # The built-in loss is the mean squared error.
    assert without.summary.train_loss == pytest.approx(train().summary.train_loss, rel=1e-6)
    raises(ValueError, "custom loss callable failed: KeyError: 'k'",
           lambda: train(objective="custom", custom_objective_fn=squared_error_gradients,
                         custom_loss_fn=lambda t, p: {}["k"]))
    with pytest.raises(ValueError) as raised:
        train(objective="custom", custom_objective_fn=squared_error_gradients, custom_loss_fn=lambda t, p: "loss")
    assert str(raised.value).startswith("custom loss must return a float, got: TypeError: ")
    # Ignored for a built-in objective.
    assert train(custom_loss_fn=lambda t, p: 1 / 0).artifact_bytes == train().artifact_bytes


@pytest.mark.parametrize("metric,message", [
    (lambda t, p: ("m", 1.0), "custom eval metric must return exactly 3 values (name, value, higher_is_better), got 2"),
    (lambda t, p: ["m", 1.0, True], "custom eval metric must return a tuple of (name, value, higher_is_better)"),
    (lambda t, p: ("m", 1.0, 1), "higher_is_better must be a bool: TypeError: 'int' object is not an instance of 'bool'"),
    (lambda t, p: (7, 1.0, True), "metric name must be a string: TypeError: 'int' object is not an instance of 'str'"),
    (lambda t, p: ("m", None, True), "metric value must be a float: TypeError: must be real number, not NoneType"),
    (lambda t, p: ("m", float(np.mean(p)) / float(np.sum(t)), True),
     "custom eval metric callable failed: ZeroDivisionError: float division by zero"),
])
def test_custom_metric_probe_failures_stop_training_before_any_round(metric, message):
    raises(ValueError, message, lambda: train(custom_metric_fn=metric))


def test_custom_metric_values_per_round():
    probes = []

    def mae(t, p):
        probes.append((t.dtype, p.dtype, t.tolist(), p.tolist()))
        return "mae", float(np.mean(np.abs(p - t))), False

    result = with_validation(custom_metric_fn=mae, rounds=6, training_policy="manual")
    assert probes[0] == (np.float32, np.float32, [0.0, 0.0], [0.0, 0.0])
    summary = result.summary
    assert summary.custom_metric_name == "mae"
    assert len(summary.custom_metric_values) == summary.rounds_completed
    assert summary.custom_metric_values == sorted(summary.custom_metric_values, reverse=True)
    # Without validation data the metric is still probed once, and unused.
    probes.clear()
    unused = train(custom_metric_fn=mae)
    assert len(probes) == 1
    assert unused.summary.custom_metric_values == []


# ---- results ----

def test_summary_fields():
    start = time.monotonic()
    result = with_validation(rounds=8, training_policy="manual")
    wall = time.monotonic() - start
    s = result.summary
    assert s.rounds_requested == 8
    assert s.objective == "squared_error"
    assert s.stop_reason in {"CompletedRequestedRounds", "ValidationLossPlateau", "LossImprovementBelowThreshold",
                             "NoSplitCandidate", "GainBelowThreshold"}
    assert s.train_rmse == [pytest.approx(math.sqrt(v), rel=1e-6) for v in s.train_loss]
    assert s.validation_rmse == [pytest.approx(math.sqrt(v), rel=1e-6) for v in s.validation_loss]
    assert 0 <= s.best_validation_round < s.rounds_completed
    assert s.best_validation_loss == pytest.approx(s.validation_loss[s.best_validation_round])
    assert s.custom_metric_name is None and s.custom_metric_values == []
    assert 0 <= s.bridge_prepare_seconds and 0 <= s.native_train_seconds
    assert s.bridge_prepare_seconds + s.native_train_seconds <= wall
    rounds = s.diagnostics_per_round
    assert len(rounds) == s.rounds_completed
    for d in rounds:
        assert type(d).__name__ == "NativeIterationDiagnostics"
        assert d.n_active_rows == 80 and d.n_active_features >= 1
        assert d.gradient_l2_norm > 0 and d.hessian_l2_norm > 0 and d.gradient_variance >= 0
        assert d.original_gradient_l2_norm is None and d.neutralization_effectiveness is None
    # Without validation data the validation fields are empty or None.
    plain = train().summary
    assert plain.validation_loss == [] and plain.validation_rmse == []
    assert plain.best_validation_round is None and plain.best_validation_loss is None


def test_projection_diagnostics_with_per_round_neutralisation():
    result = train(neutralization="per_round_gradient", **EXPOSURES)
    for d in result.summary.diagnostics_per_round:
        assert d.original_gradient_l2_norm is not None and d.projected_gradient_l2_norm is not None
        assert 0.0 <= d.neutralization_effectiveness <= 1.0


def test_result_objects_are_fresh_copies_and_read_only():
    result = with_validation()
    assert result.summary is not result.summary
    losses = result.summary.train_loss
    losses.append(123.0)
    assert result.summary.train_loss == losses[:-1]
    assert result.continuous_binning_metadata is not result.continuous_binning_metadata
    assert result.native_cat_mappings is not result.native_cat_mappings
    assert result.summary.diagnostics_per_round[0] is not result.summary.diagnostics_per_round[0]
    meta = result.continuous_binning_metadata
    assert meta.uses_continuous_binning is True
    assert len(meta.feature_mins) == 3 and meta.feature_mins == [float(np.float32(v)) for v in X.min(axis=0)]
    assert meta.feature_sorted_values is None and meta.feature_quantile_cuts is None
    quantile = train(continuous_binning_strategy="quantile").continuous_binning_metadata
    assert quantile.feature_mins is None and len(quantile.feature_quantile_cuts) == 3
    prebinned = train(x=np.floor(np.abs(X) * 3)).continuous_binning_metadata
    assert prebinned.uses_continuous_binning is False
    for name in ("artifact_bytes", "summary"):
        with pytest.raises(AttributeError):
            setattr(result, name, None)
    with pytest.raises(AttributeError):
        result.summary.rounds_completed = 3
    for cls in (_quorlane.NativeTrainingResult, _quorlane.NativeTrainingSummary,
                _quorlane.NativeIterationDiagnostics, _quorlane.NativeContinuousBinningMetadata):
        with pytest.raises(TypeError):
            cls()


def test_class_documentation():
    assert _quorlane.NativeTrainingResult.native_cat_mappings.__doc__ == (
        "Per-feature category\u2192ID mappings for native categorical splits.\n"
        "Keys are feature indices, values are dicts {category_name: integer_id}.")
    assert _quorlane.NativeTrainingSummary.train_loss.__doc__ == (
        "Raw objective loss per completed round (no sqrt transform).")
    assert _quorlane.NativeIterationDiagnostics.neutralization_effectiveness.__doc__.startswith(
        "`1 - projected_l2 / original_l2`")
    assert _quorlane.NativeIterationDiagnostics.__doc__.count(". ") == 2
    assert not _quorlane.NativeTrainingResult.__doc__


@pytest.mark.parametrize("scripted,losses,rmse", [
    ([9.0, 4.0, 1.0, 0.25], [4.0, 1.0, 0.25], [2.0, 1.0, 0.5]),
    # A negative loss (possible for Poisson) keeps its value; its rmse is 0.
    ([1.0, 0.5, -2.0, -3.0], [0.5, -2.0, -3.0], [math.sqrt(0.5), 0.0, 0.0]),
])
def test_train_rmse_is_the_root_of_each_round_loss(scripted, losses, rmse):
    # The loss callable is asked once for the starting model, then once per round.
    values = iter(scripted)
    result = train(objective="custom", custom_objective_fn=squared_error_gradients,
                   custom_loss_fn=lambda t, p: next(values), rounds=3, training_policy="manual")
    assert result.summary.train_loss == pytest.approx(losses)
    assert result.summary.train_rmse == pytest.approx(rmse)


@pytest.mark.parametrize("targets,extra", [(Y, {}), (CLASSES, dict(objective="multiclass_softmax", num_classes=3))],
                         ids=["single_output", "multiclass"])
def test_warm_start_keeps_dart_tree_weights(targets, extra):
    dart = train(y=targets, rounds=6, boosting_mode="dart", dart_drop_rate=0.5, dart_max_drop=2,
                 training_policy="manual", **extra)
    # One more round at a negligible learning rate starts from the DART model's
    # own predictions: every earlier tree keeps its DART weight.
    continued = _quorlane.train_regression_artifact_dense_with_summary(
        X.ravel().tolist(), 80, 3, targets.tolist(), 1e-4, 3, 1.0, 1.0, 0.0, 4, True, rounds=1,
        training_policy="manual", init_artifact_bytes=dart.artifact_bytes, **extra)
    assert continued.summary.train_loss[0] == pytest.approx(dart.summary.train_loss[-1], rel=1e-3)
