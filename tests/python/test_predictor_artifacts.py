"""Hand-built model artifacts for the prediction tests, and loading them.

The builders write the artifact layout byte for byte: a 16-byte header
("QRLN", version 1, section count, metadata length), 20-byte section
descriptors (u32 kind, u64 offset, u64 length), the metadata JSON, then the
payloads. A reference walk in float32 gives the expected scores.
"""
import ctypes
import ctypes.util
import math
import struct

import numpy as np
import pytest

import _quorlane

TREES = 1
PREDICTOR_LAYOUT = 2
SHAP_AUX = 3
MULTICLASS_TREES = 6
NATIVE_CATEGORICAL_SPLITS = 7
LINEAR_LEAF_COEFFICIENTS = 9
DART_TREE_WEIGHTS = 12


def stump(tree, local, feature, threshold_bin, left, right, default_left=False, categorical=False, bitset=None):
    return {
        "node_id": (tree << 20) | local,
        "feature": feature,
        "bin": threshold_bin,
        "left": left,
        "right": right,
        "default_left": default_left,
        "categorical": categorical,
        "bitset": bitset,
    }


def stump_record(s):
    flags = (1 if s["default_left"] else 0) | (2 if s["categorical"] else 0)
    return struct.pack("<IIHHfffII", s["node_id"], s["feature"], s["bin"], flags, 0.0, s["left"], s["right"], 0, 0)


def trees_payload(feature_count, stumps, base_score=0.0):
    return struct.pack("<IIIf", 1, feature_count, len(stumps), base_score) + b"".join(map(stump_record, stumps))


def layout_payload(feature_count):
    return struct.pack("<III", 1, feature_count, 1)


def multiclass_payload(feature_count, baselines, class_stumps):
    out = struct.pack("<III", 1, len(baselines), feature_count)
    out += struct.pack(f"<{len(baselines)}f", *baselines)
    out += struct.pack(f"<{len(class_stumps)}I", *map(len, class_stumps))
    for stumps in class_stumps:
        out += b"".join(map(stump_record, stumps))
    return out


def categorical_splits_payload(stumps):
    entries = [(i, s["bitset"]) for i, s in enumerate(stumps) if s["categorical"] and s["bitset"] is not None]
    out = struct.pack("<II", 0, len(entries))
    for index, bitset in entries:
        out += struct.pack("<IH", index, len(bitset)) + bytes(bitset)
    return out


def metadata_json(feature_count, objective="squared_error", num_classes=None):
    names = ",".join(f'"f{i}"' for i in range(feature_count))
    text = f'{{"format_version":1,"feature_names":[{names}],"trained_device":"cpu","objective":"{objective}"'
    if num_classes is not None:
        text += f',"num_classes":{num_classes}'
    return (text + "}").encode()


def artifact(sections, feature_count, objective="squared_error", num_classes=None):
    meta = metadata_json(feature_count, objective, num_classes)
    offset = 16 + 20 * len(sections) + len(meta)
    header = struct.pack("<4sIII", b"QRLN", 1, len(sections), len(meta))
    descriptors = b""
    for kind, payload in sections:
        descriptors += struct.pack("<IQQ", kind, offset, len(payload))
        offset += len(payload)
    return header + descriptors + meta + b"".join(payload for _, payload in sections)


def single_output_artifact(feature_count, stumps, base_score=0.0, objective="squared_error", layout=True,
                           extra_sections=()):
    sections = [(TREES, trees_payload(feature_count, stumps, base_score))]
    if layout:
        sections.append((PREDICTOR_LAYOUT, layout_payload(feature_count)))
    if any(s["categorical"] and s["bitset"] is not None for s in stumps):
        sections.append((NATIVE_CATEGORICAL_SPLITS, categorical_splits_payload(stumps)))
    sections.extend(extra_sections)
    return artifact(sections, feature_count, objective)


def multiclass_artifact(feature_count, baselines, class_stumps):
    sections = [(MULTICLASS_TREES, multiclass_payload(feature_count, baselines, class_stumps)),
                (PREDICTOR_LAYOUT, layout_payload(feature_count))]
    # Bitsets address stumps by their class-major global number.
    every_stump = [s for stumps in class_stumps for s in stumps]
    if any(s["categorical"] and s["bitset"] is not None for s in every_stump):
        sections.append((NATIVE_CATEGORICAL_SPLITS, categorical_splits_payload(every_stump)))
    return artifact(sections, feature_count, "multiclass_softmax", num_classes=len(baselines))


# ---- reference walk -----------------------------------------------------------

def reference_raw(stumps, row, base_score=0.0, threshold=lambda s: float(s["bin"]), strict=False):
    """The row's raw score: trees in ascending index, each walked from local id 0."""
    f32 = np.float32
    trees = {}
    for s in stumps:
        trees.setdefault(s["node_id"] >> 20, {}).setdefault(s["node_id"] & 0xFFFFF, s)
    score = f32(base_score)
    for index in sorted(trees):
        slots, slot = trees[index], 0
        while slot in slots:
            s = slots[slot]
            v = f32(row[s["feature"]])
            if math.isnan(v):
                left = s["default_left"]
            elif s["categorical"]:
                if s["bitset"] is None:
                    left = s["default_left"]
                else:
                    c = int(min(max(float(v), 0.0), 65535.0))
                    left = c >> 3 < len(s["bitset"]) and bool(s["bitset"][c >> 3] >> (c & 7) & 1)
            else:
                t = f32(threshold(s))
                left = bool(v < t) if strict else bool(v <= t)
            score = f32(score + f32(s["left"] if left else s["right"]))
            slot = 2 * slot + (1 if left else 2)
    return score


_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def expf(x):
    """The C library's single-precision exp (NumPy's own float32 exp may differ by an ulp)."""
    return np.float32(_libm.expf(float(x)))


def transform(objective, raw):
    raw, one = np.float32(raw), np.float32(1)
    if objective == "binary_crossentropy":
        if raw >= 0:
            return one / (one + expf(-raw))
        return expf(raw) / (one + expf(raw))
    if objective in ("poisson", "tweedie", "gamma"):
        return raw if math.isnan(raw) else expf(min(max(raw, np.float32(-50)), np.float32(50)))
    return raw


def random_model(rng, feature_count=4, trees=6, depth=4, categorical=True):
    """Heap-shaped trees with a mix of numeric and categorical nodes."""
    stumps = []
    for t in range(trees):
        frontier = [0]
        while frontier:
            local = frontier.pop()
            is_cat = categorical and rng.random() < 0.25
            s = stump(2 * t + 1, local, int(rng.integers(feature_count)), 0 if is_cat else int(rng.integers(0, 20)),
                      float(np.float32(rng.uniform(-1, 1))), float(np.float32(rng.uniform(-1, 1))),
                      bool(rng.integers(2)), is_cat,
                      list(rng.integers(0, 256, size=int(rng.integers(1, 3))).tolist()) if is_cat else None)
            stumps.append(s)
            if int(math.log2(local + 1)) + 1 < depth:
                frontier.extend(c for c in (2 * local + 1, 2 * local + 2) if rng.random() < 0.8)
    order = rng.permutation(len(stumps))
    return [stumps[i] for i in order]


def random_rows(rng, n, feature_count):
    """Float32 rows with values on bin numbers, between them, below 0 and NaN."""
    values = rng.uniform(-2, 22, size=(n, feature_count)).astype(np.float32)
    on_bin = rng.random((n, feature_count)) < 0.3
    values[on_bin] = np.floor(values[on_bin])
    values[rng.random((n, feature_count)) < 0.1] = np.nan
    return values


# ---- loading through the handle -------------------------------------------------

def test_hand_built_artifact_scores_like_the_reference_walk():
    rng = np.random.default_rng(3)
    stumps = random_model(rng)
    handle = _quorlane.NativePredictorHandle(single_output_artifact(4, stumps, base_score=0.5))
    rows = random_rows(rng, 50, 4)
    expected = [float(reference_raw(stumps, row, 0.5)) for row in rows]
    got = handle.predict_numpy(rows)
    np.testing.assert_array_equal(np.array(got, dtype=np.float32), np.array(expected, dtype=np.float32))


LOAD_FAILURES = [
    ("truncated container", lambda good: good[:20], RuntimeError, "serialization error: "),
    ("bad magic", lambda good: b"XRLN" + good[4:], RuntimeError, "serialization error: model header magic mismatch"),
    ("split on a feature beyond the model",
     lambda good: single_output_artifact(2, [stump(0, 0, 7, 1, 1.0, 2.0)]), None, None),
    ("duplicate local id",
     lambda good: single_output_artifact(2, [stump(4, 3, 0, 1, 1.0, 2.0), stump(4, 3, 1, 1, 1.0, 2.0)]),
     RuntimeError, "tree 4 contains duplicate local node_id 3"),
    ("dart weights of another length",
     lambda good: single_output_artifact(2, [stump(0, 0, 0, 1, 1.0, 2.0)],
                                         extra_sections=[(DART_TREE_WEIGHTS, struct.pack("<IIff", 1, 2, 0.5, 0.5))]),
     RuntimeError, "DartTreeWeights length 2 != stump count 1"),
]


@pytest.mark.parametrize("name,make,error,text", LOAD_FAILURES, ids=[c[0] for c in LOAD_FAILURES])
def test_load_failures_raise_with_the_predictor_text(name, make, error, text):
    good = single_output_artifact(2, [stump(0, 0, 0, 1, 1.0, 2.0)])
    bytes_ = make(good)
    if error is None:
        # Loading does not look at feature indices; every batch refuses the model.
        handle = _quorlane.NativePredictorHandle(bytes_)
        with pytest.raises(RuntimeError) as caught:
            handle.predict_batch([[0.0, 0.0]])
        assert caught.value.args == ("split feature_index 7 exceeds feature length 2",)
        return
    with pytest.raises(error) as caught:
        _quorlane.NativePredictorHandle(bytes_, strict=False)
    assert caught.value.args[0].startswith(text)
    if not text.endswith(": "):
        assert caught.value.args == (text,)


def test_trees_only_artifact_loads_only_without_the_strict_check():
    stumps = [stump(0, 0, 0, 3, -1.0, 1.0)]
    legacy = single_output_artifact(1, stumps, layout=False)
    handle = _quorlane.NativePredictorHandle(legacy, strict=False)
    assert handle.predict_batch([[3.0], [4.0]]) == [-1.0, 1.0]
    with pytest.raises(RuntimeError) as caught:
        _quorlane.NativePredictorHandle(legacy)
    assert caught.value.args[0] == (
        "canonical predictor path requires strict dual-section artifact: contract violation: strict compatibility "
        "mode requires exactly one Trees and one PredictorLayout section (found Trees=1, PredictorLayout=0)")


def test_training_only_and_unknown_sections_do_not_change_scores():
    rng = np.random.default_rng(11)
    stumps = random_model(rng, categorical=False)
    plain = single_output_artifact(4, stumps)
    padded = single_output_artifact(4, stumps, extra_sections=[(SHAP_AUX, b"\x01\x02"), (77, b"\xff" * 9)])
    rows = random_rows(rng, 30, 4)
    assert (_quorlane.NativePredictorHandle(padded, strict=False).predict_numpy(rows)
            == _quorlane.NativePredictorHandle(plain).predict_numpy(rows))
