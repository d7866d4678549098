"""The training bodies: parse orders, parameter parsers, the record they fill
and byte decoding."""
import math
import struct

import numpy as np
import pytest

import _quorlane
from notes import notes

X = np.random.default_rng(2).normal(size=(60, 3)).astype(np.float32)
Y = (X[:, 0] * 2 - X[:, 2]).astype(np.float32)
CORE = (0.3, 3, 1.0, 1.0, 0.0, 4, True)


def short(**changes):
    return _quorlane.train_regression_artifact(X.tolist(), Y.tolist(), *CORE, **changes)


def dense_short(**changes):
    return _quorlane.train_regression_artifact_dense(X.ravel().tolist(), 60, 3, Y.tolist(), *CORE, **changes)


def rows_summary(targets=None, **changes):
    return _quorlane.train_regression_artifact_with_summary(X.tolist(), Y.tolist() if targets is None else targets,
                                                            *CORE, **changes)


def dense_summary(**changes):
    return _quorlane.train_regression_artifact_dense_with_summary(X.ravel().tolist(), 60, 3, Y.tolist(), *CORE,
                                                                  **changes)


def bytes_summary(values=None, targets=None, **changes):
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(
        X.tobytes() if values is None else values, 60, 3, Y.tobytes() if targets is None else targets, *CORE, **changes)


FORMS = [short, dense_short, rows_summary, dense_summary, bytes_summary]
SUMMARY_FORMS = [rows_summary, dense_summary, bytes_summary]


def raises_value_error(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message
    assert notes(raised.value) is None


# ---- parse order ----

ROUNDS = "rounds must be greater than 0"
LEAF = "leaf_model must be 'constant' or 'linear', got 'tree'"
POLICY = "training_policy must be 'auto' or 'manual', received 'AUTO'"
BYTES = "values_bytes length must be a multiple of 4 (f32)"


@pytest.mark.parametrize("form", FORMS, ids=lambda f: f.__name__)
def test_short_and_summary_forms_parse_in_different_orders(form):
    is_short = form in (short, dense_short)
    raises_value_error(lambda: form(rounds=0), ROUNDS)
    raises_value_error(lambda: form(leaf_model="tree", rounds=0), LEAF if is_short else ROUNDS)
    raises_value_error(lambda: form(leaf_model="tree", training_policy="AUTO"), LEAF if is_short else POLICY)
    raises_value_error(lambda: form(neutralization="split_penalty", leaf_model="linear"),
                       "neutralization='split_penalty' requires leaf_model='constant'")


# Each row: the arguments, then the message of the first check that fails.
# Later entries combine failures to pin the order of the summary forms.
SUMMARY_ORDER = [
    (dict(rounds=0, training_policy="x", continuous_binning_strategy="x"), ROUNDS),
    (dict(training_policy="x", continuous_binning_strategy="x"),
     "training_policy must be 'auto' or 'manual', received 'x'"),
    (dict(continuous_binning_strategy="Linear", tree_growth="x"),
     "continuous_binning_strategy must be one of: linear, quantile, rank; received 'Linear'"),
    (dict(tree_growth="Leaf", morph_config={"lr_warmup_frac": 0.2}),
     "tree_growth must be 'level' or 'leaf', received 'Leaf'"),
    (dict(morph_config={"lr_warmup_frac": 0.2}, leaf_model="x"),
     'lr_warmup_frac requires lr_schedule="warmup_cosine"'),
    (dict(leaf_model="x", leaf_solver="x"), "leaf_model must be 'constant' or 'linear', got 'x'"),
    (dict(leaf_solver="x", dro_radius=-1.0), "leaf_solver must be 'standard' or 'dro', got 'x'"),
    (dict(dro_radius=-1.0, neutralization="x"), "dro_radius must be finite and >= 0"),
    (dict(neutralization="x", factor_exposure_values=[1.0]),
     "neutralization must be 'none', 'pre_target', 'per_round_gradient', or 'split_penalty', got 'x'"),
    (dict(factor_exposure_values=[1.0], boosting_mode="x"),
     "factor_exposure_values, factor_exposure_row_count, and factor_exposure_factor_count must be provided together"),
    (dict(boosting_mode="x", categorical_feature_index=0), 'boosting_mode must be \'standard\', \'goss\', or \'dart\', got "x"'),
    (dict(categorical_feature_index=0, rows_mismatch=True),
     "categorical_feature_values must be provided when categorical_feature_index is set"),
]


@pytest.mark.parametrize("arguments,message", SUMMARY_ORDER)
def test_summary_parse_order(arguments, message):
    arguments = dict(arguments)
    if arguments.pop("rows_mismatch", False):
        # A ragged row list fails flattening only after the categorical resolution.
        call = lambda: _quorlane.train_regression_artifact_with_summary(
            [[1.0, 2.0], [3.0]] + X[:58, :2].tolist(), Y.tolist(), *CORE, **arguments)
    else:
        call = lambda: dense_summary(**arguments)
    raises_value_error(call, message)


def test_short_form_parse_order():
    raises_value_error(lambda: short(morph_config={"lr_warmup_frac": 0.2}, leaf_model="x"),
                       'lr_warmup_frac requires lr_schedule="warmup_cosine"')
    raises_value_error(lambda: short(factor_exposure_values=[1.0], rounds=0),
                       "factor_exposure_values, factor_exposure_row_count, and factor_exposure_factor_count must be "
                       "provided together")
    raises_value_error(lambda: short(rounds=0, training_policy="x"), ROUNDS)
    raises_value_error(lambda: short(training_policy="x", continuous_binning_strategy="x"),
                       "training_policy must be 'auto' or 'manual', received 'x'")
    raises_value_error(lambda: short(continuous_binning_strategy="x", boosting_mode="x"),
                       "continuous_binning_strategy must be one of: linear, quantile, rank; received 'x'")
    raises_value_error(lambda: short(boosting_mode="x", categorical_feature_index=0),
                       'boosting_mode must be \'standard\', \'goss\', or \'dart\', got "x"')
    # Categorical resolution runs before the rows are flattened.
    raises_value_error(lambda: _quorlane.train_regression_artifact([[1.0, 2.0], [3.0]], [1.0, 2.0], *CORE,
                                                                   categorical_feature_index=0,
                                                                   categorical_feature_values=["a"]),
                       "categorical_feature_values length 1 does not match row_count 2")
    raises_value_error(lambda: _quorlane.train_regression_artifact([[1.0, 2.0], [3.0]], [1.0, 2.0], *CORE),
                       "row 1 feature count 1 does not match expected 2")


def at_fault(text, argument):
    return f"{text}; the argument at fault is {argument}"


def test_bytes_are_decoded_before_anything_else():
    # The text starts the same for every byte input; the other three append their name.
    raises_value_error(lambda: bytes_summary(values=b"\0" * 10, rounds=0), BYTES)
    raises_value_error(lambda: bytes_summary(targets=b"\0" * 7, rounds=0), at_fault(BYTES, "targets_bytes"))
    raises_value_error(lambda: bytes_summary(validation_values_bytes=b"\0" * 6), at_fault(BYTES, "validation_values_bytes"))
    raises_value_error(lambda: bytes_summary(validation_targets_bytes=b"\0" * 5, training_policy="x"),
                       at_fault(BYTES, "validation_targets_bytes"))
    # Inputs are decoded in argument order: the first one at fault is named.
    raises_value_error(lambda: bytes_summary(targets=b"\0" * 7, validation_values_bytes=b"\0" * 6),
                       at_fault(BYTES, "targets_bytes"))
    raises_value_error(lambda: bytes_summary(validation_values_bytes=b"\0" * 6, validation_row_count=3,
                                             validation_targets_bytes=b"\0" * 5),
                       at_fault(BYTES, "validation_values_bytes"))


FLOAT32 = "; the values must be float32 (4 bytes each): "
TWICE = FLOAT32 + "this is twice the expected length, as float64 values would be"
HALF = FLOAT32 + "this is half the expected length, as float16 or int16 values would be"
QUARTER = FLOAT32 + "this is a quarter of the expected length, as uint8, int8 or bool values would be"
MATRIX = "validation error: matrix values length {} does not match row_count * feature_count {}"
TARGETS = "rows length {} does not match targets length {}"


def validation_bytes(values=X[:10], targets=Y[:10]):
    return dict(validation_values_bytes=values.tobytes(), validation_row_count=10,
                validation_targets_bytes=targets.tobytes())


# Each byte input in float64, float16, int16, uint8 and bool: the length error
# says which widths give that length. A quarter of the bytes of ten values is
# no multiple of 4, which the decoding refuses first, with the same hint.
@pytest.mark.parametrize("arguments,error,message", [
    (dict(values=X.astype(np.float64).tobytes()), RuntimeError,
     at_fault(MATRIX.format(360, 180), "values_bytes") + TWICE),
    (dict(values=X.astype(np.float16).tobytes()), RuntimeError, at_fault(MATRIX.format(90, 180), "values_bytes") + HALF),
    (dict(values=X.astype(np.uint8).tobytes()), RuntimeError,
     at_fault(MATRIX.format(45, 180), "values_bytes") + QUARTER),
    (dict(targets=Y.astype(np.float64).tobytes()), ValueError,
     at_fault(TARGETS.format(60, 120), "targets_bytes") + TWICE),
    (dict(targets=Y.astype(np.int16).tobytes()), ValueError, at_fault(TARGETS.format(60, 30), "targets_bytes") + HALF),
    (dict(targets=(Y > 0).tobytes()), ValueError, at_fault(TARGETS.format(60, 15), "targets_bytes") + QUARTER),
    (validation_bytes(values=X[:10].astype(np.float64)), RuntimeError,
     at_fault(MATRIX.format(60, 30), "validation_values_bytes") + TWICE),
    (validation_bytes(values=X[:10].astype(np.float16)), RuntimeError,
     at_fault(MATRIX.format(15, 30), "validation_values_bytes") + HALF),
    (validation_bytes(values=X[:10].astype(np.uint8)), ValueError,
     at_fault(BYTES, "validation_values_bytes") + QUARTER),
    (validation_bytes(targets=Y[:10].astype(np.float64)), ValueError,
     at_fault(TARGETS.format(10, 20), "validation_targets_bytes") + TWICE),
    (validation_bytes(targets=Y[:10].astype(np.float16)), ValueError,
     at_fault(TARGETS.format(10, 5), "validation_targets_bytes") + HALF),
    (validation_bytes(targets=Y[:10] > 0), ValueError, at_fault(BYTES, "validation_targets_bytes") + QUARTER),
], ids=["values float64", "values float16", "values uint8", "targets float64", "targets int16", "targets bool",
        "validation values float64", "validation values float16", "validation values uint8",
        "validation targets float64", "validation targets float16", "validation targets bool"])
def test_bytes_of_another_width_are_told_the_values_must_be_float32(arguments, error, message):
    # The length errors used to leave the reader to guess why the length was off by a factor.
    with pytest.raises(error) as raised:
        bytes_summary(**arguments)
    assert str(raised.value) == message


def test_other_length_errors_of_byte_inputs_get_no_width_hint():
    with pytest.raises(RuntimeError) as raised:
        bytes_summary(values=X[:50].tobytes())
    assert str(raised.value) == ("validation error: matrix values length 150 does not match row_count * "
                                 "feature_count 180; the argument at fault is values_bytes")
    # A doubled input behind an earlier error leaves that error alone.
    with pytest.raises(ValueError) as raised:
        bytes_summary(values=X.astype(np.float64).tobytes(), continuous_binning_max_bins=1)
    assert str(raised.value) == "continuous_binning_max_bins must be in [2, 65535]"
    with pytest.raises(ValueError) as raised:
        bytes_summary(targets=Y[:31].tobytes(), validation_values_bytes=X[:10].astype(np.float64).tobytes(),
                      validation_row_count=10, validation_targets_bytes=Y[:10].tobytes())
    assert str(raised.value) == "rows length 60 does not match targets length 31; the argument at fault is targets_bytes"


def test_bytes_decode_bit_for_bit_like_the_dense_form():
    values = X.copy()
    values[0, 0] = np.float32(-1.0)
    values[1, 1] = np.nan
    raw = bytearray(values.tobytes())
    assert bytes(raw[:4]) == bytes([0x00, 0x00, 0x80, 0xBF])
    raw[4 * 4:4 * 5] = bytes([0x00, 0x00, 0xC0, 0x7F])  # a quiet NaN at row 1, feature 1
    from_bytes = bytes_summary(values=bytes(raw))
    from_list = _quorlane.train_regression_artifact_dense_with_summary(values.ravel().tolist(), 60, 3, Y.tolist(),
                                                                      *CORE)
    assert from_bytes.artifact_bytes == from_list.artifact_bytes
    meta = from_bytes.continuous_binning_metadata
    assert meta.feature_mins == from_list.continuous_binning_metadata.feature_mins
    assert meta.feature_mins[0] == min(-1.0, float(values[:, 0].min()))


def test_rounds_are_capped_silently():
    capped = rows_summary(rounds=5000)
    assert capped.summary.rounds_requested == 4096
    assert dense_summary(rounds=1).summary.rounds_requested == 1


def test_short_forms_fill_the_record_like_summary_defaults():
    # A short form fixes min_data_in_leaf 1, zero regularisation and level-wise
    # growth, which are also the summary forms' defaults.
    assert short() == dense_short() == rows_summary().artifact_bytes == bytes_summary().artifact_bytes
    assert short() != rows_summary(lambda_l2=5.0).artifact_bytes


# ---- parsers ----

DART = dict(boosting_mode="dart", dart_drop_rate=0.1, dart_max_drop=2)

PARSER_ERRORS = [
    (dict(leaf_model="Linear"), "leaf_model must be 'constant' or 'linear', got 'Linear'"),
    (dict(leaf_solver="DRO"), "leaf_solver must be 'standard' or 'dro', got 'DRO'"),
    (dict(dro_radius=math.nan), "dro_radius must be finite and >= 0"),
    (dict(dro_radius=math.inf, leaf_solver="dro"), "dro_radius must be finite and >= 0"),
    (dict(dro_metric="l2"), "dro_metric must be 'wasserstein', got 'l2'"),
    (dict(neutralization="None"),
     "neutralization must be 'none', 'pre_target', 'per_round_gradient', or 'split_penalty', got 'None'"),
    (dict(factor_penalty=0.5), "factor_penalty is only valid with neutralization='split_penalty'"),
    (dict(factor_penalty=0.5, factor_neutralization_lambda=-1.0),
     "factor_neutralization_lambda must be finite and >= 0"),
    (dict(factor_penalty=math.inf, neutralization="split_penalty"), "factor_penalty must be finite and >= 0"),
    (dict(factor_exposure_row_count=60, factor_exposure_factor_count=1),
     "factor_exposure_values, factor_exposure_row_count, and factor_exposure_factor_count must be provided together"),
    (dict(factor_exposure_values=[], factor_exposure_row_count=0, factor_exposure_factor_count=1),
     "validation error: factor_exposures row_count must be greater than 0"),
    (dict(factor_exposure_values=[math.nan] * 60, factor_exposure_row_count=60, factor_exposure_factor_count=1),
     "validation error: factor_exposures must contain only finite values"),
    (dict(boosting_mode="goss", goss_other_rate=0.1), "boosting_mode='goss' requires goss_top_rate"),
    (dict(boosting_mode="goss", goss_top_rate=0.1), "boosting_mode='goss' requires goss_other_rate"),
    (dict(boosting_mode="dart", dart_max_drop=2), "boosting_mode='dart' requires dart_drop_rate"),
    (dict(boosting_mode="dart", dart_drop_rate=0.1), "boosting_mode='dart' requires dart_max_drop"),
    (dict(DART, dart_normalize_type="Tree"), 'dart_normalize_type must be \'tree\' or \'forest\', got "Tree"'),
    (dict(DART, dart_sample_type='a"b\\c\n'),
     'dart_sample_type must be \'uniform\' or \'weighted\', got "a\\"b\\\\c\\n"'),
    (dict(boosting_mode="Dart"), 'boosting_mode must be \'standard\', \'goss\', or \'dart\', got "Dart"'),
    (dict(training_policy="AUTO"), POLICY),
    (dict(morph_config={"lr_schedule": "constant", "lr_warmup_frac": 0.2}),
     'lr_warmup_frac has no effect when lr_schedule="constant"'),
    (dict(morph_config={"lr_schedule": "cosine"}),
     'unknown lr_schedule: "cosine" (expected "constant" or "warmup_cosine")'),
]


@pytest.mark.parametrize("arguments,message", PARSER_ERRORS)
def test_parser_refusals(arguments, message):
    raises_value_error(lambda: rows_summary(**arguments), message)


@pytest.mark.parametrize("morph,error", [
    ({"morph_warmup_iters": -1}, OverflowError),
    ({"balance_penalty": 1}, TypeError),
    ({"morph_rate": "fast"}, TypeError),
    ({"lr_schedule": 3}, TypeError),
    # The fraction converts before the schedule name is looked at.
    ({"lr_schedule": "nonsense", "lr_warmup_frac": "x"}, TypeError),
])
def test_morph_values_of_the_wrong_type_raise_their_conversion_error_without_a_note(morph, error):
    with pytest.raises(error) as raised:
        rows_summary(morph_config=morph)
    assert type(raised.value) is error
    assert notes(raised.value) is None


MORPH_DEFAULTS = {"morph_rate": 0.1, "evolution_pressure": 0.2, "morph_warmup_iters": 5, "info_score_weight": 0.3,
                  "depth_penalty_base": 0.9, "balance_penalty": True}


def test_morph_defaults_and_schedules():
    empty = rows_summary(morph_config={}).artifact_bytes
    assert rows_summary(morph_config=dict(MORPH_DEFAULTS, unknown_key="ignored")).artifact_bytes == empty
    assert rows_summary(morph_config={"lr_schedule": "constant"}).artifact_bytes == empty
    assert rows_summary(morph_config={"morph_rate": 0.5}).artifact_bytes != empty
    cosine = rows_summary(morph_config={"lr_schedule": "warmup_cosine"}).artifact_bytes
    assert cosine != empty
    assert rows_summary(morph_config={"lr_schedule": "warmup_cosine", "lr_warmup_frac": 0.1}).artifact_bytes == cosine
    assert rows_summary(morph_config={"lr_schedule": "warmup_cosine", "lr_warmup_frac": 0.3}).artifact_bytes != cosine
    assert rows_summary(morph_config=None).artifact_bytes != empty


def test_documented_morph_defaults_are_the_parsed_ones():
    # The documentation lists each key with its default; training with the listed values equals training with none.
    doc = _quorlane.train_regression_artifact_with_summary.__doc__
    listed = doc.split("its keys default to ", 1)[1].split(")", 1)[0].split(", ")
    documented = dict(item.split(" ", 1) for item in listed)
    assert documented.pop("lr_schedule") == '"constant"'
    assert documented == {key: str(value) for key, value in MORPH_DEFAULTS.items()}


def test_optional_settings_are_absent_unless_asked_for():
    plain = rows_summary().artifact_bytes
    # The standard solver ignores any valid radius; -0.0 is a valid radius.
    assert rows_summary(dro_radius=0.7).artifact_bytes == plain
    assert rows_summary(dro_radius=-0.0).artifact_bytes == plain
    assert rows_summary(leaf_solver="dro").artifact_bytes != plain
    # The six GOSS / DART options are ignored by the standard mode.
    assert rows_summary(goss_top_rate=0.3, dart_max_drop=0, dart_sample_type="bogus").artifact_bytes == plain
    # Absent Tweedie power and quantile alpha are 1.5 and 0.5.
    positive = dict(targets=np.abs(Y).tolist())
    assert (rows_summary(objective="tweedie", **positive).artifact_bytes ==
            rows_summary(objective="tweedie", tweedie_variance_power=1.5, **positive).artifact_bytes)
    assert (rows_summary(objective="quantile").artifact_bytes ==
            rows_summary(objective="quantile", quantile_alpha=0.5).artifact_bytes)
    assert (rows_summary(objective="quantile", quantile_alpha=0.9).artifact_bytes !=
            rows_summary(objective="quantile").artifact_bytes)


def test_goss_and_dart_train_with_their_options():
    for arguments in (dict(boosting_mode="goss", goss_top_rate=0.3, goss_other_rate=0.2),
                      dict(DART, dart_normalize_type="forest", dart_sample_type="weighted")):
        result = rows_summary(rounds=8, **arguments)
        assert result.artifact_bytes != rows_summary(rounds=8).artifact_bytes
        assert result.summary.rounds_completed >= 1
    with pytest.raises(RuntimeError) as raised:  # rates are range-checked by the parameter validation
        rows_summary(boosting_mode="goss", goss_top_rate=0.8, goss_other_rate=0.5)
    assert str(raised.value).startswith("invalid config: ")
