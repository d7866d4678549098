"""JointPredictorHandle: hand-built joint artifacts, the written walk, the
constructor's and predict_dense's checks, and the two attributes."""
import inspect
import struct

import numpy as np
import pytest

import _quorlane
from notes import expected_notes, notes
from test_predictor_artifacts import (NATIVE_CATEGORICAL_SPLITS, PREDICTOR_LAYOUT, TREES, artifact,
                                      categorical_splits_payload, layout_payload, single_output_artifact, stump,
                                      trees_payload)

Handle = _quorlane.JointPredictorHandle
NAN = float("nan")
DART_TREE_WEIGHTS = 12
MULTI_OUTPUT_LEAF_VALUES = 13


def joint_stump(tree, local, feature, threshold_bin, left, right, default_left=False, categorical=False,
                bitset=None, weight=1.0):
    s = stump(tree, local, feature, threshold_bin, left[0], right[0], default_left, categorical, bitset)
    s.update(values=(list(left), list(right)), weight=weight)
    return s


def joint_artifact(feature_count, stumps):
    """Trees, layout, bitsets, DART weights when a weight is not 1, and the
    per-output values of every stump that has them."""
    outputs = next(len(s["values"][0]) for s in stumps if "values" in s)
    sections = [(TREES, trees_payload(feature_count, stumps)), (PREDICTOR_LAYOUT, layout_payload(feature_count))]
    if any(s["categorical"] and s["bitset"] is not None for s in stumps):
        sections.append((NATIVE_CATEGORICAL_SPLITS, categorical_splits_payload(stumps)))
    weights = [s.get("weight", 1.0) for s in stumps]
    if any(w != 1.0 for w in weights):
        sections.append((DART_TREE_WEIGHTS, struct.pack(f"<II{len(weights)}f", 1, len(weights), *weights)))
    values = struct.pack("<III", 1, outputs, len(stumps))
    for s in stumps:
        flat = s["values"][0] + s["values"][1] if "values" in s else []
        values += struct.pack(f"<I{len(flat)}f", len(flat), *flat)
    sections.append((MULTI_OUTPUT_LEAF_VALUES, values))
    return artifact(sections, feature_count, f"joint_multi_output[{outputs}]")


def one_split(categorical=False, default_left=False):
    """Feature 0 at bin 3 (or categories 0 and 63): left gives 1, right 2."""
    bitset = [0x01, 0, 0, 0, 0, 0, 0, 0x80] if categorical else None
    return Handle(joint_artifact(1, [joint_stump(0, 0, 0, 0 if categorical else 3, [1.0], [2.0], default_left,
                                                 categorical, bitset)]), [0.0], 1)


# ---- the walk ---------------------------------------------------------------------

SIDES = [
    # name, categorical, default_left, value, expected
    ("3.9 truncates to 3, at the threshold", False, False, 3.9, 1.0),
    ("4.0 is above the threshold", False, False, 4.0, 2.0),
    ("-0.5 truncates to 0", False, False, -0.5, 1.0),
    ("every negative value goes left", False, False, -1e30, 1.0),
    ("the missing bin 255 is compared as a number", False, True, 255.0, 2.0),
    ("NaN takes the default side", False, True, NAN, 1.0),
    ("category 63 uses bit 63", True, False, 63.0, 1.0),
    ("category 64 takes the default side", True, False, 64.0, 2.0),
    ("category -1 takes the default side", True, True, -1.0, 1.0),
    ("-0.5 truncates to category 0", True, False, -0.5, 1.0),
]


@pytest.mark.parametrize("name,categorical,default_left,value,expected", SIDES, ids=[c[0] for c in SIDES])
def test_a_split_sends_each_value_to_its_written_side(name, categorical, default_left, value, expected):
    assert one_split(categorical, default_left).predict_dense([value]) == [expected]


def test_trees_add_the_last_splits_vector_times_their_weight():
    # Tree 0 ends on its second split's right side (1, 2), not a sum along the
    # path; tree 1, weight 0.5, on (10, 20); over baselines (0.5, 0.5).
    stumps = [joint_stump(0, 0, 0, 5, [100.0, 100.0], [-7.0, -7.0]),
              joint_stump(0, 1, 1, 5, [50.0, 50.0], [1.0, 2.0]),
              joint_stump(1, 0, 0, 9, [10.0, 20.0], [0.0, 0.0], weight=0.5)]
    handle = Handle(joint_artifact(2, stumps), [0.5, 0.5], 2)
    assert handle.predict_dense([1.0, 8.0]) == [6.5, 12.5]
    # Two rows at once, row-major; the second ends on the root's right side.
    assert handle.predict_dense([1.0, 8.0, 7.0, 0.0]) == [6.5, 12.5, -1.5, 3.5]


def test_a_row_shorter_than_the_model_takes_default_sides():
    # The split reads feature 2; with feature_count 1 every row lacks it.
    stumps = [joint_stump(0, 0, 2, 3, [1.0], [2.0], default_left=True)]
    handle = Handle(joint_artifact(3, stumps), [0.0], 1)
    assert handle.predict_dense([100.0, 100.0]) == [1.0, 1.0]


def test_tree_indices_with_gaps_and_a_later_duplicate_local_id():
    stumps = [joint_stump(3, 0, 0, 5, [1.0], [2.0]), joint_stump(3, 0, 0, 5, [3.0], [4.0]),
              joint_stump(6, 1, 0, 5, [100.0], [100.0])]  # no root: adds nothing
    assert Handle(joint_artifact(1, stumps), [0.25], 1).predict_dense([0.0, 9.0]) == [3.25, 4.25]


# ---- construction -----------------------------------------------------------------

def good_artifact():
    return joint_artifact(2, [joint_stump(0, 0, 1, 4, [1.0, 2.0], [3.0, 4.0])])


CONSTRUCTOR_FAILURES = [
    ("single-output artifact", lambda: single_output_artifact(2, [stump(0, 0, 0, 1, 1.0, 2.0)]), [0.0],
     "artifact does not carry MultiOutputLeafValues"),
    ("single-output artifact without splits", lambda: single_output_artifact(2, []), [0.0],
     "artifact does not carry MultiOutputLeafValues"),
    ("joint objective over splits without values",
     lambda: single_output_artifact(2, [stump(0, 0, 0, 1, 1.0, 2.0)], objective="joint_multi_output[1]"), [0.0],
     "artifact does not carry MultiOutputLeafValues"),
    ("one baseline too many", good_artifact, [0.0, 0.0, 0.0], "baselines length 3 != n_outputs 2"),
    ("no baselines", good_artifact, [], "baselines length 0 != n_outputs 2"),
    ("truncated container", lambda: good_artifact()[:12], [0.0, 0.0],
     'Core(Serialization("artifact too small to contain model header"))'),
    ("bad magic", lambda: b"XRLN" + good_artifact()[4:], [0.0, 0.0],
     'Core(Serialization("model header magic mismatch"))'),
    ("no Trees section", lambda: artifact([(PREDICTOR_LAYOUT, layout_payload(2))], 2), [0.0, 0.0],
     'ContractViolation("legacy-compatible mode only supports strict dual-section artifacts or legacy Trees-only '
     'artifacts (found Trees=0, PredictorLayout=1)")'),
]


@pytest.mark.parametrize("name,make,baselines,message", CONSTRUCTOR_FAILURES, ids=[c[0] for c in CONSTRUCTOR_FAILURES])
def test_constructor_refusals_are_value_errors_with_the_predictor_text(name, make, baselines, message):
    with pytest.raises(ValueError) as caught:
        Handle(make(), baselines, 2)
    assert caught.value.args == (message,)


def test_a_joint_model_without_rounds_predicts_its_baselines():
    # n_estimators 0, or constant features (the first round finds no split):
    # the artifact has no MultiOutputLeafValues section. The handle used to
    # refuse what the training function returned as success.
    x = np.tile(np.float32([1.0, 2.0]), (30, 1))
    targets = [[float(r % 3) for r in range(30)], [2.0 * (r % 5) + 1.0 for r in range(30)]]
    for x_values, n_estimators in ((np.arange(60, dtype=np.float32), 0), (x.ravel(), 5)):
        artifact, baselines, feature_count, rounds = _quorlane.train_joint_multi_label_ranker(
            x_values.tolist(), 30, 2, targets, 2, ["squared_error", "poisson"], None, n_estimators, 0.1, 1, 3, 1, 1.0,
            255)
        assert rounds == 0
        handle = Handle(artifact, baselines, feature_count)
        assert (handle.n_outputs, handle.baselines) == (2, baselines)
        assert handle.predict_dense([0.0, 1.0, 5.0, 9.0, NAN, 3.0]) == baselines * 3
        with pytest.raises(ValueError) as caught:
            Handle(artifact, baselines[:1], feature_count)
        assert caught.value.args == ("baselines length 1 != n_outputs 2",)
        # The single-output handle used to load it and score 0.0 for every
        # row; SHAP explained one output instead of two.
        with pytest.raises(RuntimeError, match=r"joint multi-output model without splits .*JointPredictorHandle"):
            _quorlane.NativePredictorHandle(artifact)
        expected, values = _quorlane.shap_explain_rows_dense_multi(artifact, [0.0, 1.0], 1, 2)
        assert (expected, values) == ([0.0, 0.0], [[[0.0, 0.0]], [[0.0, 0.0]]])


CONVERSION_FAILURES = [
    ({"artifact_bytes": "abc"}, TypeError, "artifact_bytes"),
    ({"artifact_bytes": bytearray(b"abc")}, TypeError, "artifact_bytes"),
    ({"baselines": "12"}, TypeError, "baselines"),
    ({"baselines": [1.0, "x"]}, TypeError, "baselines"),
    ({"feature_count": -1}, OverflowError, "feature_count"),
    ({"feature_count": 2.0}, TypeError, "feature_count"),
]


@pytest.mark.parametrize("change,error,param", CONVERSION_FAILURES)
def test_conversion_failures_name_their_argument(change, error, param):
    # An unloadable artifact as well: conversion comes first.
    arguments = dict(artifact_bytes=b"junk", baselines=[0.0, 0.0], feature_count=2)
    arguments.update(change)
    with pytest.raises(error) as caught:
        Handle(**arguments)
    assert notes(caught.value) == expected_notes(param)


def test_signatures_and_documentation():
    assert Handle.__text_signature__ == "(artifact_bytes, baselines, feature_count)"
    assert list(inspect.signature(Handle).parameters) == ["artifact_bytes", "baselines", "feature_count"]
    assert Handle.__doc__ == (
        'K-output prediction handle for MultiLabelGBMRanker(training_mode="joint"). In this module it scores the '
        "models that `train_joint_multi_label_ranker` returns, from their artifact bytes, baselines and feature count.")
    assert Handle.predict_dense.__text_signature__ == "($self, values)"
    with pytest.raises(TypeError):
        Handle(good_artifact(), [0.0, 0.0])


# ---- predict_dense and the attributes -----------------------------------------------

def test_predict_dense_checks_feature_count_then_divisibility():
    zero = Handle(good_artifact(), [0.0, 0.0], 0)  # accepted at construction
    with pytest.raises(ValueError) as caught:
        zero.predict_dense([1.0, 2.0])
    assert caught.value.args == ("feature_count must be > 0",)
    three = Handle(good_artifact(), [0.0, 0.0], 3)
    with pytest.raises(ValueError) as caught:
        three.predict_dense([0.0] * 7)
    assert caught.value.args == ("values length 7 not divisible by feature_count 3",)
    assert three.predict_dense([]) == []
    with pytest.raises(TypeError) as caught:
        three.predict_dense("abc")
    assert notes(caught.value) == expected_notes("values")


def test_attributes_are_read_only_copies():
    handle = Handle(good_artifact(), [0.5, -0.25], 2)
    assert handle.n_outputs == 2
    baselines = handle.baselines
    assert baselines == [0.5, -0.25]
    baselines.append(9.0)
    baselines[0] = 7.0
    assert handle.baselines == [0.5, -0.25]
    assert handle.baselines is not handle.baselines
    for name in ("n_outputs", "baselines"):
        with pytest.raises(AttributeError):
            setattr(handle, name, 1)
    # Baselines are stored as float32.
    assert Handle(good_artifact(), [0.1, 1e40], 2).baselines == [float(np.float32(0.1)), float("inf")]


def test_random_joint_models_score_like_the_written_walk():
    rng = np.random.default_rng(4)
    stumps = []
    for t in range(5):
        frontier = [0]
        while frontier:
            local = frontier.pop()
            categorical = rng.random() < 0.3
            left = [float(np.float32(v)) for v in rng.uniform(-1, 1, 3)]
            right = [float(np.float32(v)) for v in rng.uniform(-1, 1, 3)]
            stumps.append(joint_stump(2 * t, local, int(rng.integers(3)), 0 if categorical else int(rng.integers(20)),
                                      left, right, bool(rng.integers(2)), categorical,
                                      rng.integers(0, 256, size=int(rng.integers(1, 10))).tolist() if categorical
                                      else None, weight=float(np.float32(0.5 + t / 10))))
            if local < 7:
                frontier.extend(c for c in (2 * local + 1, 2 * local + 2) if rng.random() < 0.8)
    baselines = [0.25, -0.5, 1.0]
    handle = Handle(joint_artifact(3, stumps), baselines, 3)
    rows = rng.uniform(-3, 70, size=(400, 3)).astype(np.float32)
    on_bin = rng.random(rows.shape) < 0.5
    rows[on_bin] = np.trunc(rows[on_bin])
    rows[rng.random(rows.shape) < 0.1] = np.nan
    got = np.array(handle.predict_dense(rows.ravel().tolist()), dtype=np.float32).reshape(-1, 3)
    np.testing.assert_array_equal(got, np.array([reference_walk(stumps, baselines, row) for row in rows]))


def reference_walk(stumps, baselines, row):
    """The written walk in float32: trees in ascending index, a later split
    replacing an earlier one with the same local id, the last split's vector
    times the weight of the tree's first split."""
    f32 = np.float32
    trees = {}
    for s in stumps:
        tree = trees.setdefault(s["node_id"] >> 20, {"weight": f32(s["weight"]), "slots": {}})
        tree["slots"][s["node_id"] & 0xFFFFF] = s
    out = [f32(b) for b in baselines]
    for index in sorted(trees):
        slots, weight, m, chosen = trees[index]["slots"], trees[index]["weight"], 0, None
        while m in slots:
            s = slots[m]
            v = f32(row[s["feature"]]) if s["feature"] < len(row) else f32("nan")
            if np.isnan(v):
                left = s["default_left"]
            elif s["categorical"]:
                c = int(np.trunc(v))
                word = int.from_bytes(bytes((s["bitset"] or [])[:8]), "little")
                left = bool(word >> c & 1) if 0 <= c <= 63 else s["default_left"]
            else:
                left = int(np.trunc(v)) <= s["bin"]
            chosen = s["values"][0 if left else 1]
            m = 2 * m + (1 if left else 2)
        if chosen is not None:
            out = [f32(o + f32(f32(c) * weight)) for o, c in zip(out, chosen)]
    return out
