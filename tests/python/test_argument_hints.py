"""Training errors that name the argument at fault: every length error of a
data input (training and validation, list and bytes forms) and the refusal
of an objective whose parameter a form without a summary does not take."""
import numpy as np
import pytest

import _quorlane

X = np.random.default_rng(6).normal(size=(60, 3)).astype(np.float32)
Y = (X[:, 0] * 2 - X[:, 2]).astype(np.float32)
CORE = (0.3, 3, 1.0, 1.0, 0.0, 4, True)
VX, VY = X[:10], Y[:10]


def rows_short(**changes):
    return _quorlane.train_regression_artifact(X.tolist(), changes.pop("targets", Y.tolist()), *CORE, **changes)


def dense_short(**changes):
    return _quorlane.train_regression_artifact_dense(changes.pop("values", X.ravel().tolist()), 60, 3,
                                                     changes.pop("targets", Y.tolist()), *CORE, **changes)


def rows_summary(**changes):
    return _quorlane.train_regression_artifact_with_summary(X.tolist(), changes.pop("targets", Y.tolist()), *CORE,
                                                            **changes)


def dense_summary(**changes):
    return _quorlane.train_regression_artifact_dense_with_summary(
        changes.pop("values", X.ravel().tolist()), 60, 3, changes.pop("targets", Y.tolist()), *CORE, **changes)


def bytes_summary(**changes):
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(
        changes.pop("values", X.tobytes()), 60, 3, changes.pop("targets", Y.tobytes()), *CORE, **changes)


def rows_validation(rows=VX.tolist(), targets=VY.tolist()):
    return dict(validation_rows=rows, validation_targets=targets)


def dense_validation(values=VX.ravel().tolist(), targets=VY.tolist()):
    return dict(validation_values=values, validation_row_count=10, validation_targets=targets)


def bytes_validation(values=VX, targets=VY):
    return dict(validation_values_bytes=values.tobytes(), validation_row_count=len(values),
                validation_targets_bytes=targets.tobytes())


MATRIX = "validation error: matrix values length {} does not match row_count * feature_count {}"
TARGETS = "rows length {} does not match targets length {}"
WEIGHTS = "weights length {} does not match targets length {}"
ROW_VECTOR = "validation error: {} length {} does not match row_count {}"
TWICE = ("; the values must be float32 (4 bytes each): this is twice the expected length, as float64 values "
         "would be")
CATEGORIES = dict(categorical_feature_index=1, categorical_feature_values=["a", "b"] * 30, max_cat_threshold=5)
CATEGORY_LISTS = dict(categorical_feature_indices=[1], categorical_feature_values_list=[["a", "b"] * 30],
                      max_cat_threshold=5)


def at_fault(text, argument, ending=""):
    return f"{text}; the argument at fault is {argument}{ending}"


# Each wrong-length input, its error and the text it gives: the text every
# such input has always given, then the argument at fault (and, for bytes of
# another width, which width they were likely to be).
LENGTH_CASES = [
    # the forms without a summary
    ("dense short values", dense_short, dict(values=X.ravel().tolist()[:-1]), RuntimeError,
     at_fault(MATRIX.format(179, 180), "values")),
    ("dense short targets", dense_short, dict(targets=Y.tolist()[:-1]), ValueError,
     at_fault(TARGETS.format(60, 59), "targets")),
    ("rows short targets", rows_short, dict(targets=Y.tolist() * 2), ValueError,
     at_fault(TARGETS.format(60, 120), "targets")),
    # the list forms, training and validation
    ("dense values", dense_summary, dict(values=X.ravel().tolist()[:-3]), RuntimeError,
     at_fault(MATRIX.format(177, 180), "values")),
    ("dense targets", dense_summary, dict(targets=Y.tolist()[:-1]), ValueError,
     at_fault(TARGETS.format(60, 59), "targets")),
    ("dense validation values", dense_summary, dense_validation(values=VX.ravel().tolist() * 2), RuntimeError,
     at_fault(MATRIX.format(60, 30), "validation_values")),
    ("dense validation targets", dense_summary, dense_validation(targets=VY.tolist()[:-1]), ValueError,
     at_fault(TARGETS.format(10, 9), "validation_targets")),
    ("rows targets", rows_summary, dict(targets=Y.tolist()[:-1]), ValueError,
     at_fault(TARGETS.format(60, 59), "targets")),
    ("rows validation targets", rows_summary, rows_validation(targets=VY.tolist()[:-1]), ValueError,
     at_fault(TARGETS.format(10, 9), "validation_targets")),
    ("rows validation row", rows_summary, rows_validation(rows=VX.tolist()[:1] + [[1.0]]), ValueError,
     at_fault("row 1 feature count 1 does not match expected 3", "validation_rows")),
    ("rows empty validation", rows_summary, rows_validation(rows=[]), ValueError,
     at_fault("rows cannot be empty", "validation_rows")),
    # the bytes form: float64 for float32
    ("bytes values", bytes_summary, dict(values=X.astype(np.float64).tobytes()), RuntimeError,
     at_fault(MATRIX.format(360, 180), "values_bytes", TWICE)),
    ("bytes targets", bytes_summary, dict(targets=Y.astype(np.float64).tobytes()), ValueError,
     at_fault(TARGETS.format(60, 120), "targets_bytes", TWICE)),
    ("bytes validation values", bytes_summary, bytes_validation(values=VX.astype(np.float64)), RuntimeError,
     at_fault(MATRIX.format(60, 30), "validation_values_bytes", TWICE)),
    ("bytes validation targets", bytes_summary, bytes_validation(targets=VY.astype(np.float64)), ValueError,
     at_fault(TARGETS.format(10, 20), "validation_targets_bytes", TWICE)),
    ("bytes other length", bytes_summary, dict(targets=Y[:31].tobytes()), ValueError,
     at_fault(TARGETS.format(60, 31), "targets_bytes")),
    # the per-row lists beside the data
    ("sample weights", dense_summary, dict(sample_weights=[1.0] * 59), ValueError,
     at_fault(WEIGHTS.format(59, 60), "sample_weights")),
    ("validation sample weights", bytes_summary, dict(bytes_validation(), validation_sample_weights=[1.0] * 9),
     RuntimeError, at_fault(ROW_VECTOR.format("sample_weights", 9, 10), "validation_sample_weights")),
    ("validation time index", rows_summary, dict(rows_validation(), validation_time_index=list(range(11))),
     RuntimeError, at_fault(ROW_VECTOR.format("time_index", 11, 10), "validation_time_index")),
    ("validation group id", dense_summary,
     dict(dense_validation(), objective="rank_pairwise", group_id=[0] * 60, validation_group_id=[0] * 9),
     RuntimeError, at_fault(ROW_VECTOR.format("group_id", 9, 10), "validation_group_id")),
    ("validation categories", dense_summary,
     dict(dense_validation(), validation_categorical_feature_values=["a"] * 9, **CATEGORIES), ValueError,
     at_fault("categorical values length 9 does not match row_count 10", "validation_categorical_feature_values")),
    ("validation category lists", bytes_summary,
     dict(bytes_validation(), validation_categorical_feature_values_list=[["a"] * 11], **CATEGORY_LISTS),
     ValueError, at_fault("categorical values length 11 does not match row_count 10",
                          "validation_categorical_feature_values_list")),
    # A training and a validation input of the same wrong length give the same
    # text: both are at fault, whichever check runs first.
    ("training and validation targets", dense_summary,
     dict(targets=Y.tolist()[:-1], validation_values=X.ravel().tolist(), validation_row_count=60,
          validation_targets=Y.tolist()[:-1]), ValueError,
     TARGETS.format(60, 59) + "; the arguments at fault are targets and validation_targets"),
    ("training and validation time index", bytes_summary,
     dict(bytes_validation(values=X, targets=Y), time_index=list(range(59)), validation_time_index=list(range(59))),
     RuntimeError,
     ROW_VECTOR.format("time_index", 59, 60) + "; the arguments at fault are time_index and validation_time_index"),
    ("training and validation values", bytes_summary,
     dict(values=X.astype(np.float64).tobytes(), **bytes_validation(values=X.astype(np.float64), targets=Y)),
     RuntimeError,
     MATRIX.format(360, 180) + "; the arguments at fault are values_bytes and validation_values_bytes" + TWICE),
]


@pytest.mark.parametrize("function,arguments,error,message", [case[1:] for case in LENGTH_CASES],
                         ids=[case[0] for case in LENGTH_CASES])
def test_length_errors_name_the_argument_at_fault(function, arguments, error, message):
    # The driver's texts read alike for a training and a validation input and
    # say "matrix values", "targets" or "weights" whatever the argument's name.
    with pytest.raises(error) as raised:
        function(**arguments)
    assert str(raised.value) == message


def test_inputs_that_name_themselves_keep_their_text():
    with pytest.raises(RuntimeError) as raised:
        dense_summary(time_index=list(range(59)), **dense_validation())
    assert str(raised.value) == ROW_VECTOR.format("time_index", 59, 60)
    with pytest.raises(ValueError) as raised:
        rows_short(categorical_feature_index=1, categorical_feature_values=["a"] * 59)
    assert str(raised.value) == "categorical_feature_values length 59 does not match row_count 60"


OBJECTIVE_TEXTS = {
    "multiclass_softmax": ("multiclass_softmax objective requires num_classes to be specified", "num_classes"),
    "custom": ("objective 'custom' requires a custom_objective_fn to be provided", "custom_objective_fn"),
}
for ranking in ["rank_pairwise", "rank_ndcg", "rank_xendcg", "yetirank", "queryrmse"]:
    OBJECTIVE_TEXTS[ranking] = (f"objective '{ranking}' requires group_id to be provided", "group_id")

SUMMARY_FORMS = {
    "train_regression_artifact": "train_regression_artifact_with_summary",
    "train_regression_artifact_dense": ("train_regression_artifact_dense_with_summary or "
                                        "train_regression_artifact_dense_with_summary_bytes"),
}


@pytest.mark.parametrize("objective", sorted(OBJECTIVE_TEXTS))
@pytest.mark.parametrize("function", [rows_short, dense_short], ids=["rows", "dense"])
def test_forms_without_a_summary_name_the_functions_that_take_the_objective(function, objective):
    # The objective's text asks for a parameter that this function refuses as
    # an unexpected keyword; the hint names the functions that take it.
    text, parameter = OBJECTIVE_TEXTS[objective]
    name = "train_regression_artifact" if function is rows_short else "train_regression_artifact_dense"
    with pytest.raises(ValueError) as raised:
        function(objective=objective)
    assert str(raised.value) == f"{text}; {name} takes no {parameter}: call {SUMMARY_FORMS[name]} with {parameter}"
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        function(objective=objective, **{parameter: None})
