"""Model artifacts for the SHAP tests: hand-built ones, edits of trained ones,
and a plain float32 reference walk.

The container is read and written byte for byte: a 16-byte header ("QRLN",
version 1, section count, metadata length), 20-byte section descriptors
(u32 kind, u64 offset, u64 length), the metadata JSON, then the payloads.
Stump records are 32 bytes: node id, feature, bin, flags, gain, left value,
right value, left count, right count.
"""
import math
import re
import struct

import numpy as np

TREES = 1
PREDICTOR_LAYOUT = 2
MULTICLASS_TREES = 6
DART_TREE_WEIGHTS = 12
MULTI_OUTPUT_LEAF_VALUES = 13

RECORD = struct.Struct("<IIHHfffII")


def stump(tree, local, feature, threshold_bin, left, right, left_count=1, right_count=1, default_left=False):
    return {"node_id": (tree << 20) | local, "feature": feature, "bin": threshold_bin, "flags": int(default_left),
            "gain": 0.0, "left": left, "right": right, "left_count": left_count, "right_count": right_count}


def pack_stump(s):
    return RECORD.pack(s["node_id"], s["feature"], s["bin"], s["flags"], s["gain"], s["left"], s["right"],
                       s["left_count"], s["right_count"])


def unpack_stumps(data, count, start=0):
    keys = ("node_id", "feature", "bin", "flags", "gain", "left", "right", "left_count", "right_count")
    return [dict(zip(keys, RECORD.unpack_from(data, start + RECORD.size * i))) for i in range(count)]


def parse(artifact):
    """(metadata text, [(kind, payload)]) of an artifact."""
    magic, version, count, meta_len = struct.unpack_from("<4sIII", artifact, 0)
    assert magic == b"QRLN" and version == 1
    sections = []
    for i in range(count):
        kind, offset, length = struct.unpack_from("<IQQ", artifact, 16 + 20 * i)
        sections.append((kind, artifact[offset:offset + length]))
    start = 16 + 20 * count
    return artifact[start:start + meta_len].decode(), sections


def write(metadata, sections):
    meta = metadata.encode()
    offset = 16 + 20 * len(sections) + len(meta)
    out = struct.pack("<4sIII", b"QRLN", 1, len(sections), len(meta))
    for kind, payload in sections:
        out += struct.pack("<IQQ", kind, offset, len(payload))
        offset += len(payload)
    return out + meta + b"".join(payload for _, payload in sections)


def metadata(names, objective="squared_error", num_classes=None):
    text = '{"format_version":1,"feature_names":[%s],"trained_device":"cpu","objective":"%s"' % (
        ",".join('"%s"' % n for n in names), objective)
    return text + (',"num_classes":%d}' % num_classes if num_classes is not None else "}")


def single_output(feature_count, stumps, base_score=0.0, names=None, objective="squared_error"):
    names = names or [f"f{i}" for i in range(feature_count)]
    trees = struct.pack("<IIIf", 1, feature_count, len(stumps), base_score) + b"".join(map(pack_stump, stumps))
    layout = struct.pack("<III", 1, feature_count, 1)
    return write(metadata(names, objective), [(TREES, trees), (PREDICTOR_LAYOUT, layout)])


def multiclass(feature_count, baselines, class_stumps):
    payload = struct.pack("<III", 1, len(baselines), feature_count) + struct.pack(f"<{len(baselines)}f", *baselines)
    payload += struct.pack(f"<{len(class_stumps)}I", *map(len, class_stumps))
    payload += b"".join(pack_stump(s) for stumps in class_stumps for s in stumps)
    layout = struct.pack("<III", 1, feature_count, 1)
    names = [f"f{i}" for i in range(feature_count)]
    return write(metadata(names, "multiclass_softmax", len(baselines)), [(MULTICLASS_TREES, payload),
                                                                         (PREDICTOR_LAYOUT, layout)])


def with_objective(artifact, objective):
    text, sections = parse(artifact)
    text = re.sub(r'"objective":"[^"]*"', '"objective":"%s"' % objective, text)
    return write(text, sections)


def with_names(artifact, names):
    text, sections = parse(artifact)
    text = re.sub(r'"feature_names":\[[^\]]*\]', '"feature_names":[%s]' % ",".join('"%s"' % n for n in names), text)
    return write(text, sections)


def with_multi_output(artifact, per_stump):
    """Adds per-output side values: per_stump[i] is (left list, right list) or None."""
    text, sections = parse(artifact)
    outputs = next(len(v[0]) for v in per_stump if v is not None)
    payload = struct.pack("<III", 1, outputs, len(per_stump))
    for values in per_stump:
        flat = [] if values is None else list(values[0]) + list(values[1])
        payload += struct.pack(f"<I{len(flat)}f", len(flat), *flat)
    return write(text, sections + [(MULTI_OUTPUT_LEAF_VALUES, payload)])


def trees_of(artifact):
    """(feature count, base score, stumps) of a single-output artifact."""
    _, sections = parse(artifact)
    payload = next(p for k, p in sections if k == TREES)
    _, features, count, base = struct.unpack_from("<IIIf", payload, 0)
    return features, base, unpack_stumps(payload, count, 16)


def class_trees_of(artifact):
    """(baselines, stumps per class) of a multiclass artifact."""
    _, sections = parse(artifact)
    payload = next(p for k, p in sections if k == MULTICLASS_TREES)
    _, classes, _ = struct.unpack_from("<III", payload, 0)
    baselines = struct.unpack_from(f"<{classes}f", payload, 12)
    counts = struct.unpack_from(f"<{classes}I", payload, 12 + 4 * classes)
    start, out = 12 + 8 * classes, []
    for count in counts:
        out.append(unpack_stumps(payload, count, start))
        start += RECORD.size * count
    return baselines, out


def reference_raw(stumps, row, base_score=0.0):
    """The row's raw score, trees in ascending index, x <= bin goes left (f32)."""
    f32 = np.float32
    trees = {}
    for s in stumps:
        trees.setdefault(s["node_id"] >> 20, {})[s["node_id"] & 0xFFFFF] = s
    score = f32(base_score)
    for index in sorted(trees):
        slots, slot = trees[index], 0
        while slot in slots:
            s = slots[slot]
            x = f32(row[s["feature"]]) if s["feature"] < len(row) else f32(math.nan)
            left = bool(s["flags"] & 1) if math.isnan(x) else bool(x <= f32(s["bin"]))
            score = f32(score + f32(s["left"] if left else s["right"]))
            slot = 2 * slot + (1 if left else 2)
    return float(score)
