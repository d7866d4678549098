"""Every message the module raises names only functions, methods and
arguments that the module has, so a user who follows a message finds what it
names.

Each call below raises; its message (and its notes) is scanned for names in
the places where a message names an API: a name followed by "(", a name after
"use", "call" or "calling", names before "called", a keyword with a literal
value (name=True, name='text'), a Class.attribute, a backticked snake_case
name and the argument of "while processing" or of an arity message. Each must
be something `_quorlane` has: a module function or class, a method or
attribute of a class, or a parameter of the called function or of a callable
the message names."""
import inspect
import math
import re
import struct

import numpy as np
import pytest

import _quorlane
from test_predictor_artifacts import multiclass_artifact, single_output_artifact, stump
from test_training_driver import trees_payload_offset

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"


def parameters_of(callable_):
    try:
        return set(inspect.signature(callable_).parameters) - {"self", "$self"}
    except (TypeError, ValueError):
        return set()


def public(names):
    return {n for n in names if not n.startswith("_")}


# What the module has: callables (functions and classes), per callable its
# parameters, and per class its methods and attributes.
CALLABLES = {}
MEMBERS = {}
for _name in public(dir(_quorlane)):
    _object = getattr(_quorlane, _name)
    if not callable(_object):
        continue
    CALLABLES[_name] = parameters_of(_object)
    if isinstance(_object, type):
        MEMBERS[_name] = public(dir(_object))
        for _member in MEMBERS[_name]:
            CALLABLES.setdefault(_member, set()).update(parameters_of(getattr(_object, _member)))


def snake(token):
    return "_" in token.strip("_")


def without_quotes(text):
    return re.sub(r"'[^']*'|\"[^\"]*\"", "''", text)


def unknown_names(message, called):
    """The names in call positions of `message` that the module lacks;
    `called` is the module callable (or method) that raised it."""
    named = {w for w in re.findall(IDENT, message) if w in CALLABLES}
    arguments = set(CALLABLES.get(called, set()))
    for name in named:
        arguments |= CALLABLES[name]
    unknown = []

    def need(kind, name, known):
        if name not in known:
            unknown.append(f"{kind} {name!r}")

    # A call: the callable, and the plain names among its arguments.
    for name, inside in re.findall(rf"\b({IDENT})\(([^()]*)\)?", message):
        need("callable", name, CALLABLES)
        for argument in inside.split(","):
            argument = argument.split("=")[0].strip()
            if re.fullmatch(IDENT, argument) and name in CALLABLES:
                need(f"argument of {name}", argument, CALLABLES[name])
    # What a message tells its reader to use or call, up to the end of that clause.
    plain = without_quotes(message)
    for clause in re.findall(r"\b(?:[Uu]se|[Cc]all|[Cc]alling)\s+([^.;:()]*)", plain):
        for token in re.findall(IDENT, clause):
            if snake(token) or re.fullmatch(r"[A-Z][a-z0-9]+[A-Z]\w*", token):
                need("callable", token, CALLABLES)
    # What a message says was called.
    for before in re.findall(r"([^.;:()]*)\bcalled\b", plain):
        for token in re.findall(IDENT, before):
            if snake(token):
                need("callable", token, CALLABLES)
    # A keyword argument with a literal value.
    for name in re.findall(rf"\b({IDENT})=(?:True|False|None|'[^']*'|\"[^\"]*\")", message):
        need("argument", name, arguments)
    # An attribute of a class.
    for owner, member in re.findall(rf"\b([A-Z]{IDENT})\.({IDENT})", message):
        if owner in MEMBERS:
            need(f"member of {owner}", member, MEMBERS[owner])
    # A backticked API name.
    for name in re.findall(rf"`({IDENT})`", message):
        if snake(name):
            need("name", name, set(CALLABLES) | arguments)
    # The argument a conversion or an arity message speaks of.
    for name in re.findall(rf"(?:while processing|positional arguments?:|keyword-only arguments?:) '({IDENT})'",
                           message):
        need("argument", name, arguments)
    return sorted(set(unknown))


def test_the_scan_finds_names_the_module_lacks():
    # The faults it was written for, and names that are fine.
    assert unknown_names("use predict_batch_dense_multiclass for multi-class models",
                         "predict_dense") == ["callable 'predict_batch_dense_multiclass'"]
    assert unknown_names("predict_batch_multiclass called on single-output model",
                         "predict_multiclass") == ["callable 'predict_batch_multiclass'"]
    assert unknown_names("impute them before calling shap_values().", "shap_explain_rows") == ["callable 'shap_values'"]
    assert unknown_names("or fit fresh without `warm_start=True`.", "train_joint_multi_label_ranker") == [
        "argument 'warm_start'"]
    assert unknown_names("use PoissonObjective for p=1", "train_regression_artifact") == [
        "callable 'PoissonObjective'"]
    assert unknown_names("load it with JointPredictorHandle(artifact_bytes, weights)", "predictor_predict_batch") == [
        "argument of JointPredictorHandle 'weights'"]
    assert unknown_names("see NativePredictorHandle.predict_numpy_multi", "predict_numpy") == [
        "member of NativePredictorHandle 'predict_numpy_multi'"]
    assert unknown_names("while processing 'row_cnt'", "predictor_predict_batch_dense") == ["argument 'row_cnt'"]
    assert unknown_names(
        "use predict_dense_multiclass or predict_numpy_multiclass for multi-class models (NativePredictorHandle "
        "methods; multiclass artifacts load with strict=False)", "predictor_predict_batch_dense") == []
    assert unknown_names("neutralization='pre_target' requires ...; use the poisson objective",
                         "train_regression_artifact_dense") == []


# ---- the calls -------------------------------------------------------------------------

RNG = np.random.default_rng(12)
X = RNG.normal(size=(120, 3)).astype(np.float32)
Y = (X[:, 0] - X[:, 1]).astype(np.float32)
CORE = (0.3, 3, 1.0, 1.0, 0.0, 1, True)


def fit(x=X, y=Y, **changes):
    changes.setdefault("rounds", 3)
    return _quorlane.train_regression_artifact_dense_with_summary(
        np.asarray(x, np.float32).ravel().tolist(), len(x), np.shape(x)[1], np.asarray(y, np.float32).tolist(),
        *CORE, **changes)


def fit_bytes(values=X.tobytes(), targets=Y.tobytes(), **changes):
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(values, 120, 3, targets, *CORE, rounds=3,
                                                                       **changes)


def joint(**changes):
    x = RNG.integers(0, 30, size=(40, 3)).astype(np.float32)
    arguments = dict(x_values=x.ravel().tolist(), row_count=40, feature_count=3,
                     targets_per_output=[(0.1 * x[:, 2]).tolist(), (0.2 * x[:, 1]).tolist()], n_outputs=2,
                     per_output_objective_names=["squared_error", "squared_error"], group_id=None, n_estimators=2,
                     learning_rate=0.3, seed=1, max_depth=3, min_data_in_leaf=1, lambda_l2=1.0, max_bin=255)
    arguments.update(changes)
    return _quorlane.train_joint_multi_label_ranker(**arguments)


EXPOSURES = dict(factor_exposure_values=RNG.normal(size=80).tolist(), factor_exposure_row_count=40,
                 factor_exposure_factor_count=2)


def models():
    single = fit().artifact_bytes
    classes = fit(y=np.digitize(Y, [-1.0, 1.0]), objective="multiclass_softmax", num_classes=3).artifact_bytes
    joint_model = joint()
    wider = bytearray(single)
    struct.pack_into("<I", wider, trees_payload_offset(single, 3) + 16 + 4, 7)  # a stump on feature 7
    return dict(single=single, classes=classes, joint=joint_model, wider=bytes(wider),
                handle=_quorlane.NativePredictorHandle(single),
                class_handle=_quorlane.NativePredictorHandle(classes, strict=False),
                joint_handle=_quorlane.JointPredictorHandle(*joint_model[:3]))


NAN = math.nan
ROWS = X[:4]
FLAT = ROWS.ravel().tolist()

# (name, the callable that raises, the call on the models)
CALLS = [
    # the prediction handle
    ("multiclass in a default handle", "NativePredictorHandle",
     lambda m: _quorlane.NativePredictorHandle(m["classes"])),
    ("joint in a handle", "NativePredictorHandle", lambda m: _quorlane.NativePredictorHandle(m["joint"][0])),
    ("corrupt artifact", "NativePredictorHandle", lambda m: _quorlane.NativePredictorHandle(m["single"][:30])),
    ("strict of the wrong type", "NativePredictorHandle", lambda m: _quorlane.NativePredictorHandle(m["single"], "x")),
    ("rows on a multiclass model", "predict_batch", lambda m: m["class_handle"].predict_batch(ROWS.tolist())),
    ("dense on a multiclass model", "predict_dense", lambda m: m["class_handle"].predict_dense(FLAT, 4, 3)),
    ("numpy on a multiclass model", "predict_numpy", lambda m: m["class_handle"].predict_numpy(ROWS)),
    ("bytes on a multiclass model", "predict_dense_float_bytes",
     lambda m: m["class_handle"].predict_dense_float_bytes(ROWS.tobytes(), 4, 3)),
    ("multiclass rows on a single-output model", "predict_multiclass",
     lambda m: m["handle"].predict_multiclass(ROWS.tolist())),
    ("multiclass dense on a single-output model", "predict_dense_multiclass",
     lambda m: m["handle"].predict_dense_multiclass(FLAT, 4, 3)),
    ("multiclass numpy on a single-output model", "predict_numpy_multiclass",
     lambda m: m["handle"].predict_numpy_multiclass(ROWS)),
    ("no rows", "predict_batch", lambda m: m["handle"].predict_batch([])),
    ("a short row", "predict_batch", lambda m: m["handle"].predict_batch([[1.0]])),
    ("a column slice", "predict_numpy", lambda m: m["handle"].predict_numpy(np.zeros((3, 5), np.float32)[:, :2])),
    ("a Fortran array", "predict_numpy_array",
     lambda m: m["handle"].predict_numpy_array(np.asfortranarray(np.zeros((3, 3), np.float32)))),
    ("a float64 array", "predict_numpy", lambda m: m["handle"].predict_numpy(np.zeros((3, 3)))),
    ("float64 bytes", "predict_dense_float_bytes",
     lambda m: m["handle"].predict_dense_float_bytes(ROWS.astype(np.float64).tobytes(), 4, 3)),
    ("bytes not of f32", "predict_dense_quantized_linear_bytes",
     lambda m: m["handle"].predict_dense_quantized_linear_bytes(b"123456", 1, 3, [0.0] * 3, [1.0] * 3)),
    ("short bounds", "predict_dense_quantized_linear",
     lambda m: m["handle"].predict_dense_quantized_linear(FLAT, 4, 3, [0.0], [1.0])),
    ("short rank lists", "predict_dense_quantized_linear_rank",
     lambda m: m["handle"].predict_dense_quantized_linear_rank(FLAT, 4, 3, [0.0] * 3, [1.0] * 3, [True], [[0.0]])),
    ("the bounds of a pre-binned model", "convert_thresholds_to_float",
     lambda m: m["handle"].convert_thresholds_to_float(None, None, 254)),
    ("bounds of another length", "convert_thresholds_to_float",
     lambda m: m["handle"].convert_thresholds_to_float([0.0], [1.0], 254)),
    ("cuts of another length", "convert_thresholds_to_float_quantile",
     lambda m: m["handle"].convert_thresholds_to_float_quantile([[0.0]])),
    ("a missing argument", "predict_dense", lambda m: m["handle"].predict_dense(FLAT, 4)),
    ("an unknown keyword", "predict_dense", lambda m: m["handle"].predict_dense(FLAT, 4, 3, rows=1)),
    ("a string for rows", "predict_batch", lambda m: m["handle"].predict_batch("rows")),
    ("a negative count", "predict_dense", lambda m: m["handle"].predict_dense(FLAT, -1, 3)),
    # the batch functions
    ("batch rows on a multiclass model", "predictor_predict_batch",
     lambda m: _quorlane.predictor_predict_batch(m["classes"], ROWS.tolist())),
    ("batch dense on a multiclass model", "predictor_predict_batch_dense",
     lambda m: _quorlane.predictor_predict_batch_dense(m["classes"], FLAT, 4, 3)),
    ("canonical on a multiclass model", "predictor_predict_batch_canonical",
     lambda m: _quorlane.predictor_predict_batch_canonical(m["classes"], ROWS.tolist())),
    ("canonical dense on a joint model", "predictor_predict_batch_canonical_dense",
     lambda m: _quorlane.predictor_predict_batch_canonical_dense(m["joint"][0], FLAT, 4, 3)),
    ("batch dense of another width", "predictor_predict_batch_dense",
     lambda m: _quorlane.predictor_predict_batch_dense(m["single"], FLAT, 3, 4)),
    # the joint handle
    ("joint handle of a single-output model", "JointPredictorHandle",
     lambda m: _quorlane.JointPredictorHandle(m["single"], [0.0], 3)),
    ("joint handle with other baselines", "JointPredictorHandle",
     lambda m: _quorlane.JointPredictorHandle(m["joint"][0], [0.0], 3)),
    ("joint rows of another width", "predict_dense", lambda m: m["joint_handle"].predict_dense([1.0] * 4)),
    # SHAP
    ("a NaN SHAP row", "shap_explain_rows", lambda m: _quorlane.shap_explain_rows(m["single"], [[NAN, 0.0, 0.0]])),
    ("a short SHAP row", "shap_explain_interactions_dense",
     lambda m: _quorlane.shap_explain_interactions_dense(m["single"], [1.0, 2.0], 1, 2)),
    ("a multiclass model in a one-output form", "shap_explain_rows",
     lambda m: _quorlane.shap_explain_rows(m["classes"], ROWS.tolist())),
    ("an unknown binning", "shap_explain_rows_with_binning",
     lambda m: _quorlane.shap_explain_rows_with_binning(m["single"], ROWS.tolist(), "cubic")),
    ("linear binning without bounds", "shap_global_importance_with_binning",
     lambda m: _quorlane.shap_global_importance_with_binning(m["single"], ROWS.tolist(), "linear")),
    ("binning bounds of another length", "shap_explain_rows_with_binning_multi",
     lambda m: _quorlane.shap_explain_rows_with_binning_multi(m["single"], ROWS.tolist(), "linear", [0.0], [1.0],
                                                              254)),
    ("a dense shape", "shap_explain_rows_dense", lambda m: _quorlane.shap_explain_rows_dense(m["single"], FLAT, 5, 3)),
    ("a corrupt artifact", "shap_global_importance", lambda m: _quorlane.shap_global_importance(b"QRLN", [[0.0]])),
    ("max_data_bin too large", "shap_explain_interactions_with_binning",
     lambda m: _quorlane.shap_explain_interactions_with_binning(m["single"], ROWS.tolist(), "linear",
                                                                max_data_bin=70000)),
    # single-output training
    ("no rounds", "train_regression_artifact_dense_with_summary", lambda m: fit(rounds=0)),
    ("an unknown objective", "train_regression_artifact_dense_with_summary", lambda m: fit(objective="mse")),
    ("custom without its function", "train_regression_artifact_dense_with_summary", lambda m: fit(objective="custom")),
    ("ranking without groups", "train_regression_artifact_dense_with_summary", lambda m: fit(objective="rank_ndcg")),
    ("a Tweedie power of 2", "train_regression_artifact_dense_with_summary",
     lambda m: fit(objective="tweedie", tweedie_variance_power=2.0)),
    ("multiclass without classes", "train_regression_artifact_dense_with_summary",
     lambda m: fit(objective="multiclass_softmax")),
    ("a NaN target", "train_regression_artifact_dense_with_summary", lambda m: fit(y=np.where(Y > 2, NAN, Y))),
    ("a NaN validation target", "train_regression_artifact_dense_with_summary",
     lambda m: fit(validation_values=FLAT, validation_row_count=4, validation_targets=[0.0, NAN, 0.0, 0.0])),
    ("an unknown leaf model", "train_regression_artifact_dense_with_summary", lambda m: fit(leaf_model="tree")),
    ("an unknown policy", "train_regression_artifact_dense_with_summary", lambda m: fit(training_policy="AUTO")),
    ("an unknown binning strategy", "train_regression_artifact_dense_with_summary",
     lambda m: fit(continuous_binning_strategy="Linear")),
    ("an infinite feature", "train_regression_artifact_dense_with_summary",
     lambda m: fit(x=np.where(X > 2.5, np.inf, X))),
    ("pre-target with a binary objective", "train_regression_artifact_dense_with_summary",
     lambda m: fit(objective="binary_crossentropy", y=Y > 0, neutralization="pre_target",
                   factor_exposure_values=[1.0] * 120, factor_exposure_row_count=120, factor_exposure_factor_count=1)),
    ("exposures without neutralization", "train_regression_artifact_dense_with_summary",
     lambda m: fit(factor_exposure_values=[1.0] * 120, factor_exposure_row_count=120, factor_exposure_factor_count=1)),
    ("a morph value of the wrong type", "train_regression_artifact_dense_with_summary",
     lambda m: fit(morph_config={"morph_rate": "fast"})),
    ("a warm start on fewer features", "train_regression_artifact_dense_with_summary",
     lambda m: fit(x=X[:, :2], init_artifact_bytes=m["single"])),
    ("a warm start with a stump on a missing feature", "train_regression_artifact_dense_with_summary",
     lambda m: fit(init_artifact_bytes=m["wider"])),
    ("a multiclass warm start of other classes", "train_regression_artifact_dense_with_summary",
     lambda m: fit(y=np.digitize(Y, [0.0]), objective="multiclass_softmax", num_classes=2,
                   init_artifact_bytes=m["classes"])),
    ("float64 values as bytes", "train_regression_artifact_dense_with_summary_bytes",
     lambda m: fit_bytes(values=X.astype(np.float64).tobytes())),
    ("float64 targets as bytes", "train_regression_artifact_dense_with_summary_bytes",
     lambda m: fit_bytes(targets=Y.astype(np.float64).tobytes())),
    ("training bytes not of f32", "train_regression_artifact_dense_with_summary_bytes",
     lambda m: fit_bytes(values=b"1234567")),
    ("a row of another width", "train_regression_artifact", lambda m: _quorlane.train_regression_artifact(
        [[1.0, 2.0], [1.0]], [0.0, 1.0], *CORE)),
    ("a missing training argument", "train_regression_artifact_dense",
     lambda m: _quorlane.train_regression_artifact_dense(FLAT, 4, 3, [0.0] * 4, 0.3)),
    ("a string for values", "train_regression_artifact_dense_with_summary",
     lambda m: _quorlane.train_regression_artifact_dense_with_summary("1,2", 1, 2, [0.0], *CORE)),
    ("a failing custom objective", "train_regression_artifact_dense_with_summary",
     lambda m: fit(objective="custom", custom_objective_fn=lambda t, p: 1 / 0)),
    ("a custom metric of the wrong shape", "train_regression_artifact_dense_with_summary",
     lambda m: fit(custom_metric_fn=lambda t, p: 1.0)),
    # joint training
    ("joint targets of another length", "train_joint_multi_label_ranker",
     lambda m: joint(targets_per_output=[[0.0] * 40, [0.0] * 39])),
    ("joint ranking without groups", "train_joint_multi_label_ranker",
     lambda m: joint(per_output_objective_names=["squared_error", "rank:ndcg"])),
    ("a joint Tweedie power of 2", "train_joint_multi_label_ranker",
     lambda m: joint(per_output_objective_names=["squared_error", "tweedie"], tweedie_variance_power=2.0)),
    ("an unknown joint objective", "train_joint_multi_label_ranker",
     lambda m: joint(per_output_objective_names=["squared_error", "mse"])),
    ("a joint warm start turning neutralization on", "train_joint_multi_label_ranker",
     lambda m: joint(init_artifact_bytes=m["joint"][0], init_baselines=m["joint"][1],
                     neutralization="per_round_gradient", **EXPOSURES)),
    ("a joint warm start with a stump on a missing feature", "train_joint_multi_label_ranker",
     lambda m: joint(x_values=[1.0] * 80, feature_count=2, init_artifact_bytes=m["joint"][0],
                     init_baselines=m["joint"][1])),
]


@pytest.fixture(scope="module")
def trained():
    return models()


def message_of(call, models_):
    with pytest.raises(Exception) as raised:
        call(models_)
    exception = raised.value
    return "\n".join([str(exception)] + list(getattr(exception, "__notes__", [])))


@pytest.mark.parametrize("name,called,call", CALLS, ids=[c[0] for c in CALLS])
def test_messages_name_only_what_the_module_has(trained, name, called, call):
    message = message_of(call, trained)
    assert called in CALLABLES
    assert unknown_names(message, called) == [], message


# Texts that name what a neighbouring layer has and this module lacks
# (GBMRegressor, MultiLabelGBMRanker, init_model) keep that text and append a
# hint that names, in backticks, the function or argument of this module it
# stands for. (name, the callable it concerns, the kept text, the full text)
HINTED = [
    ("pre-target outside squared error", "train_regression_artifact_dense_with_summary",
     "neutralization='pre_target' is only supported for GBMRegressor squared-error training",
     lambda m: message_of(dict(CALLS_BY_NAME)["pre-target with a binary objective"], m)),
    ("the joint handle's class documentation", "JointPredictorHandle",
     'K-output prediction handle for MultiLabelGBMRanker(training_mode="joint").',
     lambda m: _quorlane.JointPredictorHandle.__doc__),
    ("init_model of another width", "train_regression_artifact_dense_with_summary",
     "init_model feature_count 3 does not match training data feature_count 2",
     lambda m: message_of(dict(CALLS_BY_NAME)["a warm start on fewer features"], m)),
    ("init_model of other classes", "train_regression_artifact_dense_with_summary",
     "init_model num_classes 3 does not match training num_classes 2",
     lambda m: message_of(dict(CALLS_BY_NAME)["a multiclass warm start of other classes"], m)),
    ("init_model on a wider feature set", "train_regression_artifact_dense_with_summary",
     "warm-start: prior stump 0 references feature_index 7 which is >= the current feature_count 3. The init_model "
     "appears to have been trained on a wider feature set than the current X; either pad X to match the prior schema "
     "or fit fresh without `init_artifact_bytes`.",
     lambda m: message_of(dict(CALLS_BY_NAME)["a warm start with a stump on a missing feature"], m)),
    ("joint init_model on a wider feature set", "train_joint_multi_label_ranker",
     "warm-start: prior stump 1 references feature_index 2 which is >= the current feature_count 2. The init_model "
     "appears to have been trained on a wider feature set than the current X; either pad X to match the prior schema "
     "or fit fresh without `init_artifact_bytes`.",
     lambda m: message_of(dict(CALLS_BY_NAME)["a joint warm start with a stump on a missing feature"], m)),
]
CALLS_BY_NAME = [(name, call) for name, _, call in CALLS]


@pytest.mark.parametrize("called,kept,text", [c[1:] for c in HINTED], ids=[c[0] for c in HINTED])
def test_hints_name_what_the_module_has(trained, called, kept, text):
    full = text(trained)
    assert full.startswith(kept)
    hint = full[len(kept):]
    assert re.search(rf"`{IDENT}`", hint), hint  # a name the scan checks
    assert unknown_names(hint, called) == [], hint
