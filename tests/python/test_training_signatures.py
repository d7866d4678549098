"""The five training functions as Python sees them: signatures, defaults,
argument binding and conversion errors."""
import inspect
import pydoc
import re

import numpy as np
import pytest

import _quorlane
from notes import expected_notes, notes

A, B, C, D, E = (
    "train_regression_artifact",
    "train_regression_artifact_dense",
    "train_regression_artifact_with_summary",
    "train_regression_artifact_dense_with_summary",
    "train_regression_artifact_dense_with_summary_bytes",
)
REQUIRED = inspect.Parameter.empty

# name, positions in A..E (None: absent), default
PARAMETERS = [
    ("rows", (1, None, 1, None, None), REQUIRED),
    ("values", (None, 1, None, 1, None), REQUIRED),
    ("values_bytes", (None, None, None, None, 1), REQUIRED),
    ("row_count", (None, 2, None, 2, 2), REQUIRED),
    ("feature_count", (None, 3, None, 3, 3), REQUIRED),
    ("targets", (2, 4, 2, 4, None), REQUIRED),
    ("targets_bytes", (None, None, None, None, 4), REQUIRED),
    ("learning_rate", (3, 5, 3, 5, 5), REQUIRED),
    ("max_depth", (4, 6, 4, 6, 6), REQUIRED),
    ("row_subsample", (5, 7, 5, 7, 7), REQUIRED),
    ("col_subsample", (6, 8, 6, 8, 8), REQUIRED),
    ("min_validation_improvement", (7, 9, 7, 9, 9), REQUIRED),
    ("seed", (8, 10, 8, 10, 10), REQUIRED),
    ("deterministic", (9, 11, 9, 11, 11), REQUIRED),
    ("rounds", (10, 12, 10, 12, 12), ...),
    ("early_stopping_rounds", (11, 13, 11, 13, 13), None),
    ("min_data_in_leaf", (None, None, 12, 14, 14), 1),
    ("lambda_l1", (None, None, 13, 15, 15), 0.0),
    ("lambda_l2", (None, None, 14, 16, 16), 0.0),
    ("min_child_hessian", (None, None, 15, 17, 17), 0.0),
    ("sample_weights", (None, None, 16, 18, 18), None),
    ("group_id", (None, None, 17, 19, 19), None),
    ("min_split_gain", (None, None, 18, 20, 20), 0.0),
    ("validation_rows", (None, None, 19, None, None), None),
    ("validation_values", (None, None, None, 21, None), None),
    ("validation_values_bytes", (None, None, None, None, 21), None),
    ("validation_row_count", (None, None, None, 22, 22), None),
    ("validation_targets", (None, None, 20, 23, None), None),
    ("validation_targets_bytes", (None, None, None, None, 23), None),
    ("validation_sample_weights", (None, None, 21, 24, 24), None),
    ("validation_group_id", (None, None, 22, 25, 25), None),
    ("validation_time_index", (None, None, 23, 26, 26), None),
    ("categorical_feature_index", (12, 14, 24, 27, 27), None),
    ("categorical_feature_values", (13, 15, 25, 28, 28), None),
    ("validation_categorical_feature_values", (None, None, 26, 29, 29), None),
    ("training_policy", (14, 16, 27, 30, 30), "auto"),
    ("store_node_stats", (15, 17, 28, 31, 31), False),
    ("categorical_smoothing", (16, 18, 29, 32, 32), 20.0),
    ("categorical_min_samples_leaf", (17, 19, 30, 33, 33), 1),
    ("categorical_time_aware", (18, 20, 31, 34, 34), False),
    ("time_index", (19, 21, 32, 35, 35), None),
    ("continuous_binning_strategy", (20, 22, 33, 36, 36), "linear"),
    ("continuous_binning_max_bins", (21, 23, 34, 37, 37), 255),
    ("objective", (22, 24, 35, 38, 38), "squared_error"),
    ("monotone_constraints", (None, None, 36, 39, 39), ...),
    ("feature_weights", (None, None, 37, 40, 40), ...),
    ("interaction_constraints", (None, None, 38, 41, 41), ...),
    ("max_leaves", (None, None, 39, 42, 42), None),
    ("tree_growth", (None, None, 40, 43, 43), "level"),
    ("categorical_feature_indices", (None, None, 41, 44, 44), None),
    ("categorical_feature_values_list", (None, None, 42, 45, 45), None),
    ("validation_categorical_feature_values_list", (None, None, 43, 46, 46), None),
    ("init_artifact_bytes", (None, None, 44, 47, 47), None),
    ("num_classes", (None, None, 45, 48, 48), None),
    ("custom_objective_fn", (None, None, 46, 49, 49), None),
    ("custom_loss_fn", (None, None, 47, 50, 50), None),
    ("custom_metric_fn", (None, None, 48, 51, 51), None),
    ("max_cat_threshold", (None, None, 49, 52, 52), 0),
    ("morph_config", (23, 25, 50, 53, 53), None),
    ("leaf_model", (24, 26, 51, 54, 54), "constant"),
    ("leaf_solver", (25, 27, 52, 55, 55), "standard"),
    ("dro_radius", (26, 28, 53, 56, 56), 0.05),
    ("dro_metric", (27, 29, 54, 57, 57), "wasserstein"),
    ("neutralization", (28, 30, 55, 58, 58), "none"),
    ("factor_neutralization_lambda", (29, 31, 56, 59, 59), 1e-6),
    ("factor_penalty", (30, 32, 57, 60, 60), 0.0),
    ("factor_exposure_values", (31, 33, 58, 61, 61), None),
    ("factor_exposure_row_count", (32, 34, 59, 62, 62), None),
    ("factor_exposure_factor_count", (33, 35, 60, 63, 63), None),
    ("boosting_mode", (34, 36, 61, 64, 64), "standard"),
    ("goss_top_rate", (35, 37, 62, 65, 65), None),
    ("goss_other_rate", (36, 38, 63, 66, 66), None),
    ("dart_drop_rate", (37, 39, 64, 67, 67), None),
    ("dart_max_drop", (38, 40, 65, 68, 68), None),
    ("dart_normalize_type", (39, 41, 66, 69, 69), None),
    ("dart_sample_type", (40, 42, 67, 70, 70), None),
    ("tweedie_variance_power", (41, 43, 68, 71, 71), None),
    ("quantile_alpha", (42, 44, 69, 72, 72), None),
]
FUNCTIONS = [A, B, C, D, E]
COUNTS = {A: (42, 9), B: (44, 11), C: (69, 9), D: (72, 11), E: (72, 11)}


def expected_parameters(function):
    column = FUNCTIONS.index(function)
    placed = [(p[1][column], p[0], p[2]) for p in PARAMETERS if p[1][column] is not None]
    placed.sort()
    assert [position for position, _, _ in placed] == list(range(1, len(placed) + 1))
    return [(name, default) for _, name, default in placed]


@pytest.mark.parametrize("function", FUNCTIONS)
def test_signature_lists_every_parameter_in_order_with_its_default(function):
    signature = inspect.signature(getattr(_quorlane, function))
    parameters = list(signature.parameters.values())
    total, required = COUNTS[function]
    assert len(parameters) == total
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert [(p.name, p.default) for p in parameters] == expected_parameters(function)
    assert sum(p.default is REQUIRED for p in parameters) == required
    assert all(p.default is REQUIRED for p in parameters[:required])
    # The required block ends with the same seven parameters everywhere.
    assert [p.name for p in parameters[required - 7:required]] == [
        "learning_rate", "max_depth", "row_subsample", "col_subsample", "min_validation_improvement", "seed",
        "deterministic"]


def test_text_signature_prints_the_defaults_and_elides_four():
    assert _quorlane.train_regression_artifact.__text_signature__.startswith(
        "(rows, targets, learning_rate, max_depth, row_subsample, col_subsample, min_validation_improvement, seed, "
        "deterministic, rounds=..., early_stopping_rounds=None, categorical_feature_index=None")
    assert _quorlane.train_regression_artifact.__text_signature__.endswith(
        "tweedie_variance_power=None, quantile_alpha=None)")
    assert 'training_policy="auto"' in _quorlane.train_regression_artifact_dense.__text_signature__
    assert "factor_neutralization_lambda=1e-6" in _quorlane.train_regression_artifact_dense.__text_signature__


def signature_default_texts(function):
    """name -> default as the text signature prints it, for the defaulted parameters."""
    inner = getattr(_quorlane, function).__text_signature__[1:-1]
    return dict(item.split("=", 1) for item in inner.split(", ") if "=" in item)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_docstring_states_every_default_after_the_signature(function):
    fn = getattr(_quorlane, function)
    doc = fn.__doc__
    real_defaults = explicit_defaults(function)
    printed = signature_default_texts(function)
    assert list(printed) == list(real_defaults)
    for name, text in printed.items():
        if text == "...":  # rounds and the three constraint lists: the value the call uses
            text = repr(real_defaults[name])
        assert f"\n  {name}={text}: " in doc, name
    assert "\n  rounds=6: " in doc
    # The documentation follows the signature line, which the interpreter
    # strips into __text_signature__.
    assert doc.startswith("Train a model on ")
    assert "at most 20 levels deep" in doc
    returns = "the artifact bytes" if function in (A, B) else "NativeTrainingResult"
    assert returns in doc.split("\n\n")[0]


JOINT = "train_joint_multi_label_ranker"


def joint_required_args():
    return (X.ravel().tolist(), 40, 3, [Y.tolist()], 1, ["squared_error"], None, 2, 0.3, 4, 3, 1, 1.0, 255)


@pytest.mark.parametrize("function", FUNCTIONS + [JOINT])
def test_elided_defaults_show_as_ellipsis_and_refuse_ellipsis(function):
    # help() shows a default printed "..." as Ellipsis; passing ... itself is
    # no way to ask for the default: it is refused as a value of the wrong type.
    fn = getattr(_quorlane, function)
    elided = [name for name, p in inspect.signature(fn).parameters.items() if p.default is ...]
    assert elided
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    required = joint_required_args() if function == JOINT else required_args(function)
    for name in elided:
        assert f"{name}=Ellipsis" in text
        with pytest.raises(TypeError) as raised:
            fn(*required, **{name: ...})
        assert notes(raised.value) == expected_notes(name), name
TRAINING_PARAMETERS = set().union(*(inspect.signature(getattr(_quorlane, f)).parameters for f in FUNCTIONS + [JOINT]))


def named_parameters(doc):
    """The training parameters a docstring names: snake_case names, and any
    name written as a keyword (name=...)."""
    words = re.findall(r"\b([A-Za-z_][A-Za-z0-9_]*)(=?)", doc)
    return {w for w, keyword in words if w in TRAINING_PARAMETERS and ("_" in w or keyword)}


@pytest.mark.parametrize("function", FUNCTIONS + [JOINT])
def test_docstring_names_only_parameters_of_its_function(function):
    fn = getattr(_quorlane, function)
    assert named_parameters(fn.__doc__) - set(inspect.signature(fn).parameters) == set()
    # The scan sees what it is for.
    assert named_parameters('objective="custom" (with custom_objective_fn); rows=1 of the rows') == {
        "objective", "custom_objective_fn", "rows"}


def objective_line(function):
    return next(line for line in getattr(_quorlane, function).__doc__.splitlines()
                if line.startswith('  objective="squared_error": also '))


@pytest.mark.parametrize("function", [A, B])
def test_short_forms_offer_the_objectives_they_train(function):
    # The objective line lists what the function trains, then the objectives
    # that need arguments it lacks with the functions that train them.
    line = objective_line(function)
    offered, elsewhere = line.split(": also ", 1)[1].split("; ")
    offered = re.findall(r'"(\w+)"', offered)
    elsewhere, trainers = elsewhere.split(" are trained by ")
    elsewhere = re.findall(r'"(\w+)"', elsewhere)
    assert offered == ["binary_crossentropy", "poisson", "gamma", "tweedie", "quantile"]
    assert set(elsewhere) == {"multiclass_softmax", "rank_pairwise", "rank_ndcg", "rank_xendcg", "yetirank",
                              "queryrmse", "custom"}
    assert trainers == f"{C}, {D} and {E}"
    targets = np.where(Y > 0, 1.0, 0.5).tolist()  # in (0, 1]: every objective offered takes them
    data = required_args(function)[:-len(CORE) - 1] + (targets,) + CORE
    for objective in offered:
        assert getattr(_quorlane, function)(*data, rounds=2, objective=objective).startswith(b"QRLN"), objective
    needs = {"multiclass_softmax": dict(num_classes=3), "custom": dict(custom_objective_fn=squared_error)}
    for objective in elsewhere:
        with pytest.raises((ValueError, RuntimeError)):
            getattr(_quorlane, function)(*required_args(function), rounds=2, objective=objective)
        arguments = needs.get(objective, dict(group_id=[0] * 20 + [1] * 20))
        assert _quorlane.train_regression_artifact_with_summary(
            X.tolist(), np.clip(np.abs(Y).round(), 0, 2).tolist(), *CORE, rounds=2, objective=objective,
            **arguments).summary.rounds_completed >= 1, objective


def squared_error(targets, predictions):
    return predictions - targets, np.ones_like(targets)


def test_summary_forms_offer_every_objective_with_what_it_needs():
    for function in (C, D, E):
        assert objective_line(function).split(": also ", 1)[1] == (
            '"binary_crossentropy", "poisson", "gamma", "tweedie" and "quantile"; "multiclass_softmax" (with '
            'num_classes); "rank_pairwise", "rank_ndcg", "rank_xendcg", "yetirank" and "queryrmse" (with group_id); '
            '"custom" (with custom_objective_fn)')


# ---- small training data in each input form ----

X = np.random.default_rng(0).normal(size=(40, 3)).astype(np.float32)
Y = (X[:, 0] * 2 + X[:, 1]).astype(np.float32)
CORE = (0.3, 3, 1.0, 1.0, 0.0, 4, True)


def required_args(function):
    if function in (A, C):
        data = (X.tolist(), Y.tolist())
    elif function in (B, D):
        data = (X.ravel().tolist(), 40, 3, Y.tolist())
    else:
        data = (X.tobytes(), 40, 3, Y.tobytes())
    return data + CORE


def explicit_defaults(function):
    defaults = {}
    for name, default in expected_parameters(function):
        if default is REQUIRED:
            continue
        if default is ...:
            default = 6 if name == "rounds" else []
        defaults[name] = default
    return defaults


def outcome(result):
    if isinstance(result, bytes):
        return result
    s = result.summary
    return (result.artifact_bytes, s.rounds_requested, s.rounds_completed, s.train_loss, s.stop_reason,
            result.continuous_binning_metadata.feature_mins, result.native_cat_mappings)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_required_arguments_alone_equal_every_default_given(function):
    fn = getattr(_quorlane, function)
    plain = fn(*required_args(function))
    spelled = fn(*required_args(function), **explicit_defaults(function))
    assert outcome(plain) == outcome(spelled)
    if not isinstance(plain, bytes):
        assert plain.summary.rounds_requested == 6


def call_a(**changes):
    args = dict(zip(["rows", "targets"], required_args(A)[:2]))
    args.update(zip(["learning_rate", "max_depth", "row_subsample", "col_subsample", "min_validation_improvement",
                     "seed", "deterministic"], CORE))
    args.update(changes)
    return _quorlane.train_regression_artifact(**args)


def call_c(**changes):
    return _quorlane.train_regression_artifact_with_summary(*required_args(C), **changes)


def call_e(**changes):
    args = dict(zip(["values_bytes", "row_count", "feature_count", "targets_bytes"], required_args(E)[:4]))
    args.update(zip(["learning_rate", "max_depth", "row_subsample", "col_subsample", "min_validation_improvement",
                     "seed", "deterministic"], CORE))
    args.update(changes)
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(**args)


def generator_rows():
    return (row for row in X.tolist())


CAST = "'{}' object is not an instance of '{}'"
RANGE = "out of range integral type conversion attempted"
STR_TO_VEC = "Can't extract `str` to `Vec`"

# call, exception, exact message (None: the interpreter's own text), parameter named in the note
CONVERSION_ERRORS = [
    (lambda: call_a(rounds=None), TypeError, None, "rounds"),
    (lambda: call_a(early_stopping_rounds=70000), OverflowError, RANGE, "early_stopping_rounds"),
    (lambda: call_a(max_depth=-1), OverflowError, RANGE, "max_depth"),
    (lambda: call_c(monotone_constraints=None), TypeError, "'None' is not an instance of 'Sequence'",
     "monotone_constraints"),
    (lambda: call_c(monotone_constraints=[200]), OverflowError, RANGE, "monotone_constraints"),
    (lambda: call_a(rows="abc"), TypeError, STR_TO_VEC, "rows"),
    (lambda: call_a(rows=[[1.0, 2.0, 3.0], "abc"]), TypeError, STR_TO_VEC, "rows"),
    (lambda: call_a(rows=generator_rows()), TypeError, CAST.format("generator", "Sequence"), "rows"),
    (lambda: call_a(targets=[1.0, "x"] + [0.0] * 38), TypeError, None, "targets"),
    (lambda: call_a(seed=1.5), TypeError, None, "seed"),
    (lambda: call_a(seed=-1), OverflowError, None, "seed"),
    (lambda: call_a(deterministic=1), TypeError, CAST.format("int", "bool"), "deterministic"),
    (lambda: call_a(training_policy=None), TypeError, "'None' is not an instance of 'str'", "training_policy"),
    (lambda: call_a(morph_config=[]), TypeError, CAST.format("list", "dict"), "morph_config"),
    (lambda: call_e(values_bytes=bytearray(X.tobytes())), TypeError, CAST.format("bytearray", "bytes"),
     "values_bytes"),
    (lambda: call_e(init_artifact_bytes=[1, 300]), OverflowError, RANGE, "init_artifact_bytes"),
    (lambda: call_e(init_artifact_bytes="abc"), TypeError, STR_TO_VEC, "init_artifact_bytes"),
    (lambda: call_a(categorical_feature_values=[1] * 40), TypeError, CAST.format("int", "str"),
     "categorical_feature_values"),
    (lambda: call_c(interaction_constraints=[[0, 1], [-1]]), OverflowError, None, "interaction_constraints"),
    # Two bad arguments: the earlier parameter is reported.
    (lambda: call_a(deterministic=1, rounds=None), TypeError, CAST.format("int", "bool"), "deterministic"),
    (lambda: call_a(quantile_alpha="x", rounds=None), TypeError, None, "rounds"),
]


@pytest.mark.parametrize("call,error,message,param", CONVERSION_ERRORS)
def test_conversion_errors_name_their_parameter(call, error, message, param):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    assert notes(raised.value) == expected_notes(param)


BINDING_ERRORS = [
    (lambda: call_a(bogus=1, rounds=None), "train_regression_artifact() got an unexpected keyword argument 'bogus'"),
    (lambda: _quorlane.train_regression_artifact(*(list(required_args(A)) + [0] * 34)),
     "train_regression_artifact() takes from 9 to 42 positional arguments but 43 were given"),
    (lambda: _quorlane.train_regression_artifact_dense(*required_args(B)[:9]),
     "train_regression_artifact_dense() missing 2 required positional arguments: 'seed' and 'deterministic'"),
    (lambda: _quorlane.train_regression_artifact_with_summary(*required_args(C)[:6]),
     "train_regression_artifact_with_summary() missing 3 required positional arguments: "
     "'min_validation_improvement', 'seed', and 'deterministic'"),
    (lambda: _quorlane.train_regression_artifact(*required_args(A), rows=[]),
     "train_regression_artifact() got multiple values for argument 'rows'"),
]


@pytest.mark.parametrize("call,message", BINDING_ERRORS)
def test_binding_errors_come_before_conversion_and_carry_no_note(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert notes(raised.value) is None


def test_accepted_argument_forms_train_like_the_plain_ones():
    plain = call_a()
    assert call_a(rows=tuple(tuple(r) for r in X.tolist())) == plain
    assert call_a(learning_rate=0.3) == call_a(learning_rate=np.float64(0.3))
    assert call_a(deterministic=np.bool_(True)) == plain
    assert call_a(early_stopping_rounds=None) == plain
    # The layer does not check callables: a number passes it, and the fit
    # refuses it under a built-in objective, as any custom_objective_fn.
    with pytest.raises(ValueError, match="objective is 'squared_error', which does not use it"):
        call_c(custom_objective_fn=5)


def test_init_artifact_bytes_accepts_bytes_bytearray_and_integer_lists():
    base = call_e(rounds=3).artifact_bytes
    outcomes = {call_e(rounds=2, init_artifact_bytes=form).artifact_bytes
                for form in (base, bytearray(base), list(base))}
    assert len(outcomes) == 1


def test_integer_learning_rate_and_huge_float_pass_the_layer():
    call_a(learning_rate=1)  # 1 -> 1.0
    with pytest.raises(RuntimeError) as raised:
        call_a(learning_rate=1e300)  # infinity, refused by the parameter validation
    assert notes(raised.value) is None
    assert "learning_rate" in str(raised.value)
