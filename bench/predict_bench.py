"""Prediction throughput of NativePredictorHandle beside LightGBM and XGBoost.

The three libraries score the same rows with models of the same shape: a
LightGBM model is trained on integer-valued features (0..254, as binned data
looks) and converted tree by tree into a quorlane artifact, so quorlane and
LightGBM evaluate identical trees; XGBoost is trained on the same data with
the same depth and number of trees. Rows per second are reported for
quorlane's predict_numpy, predict_numpy_array and f32-bytes forms, LightGBM's
predict and XGBoost's inplace_predict, at one thread and at all threads, and
small-batch latency (1 to 100 rows) per call.

LightGBM and XGBoost are benchmark-only dependencies (pip install lightgbm
xgboost); quorlane never needs them.

    python bench/predict_bench.py            # full grid
    python bench/predict_bench.py --quick    # 100k rows, 100 trees only

Each thread setting runs in its own process, since the worker pool's size is
fixed when the process first uses it.
"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import time

import numpy as np

FEATURES = 100
TRAIN_ROWS = 5_000
MAX_DEPTH = 7
NUM_LEAVES = 100


# ---- artifact writing -------------------------------------------------------------

def _stump_record(node_id, feature, threshold_bin, default_left, left, right, left_count=0, right_count=0):
    return struct.pack("<IIHHfffII", node_id, feature, threshold_bin, 1 if default_left else 0, 0.0, left, right,
                       left_count, right_count)


def _artifact(feature_count, records, objective="squared_error"):
    trees = struct.pack("<IIIf", 1, feature_count, len(records), 0.0) + b"".join(records)
    layout = struct.pack("<III", 1, feature_count, 1)
    names = ",".join(f'"f{i}"' for i in range(feature_count))
    meta = (f'{{"format_version":1,"feature_names":[{names}],"trained_device":"cpu",'
            f'"objective":"{objective}"}}').encode()
    sections = [(1, trees), (2, layout)]
    offset = 16 + 20 * len(sections) + len(meta)
    out = struct.pack("<4sIII", b"QRLN", 1, len(sections), len(meta))
    for kind, payload in sections:
        out += struct.pack("<IQQ", kind, offset, len(payload))
        offset += len(payload)
    return out + meta + b"".join(p for _, p in sections)


def _count(node):
    return node.get("leaf_count", node.get("internal_count", 0))


def lightgbm_to_artifact(booster, features=FEATURES):
    """Each split node becomes a stump at its heap position with its children's
    row counts; a side leading to a leaf carries the leaf value, a side leading
    to a split carries 0, so the values along a path sum to the leaf's. Integer
    features make x <= t the same test as x <= floor(t)."""
    dump = booster.dump_model()
    records = []
    for tree_index, tree in enumerate(dump["tree_info"]):
        stack = [(tree["tree_structure"], 0)]
        while stack:
            node, local = stack.pop()
            if "split_index" not in node:
                continue
            left, right = node["left_child"], node["right_child"]
            threshold_bin = int(min(max(np.floor(node["threshold"]), 0), 65535))
            records.append(_stump_record((tree_index << 20) | local, node["split_feature"], threshold_bin,
                                         node["default_left"], left.get("leaf_value", 0.0),
                                         right.get("leaf_value", 0.0), _count(left), _count(right)))
            stack.append((left, 2 * local + 1))
            stack.append((right, 2 * local + 2))
    return _artifact(features, records)


# ---- one process: one thread setting ------------------------------------------------

def _best_seconds(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def _latency_us(fn, calls):
    samples = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples) * 1e6


def worker(threads, row_counts, tree_counts):
    import lightgbm as lgb
    import xgboost as xgb

    import _quorlane

    rng = np.random.default_rng(0)
    train = rng.integers(0, 255, size=(TRAIN_ROWS, FEATURES)).astype(np.float32)
    weights = rng.normal(size=FEATURES).astype(np.float32)
    target = (np.sin(train[:, :10] / 40.0).sum(axis=1) + train @ weights / 500.0).astype(np.float32)
    results = []
    for trees in tree_counts:
        lgb_model = lgb.train({"objective": "regression", "num_leaves": NUM_LEAVES, "max_depth": MAX_DEPTH,
                               "learning_rate": 0.05, "verbose": -1, "num_threads": 1,
                               "min_data_in_leaf": 5}, lgb.Dataset(train, target), num_boost_round=trees)
        xgb_model = xgb.train({"max_depth": MAX_DEPTH, "eta": 0.05, "tree_method": "hist", "nthread": 1},
                              xgb.DMatrix(train, label=target), num_boost_round=trees)
        xgb_model.set_param({"nthread": threads})
        handle = _quorlane.NativePredictorHandle(lightgbm_to_artifact(lgb_model))
        for rows in row_counts:
            x = rng.integers(0, 255, size=(rows, FEATURES)).astype(np.float32)
            x_bytes = x.tobytes()
            ours = handle.predict_numpy_array(x)
            theirs = lgb_model.predict(x, num_threads=threads)
            agreement = float(np.max(np.abs(ours - theirs)))
            repeats = 3 if rows * trees <= 100_000 * 100 else 1
            timings = {
                "quorlane predict_numpy": lambda: handle.predict_numpy(x),
                "quorlane predict_numpy_array": lambda: handle.predict_numpy_array(x),
                "quorlane predict_dense_float_bytes": lambda: handle.predict_dense_float_bytes(x_bytes, rows, FEATURES),
                "lightgbm predict": lambda: lgb_model.predict(x, num_threads=threads),
                "xgboost inplace_predict": lambda: xgb_model.inplace_predict(x),
            }
            for name, fn in timings.items():
                seconds = _best_seconds(fn, repeats)
                results.append({"kind": "throughput", "threads": threads, "rows": rows, "trees": trees,
                                "name": name, "rows_per_second": rows / seconds,
                                "max_abs_diff_vs_lightgbm": agreement})
        for rows in (1, 10, 100):
            x = rng.integers(0, 255, size=(rows, FEATURES)).astype(np.float32)
            calls = 300 if trees <= 100 else 60
            for name, fn in {
                "quorlane predict_numpy": lambda: handle.predict_numpy(x),
                "lightgbm predict": lambda: lgb_model.predict(x, num_threads=threads),
                "xgboost inplace_predict": lambda: xgb_model.inplace_predict(x),
            }.items():
                results.append({"kind": "latency", "threads": threads, "rows": rows, "trees": trees, "name": name,
                                "microseconds": _latency_us(fn, calls)})
    print(json.dumps(results))


# ---- driver ------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="100k rows and 100 trees only")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--rows", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--trees", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, [int(r) for r in args.rows.split(",")], [int(t) for t in args.trees.split(",")])
        return
    rows = "100000" if args.quick else "100000,1000000"
    trees = "100" if args.quick else "100,1000"
    all_threads = os.cpu_count() or 1
    results = []
    for threads in sorted({1, all_threads}):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, __file__, "--worker", str(threads), "--rows", rows, "--trees", trees],
                             env=env, check=True, capture_output=True, text=True).stdout
        results.extend(json.loads(out.strip().splitlines()[-1]))

    print(f"features {FEATURES}, depth <= {MAX_DEPTH}, {NUM_LEAVES} leaves per tree, {all_threads} CPUs\n")
    print(f"{'threads':>7} {'rows':>8} {'trees':>6}  {'method':<36} {'rows/s':>12}")
    for r in results:
        if r["kind"] == "throughput":
            print(f"{r['threads']:>7} {r['rows']:>8} {r['trees']:>6}  {r['name']:<36} {r['rows_per_second']:>12,.0f}")
    diffs = [r["max_abs_diff_vs_lightgbm"] for r in results if r["kind"] == "throughput"]
    print(f"\nlargest |quorlane - lightgbm| over all batches: {max(diffs):.3g}\n")
    print(f"{'threads':>7} {'rows':>8} {'trees':>6}  {'method':<36} {'us/call':>12}")
    for r in results:
        if r["kind"] == "latency":
            print(f"{r['threads']:>7} {r['rows']:>8} {r['trees']:>6}  {r['name']:<36} {r['microseconds']:>12.1f}")


if __name__ == "__main__":
    main()
