"""train_joint_multi_label_ranker: its signature, argument conversion, the
checks before training in their order, the warm start and the 4-tuple."""
import ast
import inspect

import numpy as np
import pytest

import _quorlane
from notes import expected_notes, notes

train = _quorlane.train_joint_multi_label_ranker
ROWS, FEATURES = 40, 3
NAN, INF = float("nan"), float("inf")


def data(seed=0, rows=ROWS):
    """Integer-valued features (taken as bins as given) and two targets."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 30, size=(rows, FEATURES)).astype(np.float32)
    y0 = (0.1 * x[:, 0] + 0.1 * rng.normal(size=rows)).astype(np.float32)
    y1 = (np.where(x[:, 1] > 15, 1.0, -1.0) + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return x, [y0.tolist(), y1.tolist()]


def arguments(rows=ROWS, **changes):
    x, targets = data(rows=rows)
    args = dict(x_values=x.ravel().tolist(), row_count=rows, feature_count=FEATURES, targets_per_output=targets,
                n_outputs=2, per_output_objective_names=["squared_error", "squared_error"], group_id=None,
                n_estimators=3, learning_rate=0.3, seed=1, max_depth=3, min_data_in_leaf=1, lambda_l2=1.0,
                max_bin=255)
    args.update(changes)
    return args


def raised(args):
    with pytest.raises(Exception) as caught:
        train(**args)
    return type(caught.value), caught.value.args[0]


# ---- signature and conversion ------------------------------------------------------

def test_text_signature_lists_44_parameters_with_literal_and_elided_defaults():
    assert train.__text_signature__ == (
        "(x_values, row_count, feature_count, targets_per_output, n_outputs, per_output_objective_names, group_id, "
        "n_estimators, learning_rate, seed, max_depth, min_data_in_leaf, lambda_l2, max_bin, min_split_gain=0.0, "
        "row_subsample=1.0, col_subsample=1.0, interaction_constraints=..., tree_growth=..., max_leaves=..., "
        "categorical_feature_indices=..., max_cat_threshold=0, boosting_mode=..., goss_top_rate=..., "
        "goss_other_rate=..., dart_drop_rate=..., dart_max_drop=..., dart_normalize_type=..., dart_sample_type=..., "
        "init_artifact_bytes=..., init_baselines=..., init_rounds_completed=..., morph_config=..., leaf_solver=..., "
        "dro_radius=0.05, dro_metric=..., factor_exposure_values=..., factor_exposure_row_count=..., "
        "factor_exposure_factor_count=..., neutralization=..., factor_neutralization_lambda=1e-6, factor_penalty=0.0, "
        "tweedie_variance_power=..., quantile_alpha=...)")
    parameters = list(inspect.signature(train).parameters.values())
    assert len(parameters) == 44
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert sum(p.default is inspect.Parameter.empty for p in parameters) == 14
    doc = train.__doc__
    for phrase in ("K outputs", "throw-away target", "MultiOutputLeafValues", "JointPredictorHandle"):
        assert phrase in doc


# The defaults as the call uses them, as the documentation prints them.
JOINT_DEFAULTS = {
    "min_split_gain": "0.0", "row_subsample": "1.0", "col_subsample": "1.0", "interaction_constraints": "[]",
    "tree_growth": '"level"', "max_leaves": "None", "categorical_feature_indices": "[]", "max_cat_threshold": "0",
    "boosting_mode": '"standard"', "goss_top_rate": "None", "goss_other_rate": "None", "dart_drop_rate": "None",
    "dart_max_drop": "None", "dart_normalize_type": "None", "dart_sample_type": "None",
    "init_artifact_bytes": "None", "init_baselines": "None", "init_rounds_completed": "None", "morph_config": "None",
    "leaf_solver": '"standard"', "dro_radius": "0.05", "dro_metric": '"wasserstein"',
    "factor_exposure_values": "None", "factor_exposure_row_count": "None", "factor_exposure_factor_count": "None",
    "neutralization": '"none"', "factor_neutralization_lambda": "1e-6", "factor_penalty": "0.0",
    "tweedie_variance_power": "None", "quantile_alpha": "None",
}


def test_docstring_states_every_default_and_the_depth_cap():
    parameters = list(inspect.signature(train).parameters)
    assert list(JOINT_DEFAULTS) == parameters[14:]
    doc = train.__doc__
    for name, text in JOINT_DEFAULTS.items():
        assert f"\n  {name}={text}: " in doc, name
    assert "at most 20 levels deep" in doc
    assert doc.index("JointPredictorHandle") < doc.index("Defaults")  # the description stays first


def test_the_documented_defaults_are_the_ones_a_call_uses():
    spelled = {name: ast.literal_eval(text) for name, text in JOINT_DEFAULTS.items()}
    assert train(**arguments()) == train(**arguments(), **spelled)


def test_the_fourteen_required_parameters_bind_positionally():
    args = arguments()
    positional = [args[name] for name in list(inspect.signature(train).parameters)[:14]]
    assert train(*positional) == train(**args)
    missing = arguments()
    del missing["group_id"]
    with pytest.raises(TypeError):
        train(**missing)


CONVERSIONS = [
    ("x_values", "abc", TypeError),
    ("row_count", -1, OverflowError),
    ("targets_per_output", [[1.0] * ROWS, "ab"], TypeError),
    ("group_id", [0] * (ROWS - 1) + [-1], OverflowError),
    ("seed", 2**64, OverflowError),
    ("max_depth", 65536, OverflowError),
    ("min_split_gain", None, TypeError),       # a value default takes no None
    ("interaction_constraints", None, TypeError),
    ("categorical_feature_indices", None, TypeError),
    ("tree_growth", None, TypeError),
    ("init_artifact_bytes", [0, 256], OverflowError),
    ("morph_config", [("morph_rate", 0.1)], TypeError),
    ("quantile_alpha", "0.5", TypeError),
]


@pytest.mark.parametrize("name,value,error", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_conversion_failures_name_the_parameter(name, value, error):
    # Every later parameter is wrong as well: conversion stops at the first.
    args = arguments(quantile_alpha=[1])
    args[name] = value
    with pytest.raises(error) as caught:
        train(**args)
    assert notes(caught.value) == expected_notes(name)


# ---- the checks, in order --------------------------------------------------------------

def extra_target(a):
    a["targets_per_output"] = a["targets_per_output"] + [[0.0] * ROWS]


def extra_name(a):
    a["per_output_objective_names"] = a["per_output_objective_names"] + ["squared_error"]


def short_second_target(a):
    a["targets_per_output"] = [a["targets_per_output"][0], a["targets_per_output"][1][:-1]] + \
        a["targets_per_output"][2:]


def rename(index, name):
    def change(a):
        names = list(a["per_output_objective_names"])
        names[index] = name
        a["per_output_objective_names"] = names
    return change


def infinite_value(a):
    a["x_values"] = [INF] + a["x_values"][1:]


def setting(**values):
    return lambda a: a.update(values)


EXPOSURES = dict(factor_exposure_values=[0.5, -0.5] * ROWS, factor_exposure_row_count=ROWS,
                 factor_exposure_factor_count=2)
SUPPORTED = ("supported: squared_error, queryrmse, rank:pairwise, rank:ndcg, rank:xendcg, poisson, gamma, tweedie, "
             "quantile")

def ranking_without_group_ids(a):
    rename(0, "rank:ndcg")(a)
    a["group_id"] = None


def output_value(index, row, value, objective=None):
    def change(a):
        targets = [list(t) for t in a["targets_per_output"]]
        targets[index][row] = value
        a["targets_per_output"] = targets
        if objective is not None:
            rename(index, objective)(a)
    return change


# Each fault in the order of the checks that find it. Applying the faults
# from one onwards (later ones first, so that earlier ones win where they
# touch the same argument) must raise that fault's error: every check runs
# before those after it. From the group_id length on, the checks are the
# trainer's, before its first round.
ORDERED_FAULTS = [
    ("targets_per_output count", extra_target, ValueError, "targets_per_output length 3 != n_outputs 2"),
    ("objective name count", extra_name, ValueError, "per_output_objective_names length 3 != n_outputs 2"),
    ("target length", short_second_target, ValueError, "targets[1] length 39 != row_count 40"),
    ("objective name", rename(1, "Tweedie"), ValueError,
     'invalid objective "Tweedie": joint multi-output trainer does not support objective "Tweedie"; ' + SUPPORTED),
    ("ranking without group ids", ranking_without_group_ids, ValueError,
     "at least one ranking objective requires group_id"),
    ("max_bin above 255", setting(max_bin=256), ValueError,
     "max_bin must be at most 255 (the joint trainer reads 8-bit bins), got 256"),
    ("infinite feature value", infinite_value, ValueError, "row 0 feature 0 must not be infinite"),
    ("tree_growth", setting(tree_growth="Leaf"), ValueError, "unknown tree_growth \"Leaf\"; expected 'level' or 'leaf'"),
    ("boosting mode", setting(boosting_mode="dart"), ValueError, "boosting_mode='dart' requires dart_drop_rate"),
    ("morph dictionary", setting(morph_config={"lr_warmup_frac": 0.2}), ValueError,
     'lr_warmup_frac requires lr_schedule="warmup_cosine"'),
    ("leaf solver", setting(leaf_solver="DRO"), ValueError, "leaf_solver must be 'standard' or 'dro', got 'DRO'"),
    ("dro metric", setting(dro_metric="l2"), ValueError, "dro_metric must be 'wasserstein', got 'l2'"),
    ("exposures incomplete", setting(factor_exposure_row_count=None), ValueError,
     "factor_exposure_values, factor_exposure_row_count, and factor_exposure_factor_count must be provided together"),
    ("neutralization name", setting(neutralization="Pre_target"), ValueError,
     "neutralization must be 'none', 'pre_target', 'per_round_gradient', or 'split_penalty', got 'Pre_target'"),
    ("exposures without neutralization", setting(**EXPOSURES), ValueError,
     "factor_exposures were provided but neutralization='none'"),
    ("categorical index", setting(categorical_feature_indices=[5], max_cat_threshold=3), ValueError,
     "categorical_feature_indices contains 5 which exceeds feature_count 3"),
    ("warm start without baselines", setting(init_baselines=None), ValueError,
     "init_baselines is required when init_artifact_bytes is provided"),
    ("warm-start artifact", setting(init_artifact_bytes=b"junk", init_baselines=[0.0, 0.0]), ValueError,
     'init_artifact_bytes decode: Core(Serialization("artifact too small to contain model header"))'),
    ("group_id length", setting(group_id=[0] * (ROWS - 3)), ValueError, "group_id length 37 does not match row_count 40"),
    ("learning rate", setting(learning_rate=NAN), ValueError, "learning_rate must be in (0.0, 1.0]"),
    ("row_subsample", setting(row_subsample=NAN), ValueError, "row_subsample must be in (0.0, 1.0]"),
    ("col_subsample", setting(col_subsample=INF), ValueError, "col_subsample must be in (0.0, 1.0]"),
    ("negative lambda_l2", setting(lambda_l2=-1.0), ValueError, "lambda_l2 must be finite and >= 0"),
    ("max_leaves", setting(max_leaves=1), ValueError,
     "max_leaves must be >= 2 when set (a tree needs at least 2 leaves)"),
    ("morph setting", setting(morph_config={"depth_penalty_base": -1.0}), ValueError,
     "morph_config.depth_penalty_base must be in (0, 1], got -1"),
    ("goss rates", setting(boosting_mode="goss", goss_top_rate=0.5, goss_other_rate=0.6), ValueError,
     "boosting_mode='goss' requires goss_top_rate + goss_other_rate <= 1.0 (got 0.5 + 0.6 = 1.1)"),
    ("min_split_gain", setting(min_split_gain=-INF), ValueError, "min_split_gain must be finite and >= 0"),
    ("quantile_alpha", lambda a: (rename(1, "quantile")(a), a.update(quantile_alpha=NAN)), ValueError,
     "quantile_alpha must be finite and in (0.0, 1.0)"),
    ("rounds past the tree indices", setting(n_estimators=5000), ValueError,
     "n_estimators 5000 exceeds the 4096 trees that tree indices address (0 to 4095); at most 4096 rounds remain"),
    ("non-finite target", output_value(0, 2, NAN), ValueError, "output 0 targets must be finite; row 2 has NaN"),
    ("target outside the domain", output_value(0, 3, -2.0, "poisson"), ValueError,
     "output 0 (poisson): Poisson targets must be finite and non-negative; row 3 has -2"),
    ("leaf-wise without max_leaves", setting(tree_growth="leaf"), ValueError,
     "tree_growth='leaf' requires max_leaves to be set on the joint trainer"),
]


@pytest.mark.parametrize("start", range(len(ORDERED_FAULTS)), ids=[f[0] for f in ORDERED_FAULTS])
def test_checks_run_in_their_order(start):
    args = arguments()
    for _, apply, _, _ in reversed(ORDERED_FAULTS[start:]):
        apply(args)
    _, _, error, message = ORDERED_FAULTS[start]
    assert raised(args) == (error, message)


CHECKS = [
    ("n_outputs 0 with one target list", dict(n_outputs=0, per_output_objective_names=[]),
     ValueError, "targets_per_output length 2 != n_outputs 0"),
    ("n_outputs 0 with no lists", dict(n_outputs=0, targets_per_output=[], per_output_objective_names=[]),
     ValueError, "n_outputs must be > 0"),
    ("a name with a trailing blank", dict(per_output_objective_names=["squared_error", "gamma "]), ValueError,
     'invalid objective "gamma ": joint multi-output trainer does not support objective "gamma "; ' + SUPPORTED),
    ("a quote in a name", dict(per_output_objective_names=["squared_error", 'a"b']), ValueError,
     'invalid objective "a\\"b": joint multi-output trainer does not support objective "a\\"b"; ' + SUPPORTED),
    ("binary cross-entropy is not a joint objective",
     dict(per_output_objective_names=["squared_error", "binary_crossentropy"]), ValueError,
     'invalid objective "binary_crossentropy": joint multi-output trainer does not support objective '
     '"binary_crossentropy"; ' + SUPPORTED),
    ("queryrmse without group ids", dict(per_output_objective_names=["queryrmse", "squared_error"]), ValueError,
     "at least one ranking objective requires group_id"),
    ("lambda_l2 NaN", dict(lambda_l2=NAN), ValueError, "lambda_l2 must be finite and >= 0"),
    ("values one short", dict(x_values=[1.0] * (ROWS * FEATURES - 1)), RuntimeError,
     "validation error: matrix values length 119 does not match row_count * feature_count 120"),
    ("max_bin 1", dict(max_bin=1), ValueError, "continuous_binning_max_bins must be in [2, 65535]"),
    ("split penalty 0 without exposures", dict(neutralization="split_penalty"), ValueError,
     "factor_exposures are required when neutralization is active"),
    ("exposures of another row count",
     dict(neutralization="per_round_gradient", factor_exposure_values=[1.0] * (ROWS - 1),
          factor_exposure_row_count=ROWS - 1, factor_exposure_factor_count=1),
     ValueError, "factor_exposures row_count 39 does not match X row_count 40"),
    ("pre-target with a quantile output",
     dict(neutralization="pre_target", per_output_objective_names=["squared_error", "quantile"], **EXPOSURES),
     ValueError, "neutralization='pre_target' requires every per-output objective to be 'squared_error' (output 1 is "
     "Quantile { alpha: 0.5 }). Use neutralization='per_round_gradient' for ranking objectives."),
    ("a Tweedie power outside (1, 2)", dict(per_output_objective_names=["tweedie", "squared_error"],
                                            tweedie_variance_power=2.0), ValueError,
     "invalid config: Tweedie variance_power must satisfy 1 < p < 2 (got 2); use the poisson objective for p=1 and "
     "the gamma objective for p=2"),
]


@pytest.mark.parametrize("name,changes,error,message", CHECKS, ids=[c[0] for c in CHECKS])
def test_check_texts(name, changes, error, message):
    assert raised(arguments(**changes)) == (error, message)


def categorical_column(values):
    x, targets = data()
    x[:, 2] = values
    return arguments(x_values=x.ravel().tolist(), targets_per_output=targets, categorical_feature_indices=[2],
                     max_cat_threshold=3)


CATEGORICAL_REFUSALS = [
    ("ids 1, 2, 3", np.arange(ROWS) % 3 + 1,
     "Native categorical feature 2 has 3 unique values ranging from 1 to 3; joint mode requires dense zero-based "
     "integer IDs in {0, 1, ..., K-1}. Pre-encode the column (e.g. sklearn LabelEncoder) before fitting."),
    ("a fraction among many ids", np.r_[np.arange(ROWS - 1), 2.5],
     "Native categorical feature 2 contains non-integer value 2.5; joint mode requires dense integer category IDs "
     "in {0, 1, ..., K-1}. Pre-encode the column (e.g. sklearn LabelEncoder) before fitting."),
]


@pytest.mark.parametrize("name,values,message", CATEGORICAL_REFUSALS, ids=[c[0] for c in CATEGORICAL_REFUSALS])
def test_native_categorical_refusals(name, values, message):
    assert raised(categorical_column(values)) == (ValueError, message)


def test_native_categorical_columns_that_stay_ordinary_or_are_ignored():
    plain = train(**arguments())
    # An index past the features with max_cat_threshold 0: the list is ignored.
    assert train(**arguments(categorical_feature_indices=[99])) == plain
    # One id, or 70 distinct ids with the threshold at 100: ordinary features.
    for rows, column, threshold in ((ROWS, np.zeros(ROWS), 3), (80, np.arange(80) % 70, 100)):
        x, targets = data(rows=rows)
        x[:, 2] = column
        args = arguments(rows, x_values=x.ravel().tolist(), targets_per_output=targets)
        assert train(**args, categorical_feature_indices=[2], max_cat_threshold=threshold) == train(**args)
    # Ids 0, 1, 2 with some NaN: native (K 3), trained without complaint.
    x, targets = data()
    x[:, 2] = np.where(np.arange(ROWS) % 7 == 0, np.nan, np.arange(ROWS) % 3)
    args = arguments(x_values=x.ravel().tolist(), targets_per_output=targets)
    assert train(**args, categorical_feature_indices=[2], max_cat_threshold=3) != train(**args)


# ---- result and warm start ----------------------------------------------------------------

def test_the_result_is_a_4_tuple_for_the_handle():
    args = arguments()
    artifact, baselines, feature_count, rounds = train(**args)
    assert type(artifact) is bytes and artifact[:4] == b"QRLN"
    assert (feature_count, rounds) == (FEATURES, 3)
    # The squared-error start value: the targets summed in float32, row by row.
    expected = []
    for target in args["targets_per_output"]:
        total = np.float32(-0.0)
        for value in target:
            total = np.float32(total + np.float32(value))
        expected.append(float(np.float32(total / np.float32(ROWS))))
    assert baselines == expected
    handle = _quorlane.JointPredictorHandle(artifact, baselines, feature_count)
    assert handle.n_outputs == 2
    # No round at all: the baselines alone.
    assert train(**arguments(n_estimators=0))[1:] == (expected, FEATURES, 0)


def test_warm_start_arguments_without_an_artifact_are_ignored():
    plain = train(**arguments())
    assert train(**arguments(init_baselines=[9.0], init_rounds_completed=10)) == plain


def test_warm_start_takes_bytes_bytearray_or_a_list_and_keeps_the_given_baselines():
    first = train(**arguments(n_estimators=2))
    results = [train(**arguments(init_artifact_bytes=source, init_baselines=[0.5, -0.5]))
               for source in (first[0], bytearray(first[0]), list(first[0]))]
    assert results[0] == results[1] == results[2]
    assert results[0][1] == [0.5, -0.5]
    assert results[0][3] == 5


def test_warm_start_round_count_defaults_to_the_prior_models_and_may_only_grow():
    first = train(**arguments(n_estimators=3))
    resume = arguments(n_estimators=5, init_artifact_bytes=first[0], init_baselines=first[1])
    assert train(**resume)[3] == 8
    assert train(**resume, init_rounds_completed=10)[3] == 15
    # A count below the prior model's would give new trees the indices of
    # its trees, merging two trees under one index.
    for count in (0, 2):
        assert raised(dict(resume, init_rounds_completed=count)) == (
            ValueError, f"init_rounds_completed {count} is below the 3 rounds of the model in init_artifact_bytes "
                        "(its largest tree index + 1); new trees would reuse its tree indices")
    # The trainer checks the baselines' length.
    assert raised(dict(resume, init_baselines=[])) == (ValueError, "warm-start baselines length 0 != n_outputs 2")


def exposures_fit(**neutralization):
    return train(**arguments(n_estimators=2, **EXPOSURES, **neutralization))


CONTRACT = [
    ("unneutralized prior, neutralized resume", {}, dict(neutralization="per_round_gradient", **EXPOSURES),
     "warm-start neutralization contract violated: prior fit was unneutralized but current fit requests "
     "neutralization (kind=PerRoundGradient). Resuming raw-gradient trees in a residual space would silently "
     "mis-train. Either fit the prior model with the same neutralization, or fit fresh without init_artifact_bytes."),
    ("split-penalty prior, penalty 0 resume", dict(neutralization="split_penalty", factor_penalty=0.5),
     dict(neutralization="split_penalty", **EXPOSURES),
     "warm-start neutralization contract violated: prior fit used neutralization (kind=SplitPenalty) but current "
     "fit has neutralization='none'. Resuming an in-residual model in raw gradient space would silently "
     "mis-train. Pass the same neutralization config to the resume fit, or fit fresh without init_artifact_bytes."),
    ("pre-target lambdas differ", dict(neutralization="pre_target"),
     dict(neutralization="pre_target", factor_neutralization_lambda=1e-5, **EXPOSURES),
     "warm-start neutralization contract violated: prior fit used neutralization (kind=PreTarget, "
     "ridge_lambda=0.000001, split_penalty=0) but current fit uses (kind=PreTarget, ridge_lambda=0.00001, "
     "split_penalty=0). The prior trees were trained in a different residual / split-penalty space; resuming "
     "under a different config would produce inconsistent gradients. Use the same neutralization parameters for "
     "both fits, or fit fresh without init_artifact_bytes."),
]


@pytest.mark.parametrize("name,prior,current,message", CONTRACT, ids=[c[0] for c in CONTRACT])
def test_warm_start_neutralization_contract(name, prior, current, message):
    prior_fit = exposures_fit(**prior) if prior else train(**arguments(n_estimators=2))
    args = arguments(init_artifact_bytes=prior_fit[0], init_baselines=prior_fit[1], **current)
    assert raised(args) == (ValueError, message)
    # The same configuration on both sides continues.
    if prior:
        resumed = train(**arguments(init_artifact_bytes=prior_fit[0], init_baselines=prior_fit[1], **EXPOSURES,
                                    **prior))
        assert resumed[3] >= prior_fit[3] == 2


# ---- refusals before training: targets, settings and limits ---------------------------

def one_output(name, values, **changes):
    """Output 1 carries `name` and its targets are `values` (a list of ROWS)."""
    return arguments(per_output_objective_names=["squared_error", name],
                     targets_per_output=[data()[1][0], list(values)], **changes)


def positive_targets():
    return [abs(v) + 0.5 for v in data()[1][1]]


def with_value(values, row, value):
    values = list(values)
    values[row] = value
    return values


TARGET_DOMAINS = [
    ("negative Poisson target", "poisson", -1.0, {},
     "output 1 (poisson): Poisson targets must be finite and non-negative; row 7 has -1"),
    ("zero Gamma target", "gamma", 0.0, {},
     "output 1 (gamma): Gamma targets must be finite and strictly positive (> 0); row 7 has 0"),
    ("negative Tweedie target", "tweedie", -0.5, {},
     "output 1 (tweedie): Tweedie targets must be finite and non-negative; row 7 has -0.5"),
    ("quantile alpha above 1", "quantile", 1.0, dict(quantile_alpha=1.5),
     "quantile_alpha must be finite and in (0.0, 1.0)"),
    ("negative quantile alpha", "quantile", 1.0, dict(quantile_alpha=-0.5),
     "quantile_alpha must be finite and in (0.0, 1.0)"),
]


@pytest.mark.parametrize("name,objective,value,changes,message", TARGET_DOMAINS, ids=[c[0] for c in TARGET_DOMAINS])
def test_targets_outside_an_outputs_domain_are_refused_before_training(name, objective, value, changes, message):
    # These used to train (swallowing the start value's error) and return a
    # model that scores nonsense.
    args = one_output(objective, with_value(positive_targets(), 7, value), **changes)
    assert raised(args) == (ValueError, message)
    assert raised(dict(args, n_estimators=0)) == (ValueError, message)
    # The alpha message is the single-output quantile fit's own.
    if "quantile_alpha" in changes:
        x, targets = data()
        with pytest.raises(ValueError) as single:
            _quorlane.train_regression_artifact_dense_with_summary(
                x.ravel().tolist(), ROWS, FEATURES, targets[1], 0.3, 3, 1.0, 1.0, 0.0, 1, True, rounds=2,
                objective="quantile", **changes)
        assert str(single.value) == message
    # The same outputs inside their domains train.
    assert train(**one_output(objective, positive_targets()))[3] == 3


NON_FINITE_TARGETS = [(name, value) for name in ("squared_error", "poisson", "gamma", "tweedie", "quantile",
                                                 "queryrmse", "rank:pairwise", "rank:ndcg", "rank:xendcg")
                      for value in (NAN, -INF)]


@pytest.mark.parametrize("objective,value", NON_FINITE_TARGETS, ids=[f"{n}-{v}" for n, v in NON_FINITE_TARGETS])
def test_non_finite_targets_are_refused_naming_the_output_and_row(objective, value):
    # A NaN label used to fail in the first round with "gradient and hessian
    # must be finite", or to be swallowed by the start value.
    args = one_output(objective, with_value(positive_targets(), 11, value), group_id=[r // 5 for r in range(ROWS)])
    text = "NaN" if value != value else "-inf"
    assert raised(args) == (ValueError, f"output 1 targets must be finite; row 11 has {text}")


def single_output_message(**setting):
    """The single-output function's message for the same setting, without
    its variant prefix (the joint function raises every refusal as a
    ValueError with the message alone)."""
    x, targets = data()
    changes = dict(setting)
    learning_rate = changes.pop("learning_rate", 0.3)
    with pytest.raises(Exception) as caught:
        _quorlane.train_regression_artifact_dense_with_summary(
            x.ravel().tolist(), ROWS, FEATURES, targets[0], learning_rate, 3, changes.pop("row_subsample", 1.0),
            changes.pop("col_subsample", 1.0), 0.0, 1, True, rounds=2, training_policy="manual", **changes)
    return str(caught.value).removeprefix("invalid config: ")


SETTINGS = [
    ("morph depth_penalty_base -1", dict(morph_config={"depth_penalty_base": -1.0})),
    ("morph_rate 2", dict(morph_config={"morph_rate": 2.0})),
    ("evolution_pressure -1", dict(morph_config={"evolution_pressure": -1.0})),
    ("info_score_weight NaN", dict(morph_config={"info_score_weight": NAN})),
    ("warmup_frac 2", dict(morph_config={"lr_schedule": "warmup_cosine", "lr_warmup_frac": 2.0})),
    ("learning_rate 1e30", dict(learning_rate=1e30)),
    ("learning_rate 0", dict(learning_rate=0.0)),
    ("row_subsample 0", dict(row_subsample=0.0)),
    ("row_subsample 2", dict(row_subsample=2.0)),
    ("col_subsample -1", dict(col_subsample=-1.0)),
    ("max_leaves 1", dict(tree_growth="leaf", max_leaves=1)),
    ("empty interaction group", dict(interaction_constraints=[[0], []])),
    ("duplicate in an interaction group", dict(interaction_constraints=[[1, 0, 1]])),
    ("goss top rate 1", dict(boosting_mode="goss", goss_top_rate=1.0, goss_other_rate=0.1)),
    ("goss rates above 1", dict(boosting_mode="goss", goss_top_rate=0.5, goss_other_rate=0.6)),
    ("dart drop rate 0", dict(boosting_mode="dart", dart_drop_rate=0.0, dart_max_drop=1)),
    ("dart max drop 0", dict(boosting_mode="dart", dart_drop_rate=0.5, dart_max_drop=0)),
    ("negative min_split_gain", dict(min_split_gain=-1.0)),
]


@pytest.mark.parametrize("name,setting", SETTINGS, ids=[c[0] for c in SETTINGS])
def test_settings_are_refused_with_the_single_output_messages(name, setting):
    # depth_penalty_base -1 used to train a model predicting NaN, learning_rate
    # 1e30 one predicting inf; the others trained silently or failed late.
    message = single_output_message(**setting)
    assert raised(arguments(**setting)) == (ValueError, message)
    assert raised(arguments(n_estimators=1, **setting)) == (ValueError, message)
    # With a Tweedie output, as in the report of learning_rate 1e30.
    tweedie = one_output("tweedie", positive_targets(), **setting)
    assert raised(tweedie) == (ValueError, message)


def test_a_round_whose_values_leave_the_float_range_fails_naming_output_and_round():
    # Targets of +-3e38 in alternating rows, split by bin: their mean is finite,
    # each side's sum is not. The model used to come back scoring inf and NaN.
    x = np.zeros((ROWS, FEATURES), dtype=np.float32)
    x[:, 0] = np.arange(ROWS) % 2
    extreme = [3e38 if r % 2 == 0 else -3e38 for r in range(ROWS)]
    args = arguments(x_values=x.ravel().tolist(), targets_per_output=[data()[1][0], extreme], learning_rate=1.0,
                     lambda_l2=0.0)
    assert raised(args) == (
        ValueError, "round 0 turned output 1 (squared_error) non-finite: a node value is inf; lower learning_rate or "
                    "rescale that output's targets")
    # A continued fit names the global round.
    first = train(**arguments(x_values=x.ravel().tolist(), n_estimators=2))
    resumed = dict(args, init_artifact_bytes=first[0], init_baselines=[0.0, 0.0])
    assert raised(resumed)[1].startswith(f"round {first[3]} turned output 1 (squared_error) non-finite")


def chain(max_depth, **changes):
    """One feature whose bins are the row numbers and a query RMSE output
    (start value 0) with targets 3^row: every split peels off the last row, a
    chain as deep as the rows allow."""
    x = np.zeros((ROWS, FEATURES), dtype=np.float32)
    x[:, 0] = np.arange(ROWS)
    targets = [[3.0 ** r for r in range(ROWS)], [float(r % 7) for r in range(ROWS)]]
    return train(**arguments(x_values=x.ravel().tolist(), targets_per_output=targets, group_id=[0] * ROWS,
                             per_output_objective_names=["queryrmse", "quantile"], lambda_l2=0.0, learning_rate=1.0,
                             n_estimators=1, max_depth=max_depth, **changes))


def test_max_depth_is_capped_at_20_like_the_single_output_functions():
    # max_depth 40 used to fail mid-fit with "encode_tree_node_id: ...".
    capped = chain(20)
    for depth in (21, 40, 65535):
        assert chain(depth) == capped
    leaf_wise = dict(tree_growth="leaf", max_leaves=100)
    assert chain(40, **leaf_wise) == chain(20, **leaf_wise)
    # The cap is 20, not less: the chain still grows at depth 19.
    assert chain(19) != capped


ROUND_LIMITS = [
    ("n_estimators past 4096", dict(n_estimators=4097),
     "n_estimators 4097 exceeds the 4096 trees that tree indices address (0 to 4095); at most 4096 rounds remain"),
    ("a morph schedule of 2^32 rounds", dict(n_estimators=2**32, morph_config={}),
     "n_estimators 4294967296 exceeds the 4096 trees that tree indices address (0 to 4095); at most 4096 rounds "
     "remain"),
    ("warm-start rounds plus n_estimators", dict(n_estimators=100, init_rounds_completed=4000),
     "n_estimators 100 plus the 4000 rounds already completed exceeds the 4096 trees that tree indices address (0 to "
     "4095); at most 96 rounds remain"),
    ("a DART warm start of 10^8 rounds", dict(n_estimators=1, init_rounds_completed=10**8, boosting_mode="dart",
                                              dart_drop_rate=0.5, dart_max_drop=1),
     "init_rounds_completed 100000000 exceeds the 4096 trees that tree indices address (0 to 4095)"),
]


@pytest.mark.parametrize("name,changes,message", ROUND_LIMITS, ids=[c[0] for c in ROUND_LIMITS])
def test_round_counts_past_the_tree_indices_are_refused_before_training(name, changes, message):
    # These used to train every round and then fail, or to allocate a
    # schedule or weight list of that many entries first.
    args = arguments(**changes)
    if "init_rounds_completed" in changes:
        first = train(**arguments(n_estimators=1))
        args.update(init_artifact_bytes=first[0], init_baselines=first[1])
    assert raised(args) == (ValueError, message)


def test_continuing_up_to_the_last_tree_index_trains():
    first = train(**arguments(n_estimators=1))
    resume = arguments(n_estimators=2, init_artifact_bytes=first[0], init_baselines=first[1],
                       init_rounds_completed=4094)
    assert train(**resume)[3] == 4096


@pytest.mark.parametrize("count", [ROWS - 3, ROWS + 3])
def test_group_ids_of_another_length_are_refused_before_training(count):
    # 37 ids for 40 rows used to train silently, 43 to fail late.
    message = f"group_id length {count} does not match row_count {ROWS}"
    ids = [r // 5 for r in range(count)]
    assert raised(arguments(group_id=ids)) == (ValueError, message)
    assert raised(arguments(group_id=ids, per_output_objective_names=["rank:ndcg", "squared_error"])) == (
        ValueError, message)
    # The single-output function's text for the same length.
    x, targets = data()
    with pytest.raises(Exception) as single:
        _quorlane.train_regression_artifact_dense_with_summary(
            x.ravel().tolist(), ROWS, FEATURES, targets[0], 0.3, 3, 1.0, 1.0, 0.0, 1, True, rounds=2,
            objective="rank_ndcg", group_id=ids)
    assert str(single.value).removeprefix("validation error: ") == message


def test_warm_start_from_non_finite_per_output_values_is_refused():
    from test_joint_predictor_handle import joint_artifact, joint_stump
    # A damaged joint artifact: the left side of output 1 is NaN. It used to
    # be continued, and every row on that side scored NaN.
    stumps = [joint_stump(0, 0, 0, 10, [0.5, NAN], [-0.5, 0.25]), joint_stump(1, 0, 1, 12, [0.1, 0.2], [0.3, INF])]
    args = arguments(init_artifact_bytes=joint_artifact(FEATURES, stumps), init_baselines=[0.0, 0.0])
    assert raised(args) == (ValueError, "warm-start: prior stump 0 has a non-finite left value NaN for output 1")
    stumps[0]["values"] = ([0.5, 0.5], [-0.5, 0.25])
    args = arguments(init_artifact_bytes=joint_artifact(FEATURES, stumps), init_baselines=[0.0, 0.0])
    assert raised(args) == (ValueError, "warm-start: prior stump 1 has a non-finite right value inf for output 1")
    stumps[1]["values"] = ([0.1, 0.2], [0.3, 0.4])
    args = arguments(init_artifact_bytes=joint_artifact(FEATURES, stumps), init_baselines=[0.0, 0.0])
    assert train(**args)[3] == 5
    assert raised(dict(args, init_baselines=[0.0, NAN])) == (
        ValueError, "warm-start: init_baselines[1] NaN is not finite")
