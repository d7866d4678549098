"""The four module functions that score one batch against artifact bytes."""
import numpy as np
import pytest

import _quorlane
from test_predictor_artifacts import (multiclass_artifact, random_model, random_rows, reference_raw,
                                      single_output_artifact, stump, transform)

FUNCTIONS = ["predictor_predict_batch", "predictor_predict_batch_dense", "predictor_predict_batch_canonical",
             "predictor_predict_batch_canonical_dense"]
STRICT_PREFIX = "canonical predictor path requires strict dual-section artifact: "


def call(name, artifact, rows):
    """Calls a function with the rows as a list of rows or as flat values."""
    function = getattr(_quorlane, name)
    if name.endswith("dense"):
        flat = [v for row in rows for v in row]
        return function(artifact, flat, len(rows), len(rows[0]) if rows else 0)
    return function(artifact, rows)


@pytest.fixture(scope="module")
def poisson_model():
    rng = np.random.default_rng(21)
    stumps = random_model(rng, feature_count=3, trees=20, depth=6)
    return stumps, single_output_artifact(3, stumps, base_score=0.125, objective="poisson")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_scores_match_the_reference_with_bin_thresholds(poisson_model, name):
    stumps, artifact = poisson_model
    rows = random_rows(np.random.default_rng(6), 700, 3)
    expected = np.array([transform("poisson", reference_raw(stumps, r, 0.125)) for r in rows], dtype=np.float32)
    first = call(name, artifact, rows.tolist())
    assert isinstance(first, list) and all(type(v) is float for v in first)
    np.testing.assert_array_equal(np.array(first, dtype=np.float32), expected)
    # Nothing is kept between calls.
    assert call(name, artifact, rows.tolist()) == first


def test_a_value_equal_to_the_bin_threshold_goes_left():
    artifact = single_output_artifact(1, [stump(0, 0, 0, 4, -1.0, 1.0)])
    for name in FUNCTIONS:
        assert call(name, artifact, [[4.0], [4.5]]) == [-1.0, 1.0], name


@pytest.mark.parametrize("name,text", [
    ("predictor_predict_batch", "use predict_multiclass for multi-class models (a NativePredictorHandle method; "
                                "multiclass artifacts load with strict=False)"),
    ("predictor_predict_batch_dense", "use predict_dense_multiclass or predict_numpy_multiclass for multi-class "
                                      "models (NativePredictorHandle methods; multiclass artifacts load with "
                                      "strict=False)"),
    ("predictor_predict_batch_canonical", None),
    ("predictor_predict_batch_canonical_dense", None),
])
def test_multiclass_artifacts_are_refused(name, text):
    artifact = multiclass_artifact(2, [0.0, 0.0], [[stump(0, 0, 0, 1, 1.0, 2.0)], []])
    with pytest.raises(RuntimeError) as caught:
        call(name, artifact, [[0.0, 0.0]])
    if text is None:
        assert caught.value.args[0].startswith(STRICT_PREFIX)
        assert caught.value.args[0].endswith(
            "found Trees=0, PredictorLayout=1); multiclass artifacts load with NativePredictorHandle(artifact_bytes, "
            "strict=False)")
    else:
        assert caught.value.args == (text,)


def test_only_the_canonical_forms_refuse_trees_only_artifacts():
    legacy = single_output_artifact(1, [stump(0, 0, 0, 4, -1.0, 1.0)], layout=False)
    assert _quorlane.predictor_predict_batch(legacy, [[4.0]]) == [-1.0]
    assert _quorlane.predictor_predict_batch_dense(legacy, [5.0], 1, 1) == [1.0]
    for name in FUNCTIONS[2:]:
        with pytest.raises(RuntimeError) as caught:
            call(name, legacy, [[4.0]])
        assert caught.value.args[0].startswith(STRICT_PREFIX + "contract violation: strict compatibility mode")


@pytest.mark.parametrize("name", ["predictor_predict_batch", "predictor_predict_batch_canonical"])
def test_empty_rows_are_checked_after_loading(name):
    good = single_output_artifact(1, [stump(0, 0, 0, 4, -1.0, 1.0)])
    function = getattr(_quorlane, name)
    with pytest.raises(ValueError) as caught:
        function(good, [])
    assert caught.value.args == ("rows cannot be empty",)
    # A corrupt artifact reports first.
    with pytest.raises(RuntimeError) as caught:
        function(good[:10], [])
    assert "serialization error: " in caught.value.args[0]


@pytest.mark.parametrize("name", FUNCTIONS[:2] + FUNCTIONS[2:])
def test_argument_conversion_precedes_loading(name):
    function = getattr(_quorlane, name)
    with pytest.raises(TypeError) as caught:
        if name.endswith("dense"):
            function(b"not an artifact", "1.0", 1, 1)
        else:
            function(b"not an artifact", "rows")
    assert caught.value.args == ("Can't extract `str` to `Vec`",)
    with pytest.raises(TypeError):
        function(bytearray(b"QRLN"), [[0.0]]) if not name.endswith("dense") else function(bytearray(), [0.0], 1, 1)


def test_dense_checks_keep_the_predictor_messages():
    artifact = single_output_artifact(4, [stump(0, 0, 1, 3, -1.0, 1.0)])
    cases = [
        (([], 0, 5), "feature_count 5 does not match model feature_count 4"),
        (([1.0] * 7, 2, 4), "values length 7 does not match row_count * feature_count 8"),
        (([], 0, 4), "row_count must be greater than 0"),
    ]
    for name in ("predictor_predict_batch_dense", "predictor_predict_batch_canonical_dense"):
        for args, text in cases:
            with pytest.raises(ValueError) as caught:
                getattr(_quorlane, name)(artifact, *args)
            assert caught.value.args == (text,)


def test_registration_signatures_and_keywords():
    names = list(_quorlane.__all__)
    assert names[:2] == ["NativeRuntimeInfo", "NativePredictorHandle"]
    start = names.index("native_runtime_info")
    assert names[start + 1:start + 5] == FUNCTIONS
    for name in FUNCTIONS:
        function = getattr(_quorlane, name)
        params = "(artifact_bytes, values, row_count, feature_count)" if name.endswith("dense") else \
            "(artifact_bytes, rows)"
        assert function.__text_signature__ == params
        assert function.__doc__ is None
    artifact = single_output_artifact(1, [stump(0, 0, 0, 4, -1.0, 1.0)])
    assert _quorlane.predictor_predict_batch_dense(feature_count=1, row_count=1, values=[9.0],
                                                   artifact_bytes=artifact) == [1.0]
