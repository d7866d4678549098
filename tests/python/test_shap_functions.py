"""The twenty SHAP functions: signatures, argument conversion, the order of
their checks and error texts, and cross-checks against the predictor on
trained models.

Every function is one point of a family (what is explained, rows or dense
values, with or without a binning context, one output or every output);
FUNCTIONS lists them in registration order and most tests run across it.
"""
import inspect
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorlane
import shap_artifacts as art
from notes import expected_notes, notes
from test_module import FUNCTION_ORDER


class Form:
    def __init__(self, name):
        self.name = name
        self.explained = ("rows" if name.startswith("shap_explain_rows")
                          else "interactions" if name.startswith("shap_explain_interactions") else "importance")
        self.dense = "_dense" in name
        self.binning = "_with_binning" in name
        self.multi = name.endswith("_multi")

    @property
    def function(self):
        return getattr(_quorlane, self.name)

    def parameters(self):
        names = ["artifact_bytes"] + (["values", "row_count", "feature_count"] if self.dense else ["rows"])
        if self.binning:
            names += ["binning_kind", "feature_mins", "feature_maxs", "max_data_bin", "feature_cuts",
                      "linear_rank_per_feature"]
        return names

    def arguments(self, artifact, rows, binning=None):
        """Keyword arguments for these rows (dense: flattened) and binning dict."""
        rows = [list(r) for r in rows]
        kwargs = {"artifact_bytes": artifact}
        if self.dense:
            kwargs.update(values=[v for r in rows for v in r], row_count=len(rows),
                          feature_count=len(rows[0]) if rows else 0)
        else:
            kwargs["rows"] = rows
        if self.binning:
            kwargs.update(binning or {"binning_kind": "prebinned"})
        return kwargs

    def __call__(self, artifact, rows, binning=None):
        return self.function(**self.arguments(artifact, rows, binning))

    def __repr__(self):
        return self.name


NAMES = [name for name in FUNCTION_ORDER if name.startswith("shap_")]  # registration order
FUNCTIONS = [Form(n) for n in NAMES]
BINNING = [f for f in FUNCTIONS if f.binning]
DENSE = [f for f in FUNCTIONS if f.dense]

SINGLE_OUTPUT_MESSAGE = (
    "Expected a single-output model. For multi-class/multi-output models, use the _multi forms of these functions.")


def exact_f32(value):
    return float(np.float32(value)) == value or math.isnan(value)


# ---- registration and signatures -----------------------------------------------

def test_the_twenty_functions_follow_the_prediction_functions_in_table_order():
    assert len(NAMES) == 20
    names = list(_quorlane.__all__)
    start = names.index("predictor_predict_batch_canonical_dense") + 1
    assert names[start:start + 20] == NAMES
    assert names[start + 20] == "train_regression_artifact"


@pytest.mark.parametrize("form", FUNCTIONS, ids=NAMES)
def test_text_signature(form):
    function = form.function
    assert function.__doc__ is None  # the docstring is the signature alone
    params = ["artifact_bytes"] + (["values", "row_count", "feature_count"] if form.dense else ["rows"])
    if form.binning:
        params += ["binning_kind"] + [p + "=None" for p in ("feature_mins", "feature_maxs", "max_data_bin",
                                                            "feature_cuts", "linear_rank_per_feature")]
    assert str(inspect.signature(function)) == "(" + ", ".join(params) + ")"
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
               for p in inspect.signature(function).parameters.values())


# ---- argument conversion ------------------------------------------------------

# (parameter, bad value, exception)
CONVERSION_CASES = [
    ("artifact_bytes", bytearray(b"QRLN"), TypeError),
    ("artifact_bytes", "QRLN", TypeError),
    ("rows", "abc", TypeError),
    ("rows", ["ab"], TypeError),
    ("rows", [[1.0, "x"]], TypeError),
    ("rows", 5, TypeError),
    ("values", "abc", TypeError),
    ("values", [1.0, None], TypeError),
    ("row_count", -1, OverflowError),
    ("feature_count", 2**64, OverflowError),
    ("row_count", 1.5, TypeError),
    ("binning_kind", 5, TypeError),
    ("feature_mins", "ab", TypeError),
    ("feature_maxs", [1.0, "b"], TypeError),
    ("max_data_bin", 65536, OverflowError),
    ("max_data_bin", -1, OverflowError),
    ("feature_cuts", ["ab"], TypeError),
    ("feature_cuts", [1.0], TypeError),
    ("linear_rank_per_feature", [None, "ab"], TypeError),
]


@pytest.mark.parametrize("form", FUNCTIONS, ids=NAMES)
def test_conversion_errors_name_the_parameter(form):
    good = form.arguments(b"not an artifact", [[1.0, 2.0]])
    checked = 0
    for param, bad, exception in CONVERSION_CASES:
        if param not in form.parameters():
            continue
        with pytest.raises(exception) as info:
            form.function(**dict(good, **{param: bad}))
        assert notes(info.value) == expected_notes(param), (param, bad)
        checked += 1
    assert checked == (7 if form.dense else 6) + (8 if form.binning else 0)
    # The first failing parameter in parameter order is the one reported.
    last = form.parameters()[-1]
    bad_last = {"rows": "abc", "feature_count": -1, "linear_rank_per_feature": "abc"}[last]
    with pytest.raises(TypeError) as info:
        form.function(**dict(good, artifact_bytes=bytearray(), **{last: bad_last}))
    assert notes(info.value) == expected_notes("artifact_bytes")


@pytest.mark.parametrize("form", FUNCTIONS, ids=NAMES)
def test_binding_errors(form):
    good = form.arguments(b"", [[1.0]])
    with pytest.raises(TypeError):
        form.function(b"")  # missing required arguments
    with pytest.raises(TypeError):
        form.function(**good, unknown=1)
    with pytest.raises(TypeError):
        form.function(b"", **good)  # artifact_bytes given twice
    # Positional calls bind like keyword calls; None equals omission.
    positional = [good[p] for p in form.parameters() if p in good]
    with pytest.raises(RuntimeError, match="artifact too small"):
        form.function(*positional)
    if form.binning:
        with pytest.raises(RuntimeError, match="artifact too small"):
            form.function(**good, max_data_bin=None, feature_cuts=None)


# ---- checks in order ----------------------------------------------------------

def small_model():
    """3 features; trees split on f0 and f2."""
    return art.single_output(3, [art.stump(0, 0, 0, 4, 1.0, -1.0, 3, 5), art.stump(0, 1, 2, 2, 0.5, 0.25, 1, 2),
                                 art.stump(1, 0, 2, 6, -2.0, 2.0, 4, 4)], base_score=0.5)


@pytest.mark.parametrize("form", DENSE, ids=[f.name for f in DENSE])
def test_dense_shape_is_checked_before_anything_else(form):
    kwargs = form.arguments(b"garbage", [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    kwargs["values"] = kwargs["values"][:-1]
    if form.binning:
        kwargs["binning_kind"] = "Linear"  # unknown, reported after the shape
    with pytest.raises(ValueError) as info:
        form.function(**kwargs)
    assert str(info.value) == "validation error: matrix values length 5 does not match row_count * feature_count 6"
    # A product beyond 64 bits is a length mismatch too, printed exactly.
    kwargs.update(values=[1.0] * 8, row_count=2**63, feature_count=4)
    with pytest.raises(ValueError) as info:
        form.function(**kwargs)
    assert str(info.value) == ("validation error: matrix values length 8 does not match row_count * feature_count "
                               "36893488147419103232")
    kwargs.update(row_count=0, feature_count=4, values=[])
    with pytest.raises(ValueError, match="^validation error: row_count must be greater than 0$"):
        form.function(**kwargs)


# (binning arguments, message); every other argument is None.
BINNING_CASES = [
    ({"binning_kind": "Linear"}, "unknown binning_kind 'Linear' (expected linear|quantile|prebinned|linear_rank)"),
    ({"binning_kind": " linear"}, "unknown binning_kind ' linear' (expected linear|quantile|prebinned|linear_rank)"),
    ({"binning_kind": ""}, "unknown binning_kind '' (expected linear|quantile|prebinned|linear_rank)"),
    ({"binning_kind": "linear"}, "binning_kind='linear' requires feature_mins"),
    ({"binning_kind": "linear", "feature_mins": [0.0], "max_data_bin": 3}, "binning_kind='linear' requires feature_maxs"),
    ({"binning_kind": "linear", "feature_mins": [], "feature_maxs": []}, "binning_kind='linear' requires max_data_bin"),
    ({"binning_kind": "quantile", "feature_mins": [0.0]}, "binning_kind='quantile' requires feature_cuts"),
    ({"binning_kind": "linear_rank"}, "binning_kind='linear_rank' requires linear_rank_per_feature"),
    ({"binning_kind": "linear_rank", "linear_rank_per_feature": [None]},
     "binning_kind='linear_rank' requires feature_mins"),
    ({"binning_kind": "linear_rank", "linear_rank_per_feature": [], "feature_mins": []},
     "binning_kind='linear_rank' requires feature_maxs"),
    ({"binning_kind": "linear_rank", "linear_rank_per_feature": [], "feature_mins": [], "feature_maxs": []},
     "binning_kind='linear_rank' requires max_data_bin"),
]


@pytest.mark.parametrize("form", BINNING, ids=[f.name for f in BINNING])
def test_binning_arguments_are_checked_before_the_artifact(form):
    for binning, message in BINNING_CASES:
        with pytest.raises(ValueError) as info:
            form(b"garbage", [[1.0, 2.0, 3.0]], binning)
        assert str(info.value) == message
        # ... and before the rows, even none.
        if not form.dense:
            with pytest.raises(ValueError) as info:
                form(b"garbage", [], binning)
            assert str(info.value) == message
    # "prebinned" ignores whatever else is given; "quantile" takes an empty list.
    everything = {"binning_kind": "prebinned", "feature_mins": [1.0], "feature_maxs": [], "max_data_bin": 0,
                  "feature_cuts": [[1.0]], "linear_rank_per_feature": [None]}
    form(small_model(), [[1.0, 2.0, 3.0]], everything)
    with pytest.raises(ValueError, match=r"^BinningContext::Quantile: feature_cuts length 0 must match feature_count 3$"):
        form(small_model(), [[1.0, 2.0, 3.0]], {"binning_kind": "quantile", "feature_cuts": []})


@pytest.mark.parametrize("form", FUNCTIONS, ids=NAMES)
def test_engine_checks_and_their_order(form):
    model = small_model()
    with pytest.raises(RuntimeError) as info:
        form(b"garbage", [[1.0, 2.0, 3.0]])
    assert str(info.value) == "serialization error: artifact too small to contain model header"
    calling = ("impute them before calling shap_explain_rows, shap_explain_interactions or shap_global_importance "
               "(or their _dense, _multi and _with_binning forms).")
    cases = [
        ([[1.0, 2.0, 3.0], [1.0, 2.0]], "row 1 feature count 2 does not match expected 3"),
        ([[1.0, math.inf, 3.0], [1.0]], "row 0 feature 1 contains NaN/Inf. SHAP values require finite feature values. "
                                        "If your data contains missing values, " + calling),
        ([[1.0, 2.0, math.nan]], "row 0 feature 2 contains NaN/Inf. SHAP values require finite feature values. "
                                 "If your data contains missing values, " + calling),
    ]
    if not form.dense:
        cases.append(([], "rows cannot be empty"))
        with pytest.raises(RuntimeError):
            form(b"garbage", [])  # the artifact is read before the rows are looked at
    for rows, message in cases:
        if form.dense and len({len(r) for r in rows}) > 1:
            continue
        with pytest.raises(ValueError) as info:
            form(model, rows)
        assert str(info.value) == message
    if form.binning:
        # The rows are checked before the context's lengths.
        short = {"binning_kind": "linear", "feature_mins": [0.0, 0.0, 0.0], "feature_maxs": [1.0, 1.0],
                 "max_data_bin": 10}
        with pytest.raises(ValueError, match="^row 0 feature count 2 does not match expected 3$"):
            form(model, [[1.0, 2.0]], short)
        with pytest.raises(ValueError) as info:
            form(model, [[1.0, 2.0, 3.0]], short)
        assert str(info.value) == ("BinningContext::Linear: feature_mins/feature_maxs length (3/2) must match "
                                   "feature_count 3")


def multiclass_model():
    return art.multiclass(3, [0.0, 0.5, 1.0], [
        [art.stump(0, 0, 0, 4, 1.0, -1.0, 3, 5), art.stump(1, 0, 2, 2, 0.5, -0.25, 4, 4)],
        [art.stump(0, 0, 1, 6, -2.0, 2.0, 2, 6)],
        [art.stump(0, 0, 2, 1, 0.75, 0.0, 1, 7), art.stump(0, 2, 0, 8, 3.0, -3.0, 3, 4)]])


@pytest.mark.parametrize("form", FUNCTIONS, ids=NAMES)
def test_multiclass_artifact(form):
    artifact = multiclass_model()
    rows = [[1.0, 7.0, 3.0], [9.0, 2.0, 0.0]]
    if form.explained == "importance":  # pools every class
        importances = form(artifact, rows)
        assert sorted(name for name, _ in importances) == ["f0", "f1", "f2"]
        assert [v for _, v in importances] == sorted((v for _, v in importances), reverse=True)
        return
    if not form.multi:
        with pytest.raises(RuntimeError) as info:
            form(artifact, rows)
        assert str(info.value) == SINGLE_OUTPUT_MESSAGE
        return
    assert form(art.multiclass(3, [], []), rows) == ([], [])  # no classes: no outputs
    expected, values = form(artifact, rows)
    assert len(expected) == len(values) == 3
    baselines, class_stumps = art.class_trees_of(artifact)
    for c in range(3):
        assert len(values[c]) == len(rows)
        for r, row in enumerate(rows):
            if form.explained == "rows":
                contributions = values[c][r]
            else:  # the interaction matrix's row sums are the SHAP values
                contributions = [sum(line) for line in values[c][r]]
            total = expected[c] + sum(contributions)
            assert total == pytest.approx(art.reference_raw(class_stumps[c], row, baselines[c]), abs=1e-5)


def joint_artifact(objective="joint_multi_output[2]"):
    """Two outputs: the root's sides are (1, 2) / (3, 4), its left child's (5, 9) / (7, 12)."""
    base = art.single_output(2, [art.stump(0, 0, 0, 3, 1.0, 3.0, 6, 4), art.stump(0, 1, 1, 5, 5.0, 7.0, 2, 4)],
                             base_score=0.25)
    return art.with_objective(art.with_multi_output(base, [([1, 2], [3, 4]), ([5, 9], [7, 12])]), objective)


@pytest.mark.parametrize("objective,base_scores", [
    ("joint_multi_output[2]", [0.25, 0.25]),
    ("joint_multi_output:ab|baselines=0.5,1.5", [0.5, 1.5]),
    ("joint_multi_output:x|baselines=-1e1", [-10.0, 0.25]),
    ("joint_multi_output:x|baselines=.5,2.,7", [0.5, 2.0]),
    ("joint_multi_output:x", [0.25, 0.25]),
    ("other|baselines=x", [0.25, 0.25]),
])
def test_joint_artifact_outputs_and_base_scores(objective, base_scores):
    artifact = joint_artifact(objective)
    rows = [[2.0, 6.0], [2.0, 1.0], [9.0, 1.0]]
    # Each output takes the last split node's side on the row's path.
    stored = {0: [7, 5, 3], 1: [12, 9, 4]}
    for form in (Form("shap_explain_rows_multi"), Form("shap_explain_interactions_dense_multi")):
        expected, values = form(artifact, rows)
        assert len(expected) == 2
        for k in range(2):
            for r in range(len(rows)):
                contributions = values[k][r] if form.explained == "rows" else [sum(x) for x in values[k][r]]
                total = expected[k] + sum(contributions)
                assert total == pytest.approx(base_scores[k] + stored[k][r], abs=1e-5)
    with pytest.raises(RuntimeError, match="^" + SINGLE_OUTPUT_MESSAGE.replace(".", r"\.") + "$"):
        _quorlane.shap_explain_rows(artifact, rows)


@pytest.mark.parametrize("objective,reason", [
    ("joint_multi_output:|baselines=0.5,", "cannot parse float from empty string"),
    ("joint_multi_output:|baselines=", "cannot parse float from empty string"),
    ("joint_multi_output:|baselines= 0.5", "invalid float literal"),
    ("joint_multi_output:|baselines=1,2|baselines=3", "invalid float literal"),
])
def test_joint_base_scores_that_do_not_parse(objective, reason):
    for artifact in (joint_artifact(objective), art.with_objective(small_model(), objective)):
        with pytest.raises(RuntimeError) as info:
            _quorlane.shap_explain_rows_multi(artifact, [[1.0, 2.0, 3.0]])
        assert str(info.value) == "Failed to parse |baselines= field in objective metadata string: " + reason


@pytest.mark.parametrize("form", [f for f in FUNCTIONS if f.explained == "importance"],
                         ids=[f.name for f in FUNCTIONS if f.explained == "importance"])
def test_importance_order_ties_and_unused_features(form):
    # f0 and f2 have mirror-image trees; the other two are never split on.
    artifact = art.single_output(4, [art.stump(0, 0, 0, 3, 1.0, -1.0, 2, 2), art.stump(1, 0, 2, 3, -1.0, 1.0, 2, 2)],
                                 names=["f2", "zz", "f10", "Z"])
    result = form(artifact, [[1.0, 0.0, 1.0, 0.0]])
    assert result == [("f10", 1.0), ("f2", 1.0), ("Z", 0.0), ("zz", 0.0)]
    assert all(type(item) is tuple for item in result)
    # Three classes over two rows: each sum is divided by 6.
    rows = [[1.0, 7.0, 3.0], [9.0, 2.0, 0.0]]
    expected, values = _quorlane.shap_explain_rows_multi(multiclass_model(), rows)
    means = np.abs(np.asarray(values, dtype=np.float32)).sum(axis=(0, 1), dtype=np.float32) / np.float32(6)
    result = dict(form(multiclass_model(), rows))
    for f in range(3):
        assert result[f"f{f}"] == pytest.approx(float(means[f]), rel=1e-6)
    # An artifact without classes: 0 / 0 for every feature, ordered by name.
    empty = art.with_names(art.multiclass(3, [], []), ["b", "c", "a"])
    result = form(empty, rows)
    assert [name for name, _ in result] == ["a", "b", "c"] and all(math.isnan(v) for _, v in result)


def outside_feature_model(distinct):
    """distinct - 1 split features 0.. plus one on feature 26 (outside a 26-wide model, both sides 0)."""
    stumps = [art.stump(f, 0, f, 3, 1.0, -1.0, 2, 2) for f in range(distinct - 1)]
    stumps.append(art.stump(distinct, 0, 26, 3, 0.0, 0.0, 2, 2))
    return art.single_output(26, stumps)


def test_exact_within_its_cost_budget_tree_shap_beyond():
    # The exact method refuses a split feature outside the model before it
    # reads a row; TreeSHAP gives it no share. Four features are cheap for the
    # exact method; 25 single-stump trees (2^25 subset values per row) are
    # over its budget and 26 beyond its limit.
    row = [[2.0] * 26]
    with pytest.raises(RuntimeError) as info:
        _quorlane.shap_explain_rows(outside_feature_model(4), row)
    assert str(info.value) == "stump feature_index 26 exceeds model feature_count 26"
    for distinct in (25, 26):
        expected, values = _quorlane.shap_explain_rows(outside_feature_model(distinct), row)
        assert expected + sum(values[0]) == pytest.approx(distinct - 1.0, abs=1e-5)


# ---- engine faults mended in the SHAP engine, reached from Python ------------------

def test_nan_leaf_fails_the_additivity_check():
    artifact = art.single_output(1, [art.stump(0, 0, 0, 4, math.nan, -1.0, 3, 1)])
    for function in (_quorlane.shap_explain_rows, _quorlane.shap_global_importance):
        with pytest.raises(RuntimeError, match=r"^row 0 additivity check failed: predicted=NaN, reconstructed=NaN"):
            function(artifact, [[1.0]])


def test_zero_cover_children_stay_finite_and_add_up():
    stumps = [art.stump(0, 0, 1, 5, 0.25, 1.0, 4, 6), art.stump(0, 1, 0, 4, 3.0, -1.0, 0, 4),
              art.stump(0, 3, 0, 2, 0.5, -0.5, 0, 0), art.stump(0, 7, 2, 3, 0.125, 0.375, 0, 0),
              art.stump(1, 0, 1, 3, -2.0, 2.0, 5, 5)]
    # 30 split features force TreeSHAP; the padding trees never split on the row's path.
    padding = [art.stump(2 + f, 0, 3 + f, 100, 0.0, 0.0, 1, 1) for f in range(27)]
    for extra in ([], padding):
        artifact = art.single_output(30, stumps + extra, base_score=0.5)
        rows = [[8, 1, 1] + [0] * 27, [8, 9, 5] + [0] * 27, [1, 4, 0] + [0] * 27]
        expected, values = _quorlane.shap_explain_rows(artifact, rows)
        _, pairs = _quorlane.shap_explain_interactions(artifact, rows)
        for r, row in enumerate(rows):
            assert all(math.isfinite(v) for v in values[r])
            assert all(math.isfinite(v) for line in pairs[r] for v in line)
            assert expected + sum(values[r]) == pytest.approx(art.reference_raw(stumps, row, 0.5), abs=1e-5)


def test_split_feature_outside_the_model_is_refused_under_a_context():
    artifact = art.single_output(2, [art.stump(0, 0, 0, 3, 1.0, -1.0, 2, 2), art.stump(1, 0, 5, 3, 0.0, 0.0, 2, 2)])
    for form in BINNING:
        for binning in ({"binning_kind": "prebinned"},
                        {"binning_kind": "linear", "feature_mins": [0, 0], "feature_maxs": [10, 10],
                         "max_data_bin": 254}):
            with pytest.raises(RuntimeError) as info:
                form(artifact, [[1.0, 2.0]], binning)
            assert str(info.value) == "stump feature_index 5 exceeds model feature_count 2", form


# ---- trained models ---------------------------------------------------------

ROWS, FEATURES = 3000, 6


def make_data(seed=0, rows=ROWS):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, FEATURES)).astype(np.float32)
    y = (2 * x[:, 0] + np.sin(2 * x[:, 1]) + x[:, 2] * x[:, 3] + 0.1 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def train(x, y, **extra):
    kwargs = dict(rounds=40, training_policy="manual", objective="squared_error")
    kwargs.update(extra)
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), x.shape[0], x.shape[1], y.tobytes(), 0.2, 4, 1.0, 1.0, 0.0, 3, True, **kwargs)


@pytest.fixture(scope="module")
def data():
    return make_data()


@pytest.fixture(scope="module")
def linear_model(data):
    return train(*data)


@pytest.fixture(scope="module")
def quantile_model(data):
    return train(*data, continuous_binning_strategy="quantile")


def linear_bins(x, meta):
    """Raw values to bins with the linear rule of training (f32)."""
    lo, hi = np.asarray(meta.feature_mins, np.float32), np.asarray(meta.feature_maxs, np.float32)
    u = np.float32(254) * ((x - lo) / (hi - lo))
    return np.clip(np.where(u >= 0, np.floor(u + np.float32(0.5)), np.ceil(u - np.float32(0.5))), 0, 254)


def assert_adds_up(expected, values, predictions):
    totals = np.float64(expected) + np.asarray(values, np.float64).sum(axis=1)
    np.testing.assert_allclose(totals, np.asarray(predictions, np.float64), rtol=1e-4, atol=1e-4)


def test_stored_bin_thresholds_without_a_context(data, linear_model):
    x, _ = data
    bins = linear_bins(x[:200], linear_model.continuous_binning_metadata)
    handle = _quorlane.NativePredictorHandle(linear_model.artifact_bytes)
    predictions = handle.predict_batch(bins.tolist())
    expected, values = _quorlane.shap_explain_rows(linear_model.artifact_bytes, bins.tolist())
    assert_adds_up(expected, values, predictions)
    dense = _quorlane.shap_explain_rows_dense(linear_model.artifact_bytes, bins.ravel().tolist(), 200, FEATURES)
    assert dense == (expected, values)
    # Every output form of a single-output artifact is the one output, wrapped.
    assert _quorlane.shap_explain_rows_multi(linear_model.artifact_bytes, bins.tolist()) == ([expected], [values])


@pytest.mark.parametrize("strategy", ["linear", "quantile"])
def test_raw_values_under_the_matching_context(data, linear_model, quantile_model, strategy):
    x, _ = data
    rows = x[:300]
    result = linear_model if strategy == "linear" else quantile_model
    meta = result.continuous_binning_metadata
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    if strategy == "linear":
        handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
        binning = {"binning_kind": "linear", "feature_mins": meta.feature_mins, "feature_maxs": meta.feature_maxs,
                   "max_data_bin": 254}
    else:
        handle.convert_thresholds_to_float_quantile(meta.feature_quantile_cuts)
        binning = {"binning_kind": "quantile", "feature_cuts": meta.feature_quantile_cuts}
    predictions = handle.predict_numpy_array(rows)
    expected, values = _quorlane.shap_explain_rows_with_binning(result.artifact_bytes, rows.tolist(), **binning)
    assert_adds_up(expected, values, predictions)
    assert all(exact_f32(v) for row in values for v in row) and exact_f32(expected)
    dense = _quorlane.shap_explain_rows_dense_with_binning(result.artifact_bytes, rows.ravel().tolist(), len(rows),
                                                           FEATURES, **binning)
    assert dense == (expected, values)
    # Interactions: same expected value, each matrix row adds up to the SHAP value.
    few = rows[:20].tolist()
    pair_expected, pairs = _quorlane.shap_explain_interactions_with_binning(result.artifact_bytes, few, **binning)
    assert pair_expected == pytest.approx(expected, abs=1e-5)
    pairs = np.asarray(pairs, np.float64)
    assert pairs.shape == (20, FEATURES, FEATURES)
    np.testing.assert_allclose(pairs.sum(axis=2), np.asarray(values[:20]), atol=1e-4)
    np.testing.assert_allclose(pairs, pairs.transpose(0, 2, 1), atol=1e-5)
    # Importance: the mean absolute value per feature, most important first.
    importances = _quorlane.shap_global_importance_with_binning(result.artifact_bytes, rows.tolist(), **binning)
    means = np.abs(np.asarray(values, np.float32)).mean(axis=0)
    assert [name for name, _ in importances][:2] == ["f0", "f1"]
    for name, value in importances:
        assert value == pytest.approx(float(means[int(name[1:])]), rel=1e-5)


def test_linear_rank_context_matches_the_rank_quantised_predictor(monkeypatch):
    monkeypatch.setenv("QUORLANE_EXPERIMENT_LINEAR_TAIL_RANK", "1")
    rng = np.random.default_rng(3)
    x = rng.normal(size=(2000, 4)).astype(np.float32)
    x[:, 1] = rng.standard_cauchy(2000).astype(np.float32)  # heavy tails: binned by rank
    y = (x[:, 0] + np.tanh(x[:, 1]) + 0.1 * rng.normal(size=2000)).astype(np.float32)
    result = train(x, y, rounds=20)
    meta = result.continuous_binning_metadata
    flags = meta.feature_linear_rank_flags
    assert flags == [False, True, False, False]
    per_feature = [values if flag else None for flag, values in zip(flags, meta.feature_sorted_values)]
    rows = x[:100]
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    predictions = handle.predict_dense_quantized_linear_rank(rows.ravel().tolist(), 100, 4, meta.feature_mins,
                                                             meta.feature_maxs, flags, meta.feature_sorted_values, 254)
    expected, values = _quorlane.shap_explain_rows_with_binning(
        result.artifact_bytes, rows.tolist(), "linear_rank", meta.feature_mins, meta.feature_maxs, 254, None,
        per_feature)
    assert_adds_up(expected, values, predictions)


def test_multiclass_model_gives_one_entry_per_class(data):
    x, y = data
    s = 2 * x[:, 0] + np.sin(2 * x[:, 1])
    labels = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(np.float32)
    result = train(x, labels, objective="multiclass_softmax", num_classes=3, rounds=15)
    meta = result.continuous_binning_metadata
    rows = x[:100]
    binning = {"binning_kind": "linear", "feature_mins": meta.feature_mins, "feature_maxs": meta.feature_maxs,
               "max_data_bin": 254}
    with pytest.raises(RuntimeError, match="^Expected a single-output model"):
        _quorlane.shap_explain_rows_with_binning(result.artifact_bytes, rows.tolist(), **binning)
    expected, values = _quorlane.shap_explain_rows_with_binning_multi(result.artifact_bytes, rows.tolist(), **binning)
    assert len(expected) == len(values) == 3
    raw = np.float64(expected)[:, None] + np.asarray(values, np.float64).sum(axis=2)  # classes x rows
    # Each class adds up to its raw score (an independent walk over the bins) ...
    baselines, class_stumps = art.class_trees_of(result.artifact_bytes)
    bins = linear_bins(rows, meta)
    for c in range(3):
        reference = [art.reference_raw(class_stumps[c], b, baselines[c]) for b in bins]
        np.testing.assert_allclose(raw[c], reference, rtol=1e-4, atol=1e-4)
    # ... whose soft-max is the predictor's probability.
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes, strict=False)
    probabilities = np.asarray(handle.predict_dense_multiclass(bins.ravel().tolist(), 100, FEATURES)).reshape(100, 3)
    softmax = np.exp(raw - raw.max(axis=0)) / np.exp(raw - raw.max(axis=0)).sum(axis=0)
    np.testing.assert_allclose(softmax.T, probabilities, atol=1e-5)
    # On the bins without a context: the same per-class totals.
    bin_expected, bin_values = _quorlane.shap_explain_rows_multi(result.artifact_bytes, bins.tolist())
    bin_raw = np.float64(bin_expected)[:, None] + np.asarray(bin_values, np.float64).sum(axis=2)
    np.testing.assert_allclose(bin_raw, raw, atol=1e-4)


def test_row_values_are_read_as_f32_and_results_are_f32():
    artifact = art.single_output(1, [art.stump(0, 0, 0, 0, 1.0, -1.0, 1, 1)])
    prebinned = {"binning_kind": "prebinned"}
    # 0.1 as f32 is below 0.5: left. Under quantile cut 0.1 (f32) it is not below: right.
    expected, values = _quorlane.shap_explain_rows_with_binning(artifact, [[0.1]], **prebinned)
    assert expected + values[0][0] == 1.0
    expected, values = _quorlane.shap_explain_rows_with_binning(artifact, [[0.1]], "quantile", feature_cuts=[[0.1]])
    assert expected + values[0][0] == -1.0
    assert exact_f32(expected) and exact_f32(values[0][0])
    # Zeros (an unused feature, pairs that never interact) are plain floats +0.0.
    artifact = art.single_output(2, [art.stump(0, 0, 0, 0, 1.0, -1.0, 1, 1)])
    _, values = _quorlane.shap_explain_rows(artifact, [[0.0, 5.0], [1.0, 5.0]])
    _, pairs = _quorlane.shap_explain_interactions(artifact, [[0.0, 5.0], [1.0, 5.0]])
    zeros = [values[0][1], values[1][1], pairs[0][0][1], pairs[1][1][0], pairs[1][1][1]]
    assert all(type(z) is float and z == 0.0 and math.copysign(1.0, z) == 1.0 for z in zeros)
    assert [v[0] for v in values] == [1.0, -1.0] and [p[0][0] for p in pairs] == [1.0, -1.0]


POOL_SCRIPT = textwrap.dedent("""
    import hashlib, sys
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import _quorlane
    from test_shap_functions import make_data, train
    x, y = make_data(seed=4, rows=2000)
    artifact = train(x, y, rounds=60).artifact_bytes
    digest = hashlib.sha256()
    digest.update(repr(_quorlane.shap_explain_rows_dense(artifact, x.ravel().tolist(), len(x), x.shape[1])).encode())
    digest.update(repr(_quorlane.shap_explain_interactions(artifact, x[:300].tolist())).encode())
    print(digest.hexdigest())
""")


def test_results_do_not_depend_on_the_pool_size():
    here = os.path.dirname(os.path.abspath(__file__))
    digests = set()
    for threads in ("1", "3", "8"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", POOL_SCRIPT, here], env=env, check=True, capture_output=True,
                             text=True, timeout=300)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_wide_model_goes_through_tree_shap():
    rng = np.random.default_rng(7)
    x = rng.normal(size=(1000, 32)).astype(np.float32)
    y = (x @ np.linspace(1.0, 0.2, 32) + 0.1 * rng.normal(size=1000)).astype(np.float32)
    result = train(x, y, rounds=25)
    _, _, stumps = art.trees_of(result.artifact_bytes)
    assert len({s["feature"] for s in stumps}) > 25
    meta = result.continuous_binning_metadata
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    rows = x[:200]
    expected, values = _quorlane.shap_explain_rows_dense_with_binning(
        result.artifact_bytes, rows.ravel().tolist(), 200, 32, "linear", meta.feature_mins, meta.feature_maxs, 254)
    assert_adds_up(expected, values, handle.predict_numpy_array(rows))


def test_dart_tree_weights_are_applied(data):
    x, y = data
    dart = dict(rounds=15, boosting_mode="dart", dart_drop_rate=0.5, dart_max_drop=3, dart_normalize_type="tree",
                dart_sample_type="uniform")
    single = train(x, y, **dart)
    assert art.DART_TREE_WEIGHTS in [kind for kind, _ in art.parse(single.artifact_bytes)[1]]
    bins = linear_bins(x[:50], single.continuous_binning_metadata)
    expected, values = _quorlane.shap_explain_rows(single.artifact_bytes, bins.tolist())
    assert_adds_up(expected, values, _quorlane.NativePredictorHandle(single.artifact_bytes).predict_batch(bins.tolist()))
    # Multiclass: the weights travel with the class trees too.
    s = 2 * x[:, 0] + np.sin(2 * x[:, 1])
    labels = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(np.float32)
    multi = train(x, labels, objective="multiclass_softmax", num_classes=3, **dart)
    bins = linear_bins(x[:50], multi.continuous_binning_metadata)
    expected, values = _quorlane.shap_explain_rows_multi(multi.artifact_bytes, bins.tolist())
    raw = np.float64(expected)[:, None] + np.asarray(values, np.float64).sum(axis=2)
    handle = _quorlane.NativePredictorHandle(multi.artifact_bytes, strict=False)
    probabilities = np.asarray(handle.predict_dense_multiclass(bins.ravel().tolist(), 50, FEATURES)).reshape(50, 3)
    softmax = np.exp(raw - raw.max(axis=0)) / np.exp(raw - raw.max(axis=0)).sum(axis=0)
    np.testing.assert_allclose(softmax.T, probabilities, atol=1e-5)
