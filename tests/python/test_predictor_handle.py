"""NativePredictorHandle: loading, the sixteen methods, their checks and docstrings."""
import inspect
import math
import struct

import numpy as np
import pytest

import _quorlane
from test_predictor_artifacts import (expf, multiclass_artifact, random_model, random_rows, reference_raw,
                                      single_output_artifact, stump, transform)

Handle = _quorlane.NativePredictorHandle
NAN = float("nan")


def reference_softmax(class_stumps, baselines, row):
    scores = np.array([reference_raw(stumps, row, b) for stumps, b in zip(class_stumps, baselines)], dtype=np.float32)
    finite = scores[~np.isnan(scores)]
    largest = np.float32(finite.max()) if finite.size else np.float32(-np.inf)
    p = [expf(np.float32(s - largest)) for s in scores]
    total = np.float32(0)
    for value in p:
        total = np.float32(total + value)
    return [np.float32(v / total) for v in p] if total > 0 else p


@pytest.fixture(scope="module")
def binary_model():
    rng = np.random.default_rng(5)
    stumps = random_model(rng, feature_count=3, trees=8, depth=5)
    return stumps, Handle(single_output_artifact(3, stumps, base_score=-0.25, objective="binary_crossentropy"))


@pytest.fixture(scope="module")
def three_classes():
    rng = np.random.default_rng(8)
    class_stumps = [random_model(rng, feature_count=2, trees=3, depth=3) for _ in range(3)]
    baselines = [0.5, -0.25, 0.0]
    return class_stumps, baselines, multiclass_artifact(2, baselines, class_stumps)


def readout_artifact(top, features=1):
    """Trees at thresholds 0..top on each feature: the score is the row's bin
    on feature 0, plus 1000 times its bin on feature 1 (NaN counts as top + 1)."""
    stumps = []
    for f in range(features):
        for t in range(top + 1):
            stumps.append(stump(f * (top + 1) + t, 0, f, t, 0.0, float(1000 ** f)))
    return single_output_artifact(features, stumps)


# ---- loading ------------------------------------------------------------------

def test_multiclass_artifact_needs_strict_false(three_classes):
    _, baselines, artifact = three_classes
    with pytest.raises(RuntimeError) as caught:
        Handle(artifact)
    assert caught.value.args[0].startswith("canonical predictor path requires strict dual-section artifact: ")
    handle = Handle(artifact, strict=False)
    assert handle.is_multiclass() is True
    assert handle.num_classes() == len(baselines)
    assert Handle(artifact_bytes=artifact, strict=np.bool_(False)).num_classes() == 3


def test_default_handle_says_how_multiclass_artifacts_load(three_classes):
    artifact = three_classes[2]
    hint = "; multiclass artifacts load with NativePredictorHandle(artifact_bytes, strict=False)"
    refusal = ("canonical predictor path requires strict dual-section artifact: contract violation: strict "
               "compatibility mode requires exactly one Trees and one PredictorLayout section (found Trees=0, "
               "PredictorLayout=1)")
    for load in (lambda: Handle(artifact), lambda: _quorlane.predictor_predict_batch_canonical(artifact, [[0.0, 0.0]]),
                 lambda: _quorlane.predictor_predict_batch_canonical_dense(artifact, [0.0, 0.0], 1, 2)):
        with pytest.raises(RuntimeError) as caught:
            load()
        assert caught.value.args == (refusal + hint,)
    # Other strict refusals get no such hint.
    legacy = single_output_artifact(1, [stump(0, 0, 0, 3, -1.0, 1.0)], layout=False)
    with pytest.raises(RuntimeError) as caught:
        Handle(legacy)
    assert "multiclass" not in caught.value.args[0]


def joint_model():
    """A joint model of two outputs the trainer wrote, and rows to score."""
    rng = np.random.default_rng(9)
    x = rng.integers(0, 64, size=(300, 4)).astype(np.float32)
    targets = [(0.1 * x[:, 0]).tolist(), (0.05 * x[:, 1] - 1).tolist()]
    artifact, baselines, feature_count, _ = _quorlane.train_joint_multi_label_ranker(
        x.ravel().tolist(), 300, 4, targets, 2, ["squared_error", "squared_error"], None, 10, 0.2, 3, 4, 5, 1.0, 255)
    return artifact, baselines, feature_count, x[:5]


def test_joint_artifacts_are_refused_and_pointed_to_their_handle():
    # They used to load and add output 0's absolute node values along the
    # path as if they were differences: scores the model never meant.
    artifact, baselines, feature_count, rows = joint_model()
    text = ("model artifact carries a MultiOutputLeafValues section (a joint multi-output model); load it with "
            "JointPredictorHandle(artifact_bytes, baselines, feature_count)")
    calls = [lambda: Handle(artifact), lambda: Handle(artifact, strict=True), lambda: Handle(artifact, strict=False),
             lambda: _quorlane.predictor_predict_batch(artifact, rows.tolist()),
             lambda: _quorlane.predictor_predict_batch_dense(artifact, rows.ravel().tolist(), 5, 4),
             lambda: _quorlane.predictor_predict_batch_canonical(artifact, rows.tolist()),
             lambda: _quorlane.predictor_predict_batch_canonical_dense(artifact, rows.ravel().tolist(), 5, 4)]
    for call in calls:
        with pytest.raises(RuntimeError) as caught:
            call()
        assert caught.value.args == (text,)
    joint = _quorlane.JointPredictorHandle(artifact, baselines, feature_count)
    assert len(joint.predict_dense(rows.ravel().tolist())) == 10


def test_single_output_queries(binary_model):
    _, handle = binary_model
    assert handle.num_classes() is None
    assert handle.is_multiclass() is False


@pytest.mark.parametrize("args,error,note", [
    ((bytearray(b"QRLN"),), TypeError, "artifact_bytes"),
    (("text",), TypeError, "artifact_bytes"),
    ((b"", 1), TypeError, "strict"),
])
def test_constructor_argument_kinds(args, error, note):
    with pytest.raises(error) as caught:
        Handle(*args)
    assert any(note in n for n in getattr(caught.value, "__notes__", [note]))


# ---- single-output scoring ----------------------------------------------------------

def test_every_single_output_method_scores_like_the_reference(binary_model):
    stumps, handle = binary_model
    rows = random_rows(np.random.default_rng(1), 600, 3)
    expected = np.array([transform("binary_crossentropy", reference_raw(stumps, r, -0.25)) for r in rows],
                        dtype=np.float32)
    flat = rows.ravel().tolist()
    results = {
        "predict_batch": handle.predict_batch(rows.tolist()),
        "predict_dense": handle.predict_dense(flat, 600, 3),
        "predict_numpy": handle.predict_numpy(rows),
        "predict_dense_float_bytes": handle.predict_dense_float_bytes(rows.astype("<f4").tobytes(), 600, 3),
    }
    for name, got in results.items():
        assert isinstance(got, list) and all(type(v) is float for v in got), name
        np.testing.assert_array_equal(np.array(got, dtype=np.float32), expected, err_msg=name)
    array = handle.predict_numpy_array(rows)
    assert isinstance(array, np.ndarray) and array.dtype == np.float32 and array.shape == (600,)
    np.testing.assert_array_equal(array, expected)


def test_array_checks(binary_model):
    _, handle = binary_model
    fortran = np.asfortranarray(np.zeros((4, 3), dtype=np.float32))
    strided = np.zeros((8, 3), dtype=np.float32)[::2]
    column = np.zeros((4, 6), dtype=np.float32)[:, :3]
    for array in (fortran, strided, column):
        for method in (handle.predict_numpy, handle.predict_numpy_array):
            with pytest.raises(ValueError) as caught:
                method(array)
            assert caught.value.args == ("numpy array must be C-contiguous",)
    with pytest.raises(TypeError) as caught:
        handle.predict_numpy(np.zeros((2, 3), dtype=np.float64))
    assert any("'array'" in n for n in getattr(caught.value, "__notes__", ["'array'"]))
    with pytest.raises(ValueError) as caught:
        handle.predict_numpy(np.zeros((0, 3), dtype=np.float32))
    assert caught.value.args == ("row_count must be greater than 0",)
    with pytest.raises(ValueError) as caught:
        handle.predict_numpy(np.zeros((2, 4), dtype=np.float32))
    assert caught.value.args == ("feature_count 4 does not match model feature_count 3",)
    # One row or one column is contiguous whatever its stride.
    one_row = np.zeros((3, 3), dtype=np.float32)[1:2]
    assert len(handle.predict_numpy(one_row)) == 1


def test_a_column_slice_hears_about_its_width_before_its_layout(binary_model, three_classes):
    # A slice of a wider matrix used to be told only "numpy array must be
    # C-contiguous", though a contiguous copy would fail all the same.
    _, handle = binary_model
    wide = np.zeros((4, 5), dtype=np.float32)
    for method in (handle.predict_numpy, handle.predict_numpy_array):
        with pytest.raises(ValueError) as caught:
            method(wide[:, :4])
        assert caught.value.args == ("feature_count 4 does not match model feature_count 3",)
        with pytest.raises(ValueError) as caught:
            method(wide[:, 1:4])  # the right width: the layout is the fault
        assert caught.value.args == ("numpy array must be C-contiguous",)
    multiclass = Handle(three_classes[2], strict=False)
    with pytest.raises(ValueError) as caught:
        multiclass.predict_numpy_multiclass(wide[:, :3])
    assert caught.value.args == ("feature_count 3 does not match model feature_count 2",)


@pytest.mark.parametrize("dtype,length,hint", [
    (np.float64, 240, "this is twice the expected length, as float64 values would be"),
    (np.float16, 60, "this is half the expected length, as float16 or int16 values would be"),
    (np.bool_, 30, "this is a quarter of the expected length, as uint8, int8 or bool values would be"),
])
def test_bytes_of_another_width_are_told_the_values_must_be_float32(binary_model, dtype, length, hint):
    _, handle = binary_model
    rows = np.ones((10, 3))
    with pytest.raises(ValueError) as caught:
        handle.predict_dense_float_bytes(rows.astype(dtype).tobytes(), 10, 3)
    assert caught.value.args == (f"bytes length {length} does not match expected 120 (row_count=10 * feature_count=3 "
                                 f"* 4); the values must be float32 (4 bytes each): {hint}",)
    assert len(handle.predict_dense_float_bytes(rows.astype(np.float32).tobytes(), 10, 3)) == 10


@pytest.mark.parametrize("call,error,text", [
    (lambda h: h.predict_batch([]), ValueError, "rows cannot be empty"),
    (lambda h: h.predict_batch([[1.0, 2.0, 3.0], [1.0]]), ValueError,
     "feature length 1 does not match model feature_count 3"),
    (lambda h: h.predict_dense([1.0] * 5, 2, 3), ValueError,
     "values length 5 does not match row_count * feature_count 6"),
    (lambda h: h.predict_dense_float_bytes(b"\x00" * 119, 10, 3), ValueError,
     "bytes length 119 does not match expected 120 (row_count=10 * feature_count=3 * 4)"),
    (lambda h: h.predict_multiclass([[1.0, 2.0, 3.0]]), RuntimeError,
     "predict_multiclass called on single-output model"),
    (lambda h: h.predict_dense_multiclass([1.0, 2.0, 3.0], 1, 3), RuntimeError,
     "predict_dense_multiclass or predict_numpy_multiclass called on single-output model"),
    (lambda h: h.predict_numpy_multiclass(np.zeros((1, 3), dtype=np.float32)), RuntimeError,
     "predict_dense_multiclass or predict_numpy_multiclass called on single-output model"),
])
def test_predictor_errors_keep_their_messages(binary_model, call, error, text):
    _, handle = binary_model
    with pytest.raises(error) as caught:
        call(handle)
    assert type(caught.value) is error and caught.value.args == (text,)


# ---- quantized prediction -------------------------------------------------------------

@pytest.fixture(scope="module")
def readout_254():
    return Handle(readout_artifact(254))


@pytest.mark.parametrize("max_data_bin,expected", [
    (None, [127.0, 254.0, 254.0, 255.0, 0.0, 254.0, 0.0]),
    (510, [255.0, 510.0, 510.0, 511.0, 0.0, 510.0, 0.0]),
    (1022, [511.0, 1022.0, 1022.0, 1023.0, 0.0, 1022.0, 0.0]),
])
def test_linear_quantizer_tops(max_data_bin, expected):
    top = 254 if max_data_bin is None else max_data_bin
    handle = Handle(readout_artifact(top))
    values = [5.0, 10.0, 11.0, NAN, -1.0, math.inf, -math.inf]
    got = handle.predict_dense_quantized_linear(values, len(values), 1, [0.0], [10.0], max_data_bin)
    assert got == expected  # NaN reaches every tree's right side: top + 1
    if max_data_bin is None:
        raw = struct.pack(f"<{len(values)}f", *values)
        assert handle.predict_dense_quantized_linear_bytes(raw, len(values), 1, [0.0], [10.0]) == expected


def test_linear_quantizer_narrow_ranges(readout_254):
    # min == max == 3: 0 up to 3, top above; a range of at most 1e-6 gives 0 between the bounds.
    assert readout_254.predict_dense_quantized_linear([2.0, 3.0, 3.5], 3, 1, [3.0], [3.0]) == [0.0, 0.0, 254.0]
    assert readout_254.predict_dense_quantized_linear([1.0000002, 1.0000004], 2, 1, [1.0], [1.0000005]) == [0.0, 0.0]


def test_rank_quantizer_flags_and_short_lists():
    handle = Handle(readout_artifact(254, features=2))
    sorted_values = [[1.0, 2.0, 3.0, 4.0, 5.0], [9.0]]
    values = [3.0, 9.0, 5.0, 10.0, 0.5, NAN]
    got = handle.predict_dense_quantized_linear_rank(values, 3, 2, [0.0, 0.0], [10.0, 10.0], [True, True],
                                                     sorted_values)
    # feature 0 by rank (3 -> 127, 5 -> 254, 0.5 -> 0); feature 1 has fewer than 2 sorted values: 0, NaN -> 255
    assert got == [127.0, 254.0, 0.0 + 1000 * 255.0]
    # An unflagged feature uses the linear rule and ignores its list.
    got = handle.predict_dense_quantized_linear_rank(values, 3, 2, [0.0, 0.0], [10.0, 10.0], [False, True],
                                                     sorted_values, max_data_bin=None)
    assert got == [76.0, 127.0, 13.0 + 1000 * 255.0]


def test_quantizer_chunking_gives_the_same_bins_as_single_rows(readout_254):
    rng = np.random.default_rng(2)
    values = rng.uniform(-1, 11, size=100_000).astype(np.float32)
    values[::97] = np.nan
    whole = readout_254.predict_dense_quantized_linear(values.tolist(), 100_000, 1, [0.0], [10.0])
    singles = [readout_254.predict_dense_quantized_linear([float(v)], 1, 1, [0.0], [10.0])[0] for v in values[:300]]
    assert whole[:300] == singles
    assert readout_254.predict_dense_quantized_linear_bytes(values.astype("<f4").tobytes(), 100_000, 1, [0.0],
                                                            [10.0]) == whole


@pytest.mark.parametrize("call,text", [
    (lambda h: h.predict_dense_quantized_linear_bytes(b"\x00" * 10, 1, 2, [0.0], [1.0]),
     "values_bytes length must be a multiple of 4 (f32)"),
    (lambda h: h.predict_dense_quantized_linear_bytes(b"\x00" * 8, 2, 1, [0.0, 1.0], [1.0]),
     "feature_mins/feature_maxs length must match feature_count"),
    (lambda h: h.predict_dense_quantized_linear([1.0], 1, 1, [0.0], []),
     "feature_mins/feature_maxs length must match feature_count"),
    (lambda h: h.predict_dense_quantized_linear_rank([1.0], 1, 1, [], [1.0], [True], [[1.0]]),
     "feature_mins/feature_maxs length must match feature_count"),
    (lambda h: h.predict_dense_quantized_linear_rank([1.0], 1, 1, [0.0], [1.0], [], [[1.0]]),
     "rank_flags/feature_sorted_values length must match feature_count"),
    (lambda h: h.predict_dense_quantized_linear_rank([1.0], 1, 1, [0.0], [1.0], [True], []),
     "rank_flags/feature_sorted_values length must match feature_count"),
    (lambda h: h.predict_dense_quantized_linear([1.0, 2.0], 3, 1, [0.0], [1.0]),
     "values length 2 is shorter than row_count * feature_count"),
    (lambda h: h.predict_dense_quantized_linear_bytes(b"\x00" * 8, 3, 1, [0.0], [1.0]),
     "values_bytes length 8 is shorter than row_count * feature_count * 4 = 12"),
    (lambda h: h.predict_dense_quantized_linear_rank([1.0], 2**62, 1, [0.0], [1.0], [True], [[1.0]]),
     "values length 1 is shorter than row_count * feature_count"),
    (lambda h: h.predict_dense_quantized_linear([], 5, 0, [], []), "feature_count must be greater than 0"),
    (lambda h: h.predict_dense_quantized_linear_bytes(b"", 5, 0, [], []), "feature_count must be greater than 0"),
    (lambda h: h.predict_dense_quantized_linear([1.0], 0, 1, [0.0], [1.0]), "row_count must be greater than 0"),
])
def test_quantized_method_checks(readout_254, call, text):
    with pytest.raises(ValueError) as caught:
        call(readout_254)
    assert caught.value.args == (text,)


def test_quantized_list_methods_ignore_values_beyond_the_rows(readout_254):
    assert readout_254.predict_dense_quantized_linear([5.0, 99.0, 99.0], 1, 1, [0.0], [10.0]) == [127.0]
    assert readout_254.predict_dense_quantized_linear_rank([5.0, 99.0], 1, 1, [0.0], [10.0], [False], [[]]) == [127.0]


QUANTIZED_BYTES = "values_bytes length must be a multiple of 4 (f32)"
FLOAT32 = "; the values must be float32 (4 bytes each): this is "
TWICE = FLOAT32 + "twice the expected length, as float64 values would be"
HALF = FLOAT32 + "half the expected length, as float16 or int16 values would be"
QUARTER = FLOAT32 + "a quarter of the expected length, as uint8, int8 or bool values would be"


# Three or four rows of one feature (12 or 16 bytes as float32). Bytes of any
# other length are refused: scored, float64 bytes would read as twice the
# values, the first rows' halves. A half or a quarter may be no multiple of 4.
@pytest.mark.parametrize("values,rows,text", [
    (np.arange(3, dtype=np.float64), 3, "values_bytes length 24 is longer than row_count * feature_count * 4 = 12"
     + TWICE),
    (np.arange(3, dtype=np.float16), 3, QUANTIZED_BYTES + HALF),
    (np.arange(4, dtype=np.int16), 4, "values_bytes length 8 is shorter than row_count * feature_count * 4 = 16"
     + HALF),
    (np.arange(3, dtype=np.uint8), 3, QUANTIZED_BYTES + QUARTER),
    (np.arange(4) % 2 == 1, 4, "values_bytes length 4 is shorter than row_count * feature_count * 4 = 16"
     + QUARTER),
    (np.arange(4, dtype=np.float32), 3, "values_bytes length 16 is longer than row_count * feature_count * 4 = 12"),
    (np.arange(2, dtype=np.float32), 3, "values_bytes length 8 is shorter than row_count * feature_count * 4 = 12"),
    (np.arange(5, dtype=np.float64), 3, "values_bytes length 40 is longer than row_count * feature_count * 4 = 12"),
], ids=["float64", "float16 odd", "int16", "uint8", "bool", "one value more", "one value less", "other"])
def test_quantized_bytes_take_exactly_the_rows(readout_254, values, rows, text):
    with pytest.raises(ValueError) as caught:
        readout_254.predict_dense_quantized_linear_bytes(values.tobytes(), rows, 1, [0.0], [10.0])
    assert caught.value.args == (text,)
    # The same rows as float32 bytes are scored as the list form scores them.
    as_float32 = np.resize(values.astype(np.float32), rows)
    assert readout_254.predict_dense_quantized_linear_bytes(as_float32.tobytes(), rows, 1, [0.0], [10.0]) == \
        readout_254.predict_dense_quantized_linear(as_float32.tolist(), rows, 1, [0.0], [10.0])


# ---- threshold conversion -------------------------------------------------------------

def conversion_handle():
    # Feature 0 at bin 1, feature 1 at bin 3.
    return Handle(single_output_artifact(2, [stump(0, 0, 0, 1, -1.0, 1.0), stump(1, 0, 1, 3, -10.0, 10.0)]))


def test_refused_conversion_leaves_bin_thresholds():
    handle = conversion_handle()
    before = handle.predict_batch([[1.0, 3.0], [2.0, 4.0]])
    assert before == [-11.0, 11.0]
    with pytest.raises(ValueError) as caught:
        handle.convert_thresholds_to_float([0.0], [10.0], 254)
    assert caught.value.args == ("feature_mins/maxs length (1/1) must match feature_count 2",)
    with pytest.raises(ValueError) as caught:
        handle.convert_thresholds_to_float_quantile([[1.0]])
    assert caught.value.args == ("feature_cuts length 1 must match feature_count 2",)
    assert handle.predict_batch([[1.0, 3.0], [2.0, 4.0]]) == before


def test_conversions_switch_to_feature_values():
    linear = conversion_handle()
    assert linear.convert_thresholds_to_float([2.0, 0.0], [6.0, 8.0], 4) is None
    # feature 0: 2 + 4 * (1.5 / 4) = 3.5, strict; feature 1: 8 * (3.5 / 4) = 7.0
    assert linear.predict_batch([[3.4, 6.9], [3.5, 7.0]]) == [-11.0, 11.0]

    quantile = conversion_handle()
    quantile.convert_thresholds_to_float_quantile([[0.5, 1.0, 2.5], [0.0, 1.0]])
    # feature 0: cut 1 = 1.0; feature 1: bin 3 beyond the cuts -> largest f32
    assert quantile.predict_batch([[0.9, 1e38], [1.0, 3.4e38]]) == [-11.0, -9.0]

    prebinned = conversion_handle()
    prebinned.convert_thresholds_to_float_prebinned()
    assert prebinned.predict_batch([[1.0, 3.0], [2.0, 4.0]]) == [-11.0, 11.0]
    prebinned.convert_thresholds_to_float_prebinned()  # bins 1 and 3 now at 2.0 and 4.0
    assert prebinned.predict_batch([[1.9, 3.9], [2.0, 4.0]]) == [-11.0, 11.0]


@pytest.mark.parametrize("value", [3.0, -1000.0, 2.0, 0.25])
def test_a_constant_column_with_missing_values_scores_alike_quantized_converted_and_explained(value):
    # Present on 70% of the rows, always `value`: training splits present
    # (bin 0) from missing, and the metadata's minimum equals its maximum.
    rows = 1_000
    missing = np.random.default_rng(4).random(rows) < 0.3
    x = np.where(missing, np.nan, value).astype(np.float32)
    y = np.where(missing, 5.0, -5.0).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), rows, 1, y.tobytes(), 1.0, 1, 1.0, 1.0, 0.0, 7, True, rounds=1, training_policy="manual")
    artifact, metadata = result.artifact_bytes, result.continuous_binning_metadata
    assert metadata.feature_mins == metadata.feature_maxs == [value]
    bounds = (metadata.feature_mins, metadata.feature_maxs)

    quantized = Handle(artifact).predict_dense_quantized_linear([value, NAN], 2, 1, *bounds, 254)
    assert quantized == [pytest.approx(-5.0, abs=1e-3), pytest.approx(5.0, abs=1e-3)]
    converted = Handle(artifact)
    converted.convert_thresholds_to_float(*bounds, 254)
    assert converted.predict_dense([value, NAN], 2, 1) == quantized
    expected_value, phi = _quorlane.shap_explain_rows_dense_with_binning(
        artifact, [value], 1, 1, binning_kind="linear", feature_mins=bounds[0], feature_maxs=bounds[1],
        max_data_bin=254)
    assert expected_value + phi[0][0] == pytest.approx(quantized[0], abs=1e-4)


def test_linear_conversion_with_the_metadata_of_a_pre_binned_model():
    # Integer-valued features train as bins as given: the metadata has no
    # bounds, and the call used to fail with the conversion text alone.
    rng = np.random.default_rng(3)
    x = rng.integers(0, 10, size=(200, 2)).astype(np.float32)
    y = (x[:, 0] - 0.5 * x[:, 1]).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary(x.ravel().tolist(), 200, 2, y.tolist(), 0.3, 3,
                                                                    1.0, 1.0, 0.0, 1, True, rounds=5)
    metadata = result.continuous_binning_metadata
    assert metadata.uses_continuous_binning is False and metadata.feature_mins is None
    handle = Handle(result.artifact_bytes)
    with pytest.raises(TypeError) as caught:
        handle.convert_thresholds_to_float(metadata.feature_mins, metadata.feature_maxs, 254)
    assert caught.value.args == (
        "'None' is not an instance of 'Sequence'; the binning metadata of a model trained on pre-binned "
        "(integer-valued) input has no feature_mins/feature_maxs: its thresholds are bin numbers, and "
        "convert_thresholds_to_float_prebinned() applies (after quantile binning, "
        "convert_thresholds_to_float_quantile(feature_cuts))",)
    assert caught.value.__notes__ == ["while processing 'feature_mins'"]
    with pytest.raises(TypeError) as caught:
        handle.convert_thresholds_to_float([0.0, 0.0], None, 254)
    assert caught.value.__notes__ == ["while processing 'feature_maxs'"]
    # Other refusals keep their text alone; the conversion that applies works.
    with pytest.raises(TypeError) as caught:
        handle.convert_thresholds_to_float("ab", [1.0, 1.0], 254)
    assert caught.value.args == ("Can't extract `str` to `Vec`",)
    expected = handle.predict_numpy(x)
    handle.convert_thresholds_to_float_prebinned()
    assert handle.predict_numpy(x) == expected


def test_conversion_takes_an_exclusive_borrow():
    handle = conversion_handle()

    class Reentrant:
        def __init__(self, action):
            self.action = action

        def __len__(self):
            return 2

        def __getitem__(self, index):
            if index >= 2:
                raise IndexError
            self.action()
            return 0.0

    with pytest.raises(RuntimeError) as caught:
        handle.convert_thresholds_to_float(Reentrant(lambda: handle.predict_batch([[0.0, 0.0]])), [1.0, 1.0], 254)
    assert caught.value.args == ("Already mutably borrowed",)
    with pytest.raises(RuntimeError) as caught:
        handle.predict_dense(Reentrant(handle.convert_thresholds_to_float_prebinned), 1, 2)
    assert caught.value.args == ("Already borrowed",)
    # Both refusals left the handle usable and unconverted.
    assert handle.predict_batch([[1.0, 3.0]]) == [-11.0]


# ---- multi-class ------------------------------------------------------------------------

def test_multiclass_methods_return_flat_row_major_lists(three_classes):
    class_stumps, baselines, artifact = three_classes
    handle = Handle(artifact, strict=False)
    rows = random_rows(np.random.default_rng(4), 2, 2)
    expected = np.array([p for row in rows for p in reference_softmax(class_stumps, baselines, row)],
                        dtype=np.float32)
    for got in (handle.predict_multiclass(rows.tolist()), handle.predict_dense_multiclass(rows.ravel().tolist(), 2, 2),
                handle.predict_numpy_multiclass(rows)):
        assert len(got) == 6
        np.testing.assert_array_equal(np.array(got, dtype=np.float32), expected)
    assert handle.predict_multiclass(rows.tolist()) == handle.predict_numpy_multiclass(rows)


USE_DENSE_MULTICLASS = ("use predict_dense_multiclass or predict_numpy_multiclass for multi-class models "
                        "(NativePredictorHandle methods; multiclass artifacts load with strict=False)")


# The refusals name methods the handle has (they named predict_batch_multiclass
# and predict_batch_dense_multiclass, which it has not).
@pytest.mark.parametrize("call,text", [
    (lambda h: h.predict_batch([[0.0, 0.0]]),
     "use predict_multiclass for multi-class models (a NativePredictorHandle method; multiclass artifacts load with "
     "strict=False)"),
    (lambda h: h.predict_dense([0.0, 0.0], 1, 2), USE_DENSE_MULTICLASS),
    (lambda h: h.predict_numpy(np.zeros((1, 2), dtype=np.float32)), USE_DENSE_MULTICLASS),
    (lambda h: h.predict_dense_float_bytes(b"\x00" * 8, 1, 2), USE_DENSE_MULTICLASS),
])
def test_single_output_methods_refuse_multiclass_models(three_classes, call, text):
    handle = Handle(three_classes[2], strict=False)
    with pytest.raises(RuntimeError) as caught:
        call(handle)
    assert caught.value.args == (text,)


# ---- signatures and documentation ---------------------------------------------------------

DOCS = {
    "predict_batch": ("(rows)", ""),
    "predict_dense": ("(values, row_count, feature_count)", ""),
    "predict_numpy": ("(array)", "Predict from a numpy array (zero-copy). Requires float thresholds converted."),
    "predict_numpy_array": ("(array)", "Predict from a numpy array and return a numpy array, avoiding Python list "
                                       "materialization."),
    "predict_dense_quantized_linear_bytes": (
        "(values_bytes, row_count, feature_count, feature_mins, feature_maxs)",
        "Quantize raw f32 bytes to bins using linear scaling, then predict.\n"
        "Single-pass: fuses bytes\u2192f32 conversion with quantization (one allocation)."),
    "predict_dense_quantized_linear": (
        "(values, row_count, feature_count, feature_mins, feature_maxs, max_data_bin=None)",
        "Quantize raw float values to bins using linear scaling, then predict.\n"
        "Avoids the Python-side quantization loop (1.95B iterations for 2.5M\u00d7780)."),
    "convert_thresholds_to_float": (
        "(feature_mins, feature_maxs, max_data_bin)",
        "Convert bin-index thresholds to float thresholds using per-feature min/max.\n"
        "After calling this, predict_dense works directly on raw floats \u2014 no quantization needed.\n"
        "`max_data_bin` is the maximum data bin index (e.g. 254 for 256 bins, 510 for 512 bins)."),
    "convert_thresholds_to_float_quantile": (
        "(feature_cuts)", "Convert bin-index thresholds to float thresholds using per-feature quantile cuts."),
    "convert_thresholds_to_float_prebinned": (
        "()", "Convert bin-index thresholds to float thresholds for pre-binned integer data."),
    "predict_dense_quantized_linear_rank": (
        "(values, row_count, feature_count, feature_mins, feature_maxs, rank_flags, feature_sorted_values, "
        "max_data_bin=None)",
        "Quantize raw float values using selective rank (linear + rank fallback), then predict."),
    "is_multiclass": ("()", ""),
    "num_classes": ("()", ""),
    "predict_multiclass": ("(rows)", "Multi-class prediction returning flat Vec of length n_rows * K."),
    "predict_dense_multiclass": ("(values, row_count, feature_count)", "Multi-class prediction from dense flat array."),
    "predict_numpy_multiclass": ("(array)", "Multi-class prediction from a numpy array (zero-copy)."),
}


def without_self(method):
    """The signature as the text signature lists it after $self."""
    parameters = list(inspect.signature(method).parameters.values())[1:]
    return str(inspect.Signature(parameters))


def test_methods_in_order_with_signatures_and_docs():
    listed = [name for name in vars(Handle) if not name.startswith("__")]
    assert listed[:16] == [
        "predict_batch", "predict_dense", "predict_numpy", "predict_numpy_array", "predict_dense_float_bytes",
        "predict_dense_quantized_linear_bytes", "predict_dense_quantized_linear", "convert_thresholds_to_float",
        "convert_thresholds_to_float_quantile", "convert_thresholds_to_float_prebinned",
        "predict_dense_quantized_linear_rank", "is_multiclass", "num_classes", "predict_multiclass",
        "predict_dense_multiclass", "predict_numpy_multiclass"]
    assert Handle.__text_signature__ == "(artifact_bytes, strict=True)"
    for name, (params, text) in DOCS.items():
        method = getattr(Handle, name)
        assert (method.__doc__ or "") == text, name
        assert without_self(method) == params, name
    float_bytes = Handle.predict_dense_float_bytes
    assert without_self(float_bytes) == "(values_bytes, row_count, feature_count)"
    assert len(float_bytes.__doc__.splitlines()) == 2


def test_argument_conversion_failures_name_the_parameter(binary_model):
    _, handle = binary_model
    cases = [
        (lambda: handle.predict_batch("abc"), TypeError, "rows"),
        (lambda: handle.predict_dense_float_bytes(bytearray(12), 1, 3), TypeError, "values_bytes"),
        (lambda: handle.predict_dense([0.0] * 3, -1, 3), OverflowError, "row_count"),
        (lambda: handle.predict_dense_quantized_linear([0.0], 1, 1, [0.0], [1.0], 70000), OverflowError,
         "max_data_bin"),
        (lambda: handle.predict_batch(), TypeError, None),
        (lambda: handle.is_multiclass(1), TypeError, None),
    ]
    for call, error, name in cases:
        with pytest.raises(error) as caught:
            call()
        if name is not None and hasattr(caught.value, "__notes__"):
            assert caught.value.__notes__ == [f"while processing '{name}'"]
