"""Held-out quality of linear leaves beside constant leaves, on small data
with the defaults that leave few-row sides (lambda_l2 0, one row a leaf).

    PYTHONPATH=build-dev/src/python python3 bench/linear_leaf_quality_bench.py [--seeds N] [--threads N]

Prints, for each data set and seed, the held-out RMSE (3,000 fresh rows) of
constant and of linear leaves, their ratio, and the largest |held-out
prediction| of linear leaves beside 10x the targets' largest magnitude; a
row is "ok" when the ratio is at most 1.5 and no prediction passes that
bound. The data sets, all 100 rounds at a learning rate of 0.1:

- 1,000 x 6 normal columns, target 2 x0 + x1^2 + 0.5 x2 x3 + noise 0.3,
  depth 6, the default policy (which changes nothing below 1,024 rows),
  thresholds converted to raw values;
- the same at 5,000 rows with training_policy="manual" (the default policy
  raises the rows per leaf from 1,024 rows);
- 400 x 3 integer columns 0..63, read as bins, target 0.05 x0 + (+-1 by
  x1 > 31) + noise 0.3, depth 6, the default policy;
- linear within leaves: 5,000 x 4 normal columns, target 3 x0 - 2 x1 + a
  step of +-2 in x2 + noise 0.1, depth 3, 20 rows a leaf (manual), where
  linear leaves should beat constant ones clearly.

Then two SHAP checks of linear-leaf models on integer columns (manual
policy): a binary model (300 x 3, 3 rounds, depth 5), its expected value and
the rows whose totals miss the predictor's logit by more than 1e-3; and a
multiclass model (454 x 3, 5 classes, 10 rounds, depth 6), how far its class
totals lie from the predictor's class scores (both centred over the classes,
which the soft-max leaves free) and its largest |SHAP value|. Last, the fit
time of linear leaves (median and best of 5 fits of 50,000 x 8, depth 6, 50
rounds). Run it once with each build's PYTHONPATH to compare builds.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

HELD_OUT = 3_000
REQUIRED = dict(learning_rate=0.1, row_subsample=1.0, col_subsample=1.0, min_validation_improvement=0.0, seed=7,
                deterministic=True)


def normal_six(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 6)).astype(np.float32)
    y = 2 * x[:, 0] + x[:, 1] ** 2 + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=rows)
    return x, y.astype(np.float32)


def integer_three(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 64, size=(rows, 3)).astype(np.float32)
    y = 0.05 * x[:, 0] + np.where(x[:, 1] > 31, 1.0, -1.0) + 0.3 * rng.normal(size=rows)
    return x, y.astype(np.float32)


def linear_within_leaves(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4)).astype(np.float32)
    y = 3 * x[:, 0] - 2 * x[:, 1] + np.where(x[:, 2] > 0, 2.0, -2.0) + 0.1 * rng.normal(size=rows)
    return x, y.astype(np.float32)


# (name, generator, training rows, training arguments, whether the columns are bins)
DATA_SETS = [
    ("1,000 x 6 normal", normal_six, 1_000, dict(max_depth=6), False),
    ("5,000 x 6 normal, manual", normal_six, 5_000, dict(max_depth=6, training_policy="manual"), False),
    ("400 x 3 integers", integer_three, 400, dict(max_depth=6), True),
    ("linear within leaves", linear_within_leaves, 5_000,
     dict(max_depth=3, min_data_in_leaf=20, training_policy="manual"), False),
]


def held_out_predictions(_quorlane, x, y, rows, options, bins, leaf_model):
    train_x, train_y = x[:rows], y[:rows]
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        train_x.tobytes(), rows, x.shape[1], train_y.tobytes(), rounds=100, leaf_model=leaf_model, **REQUIRED,
        **options)
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    if not bins:
        meta = result.continuous_binning_metadata
        handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    return np.asarray(handle.predict_numpy_array(np.ascontiguousarray(x[rows:])), np.float64)


def quality_table(_quorlane, seeds):
    print(f"{'data set':26s} {'seed':>4s} {'RMSE const':>10s} {'RMSE linear':>11s} {'ratio':>8s} "
          f"{'max|pred|':>10s} {'10x max|y|':>10s}")
    for name, generate, rows, options, bins in DATA_SETS:
        ratios = []
        failures = 0
        for seed in range(seeds):
            x, y = generate(rows + HELD_OUT, seed)
            fresh_y = y[rows:].astype(np.float64)
            rmse = {}
            largest = 0.0
            for leaf_model in ("constant", "linear"):
                predictions = held_out_predictions(_quorlane, x, y, rows, options, bins, leaf_model)
                rmse[leaf_model] = float(np.sqrt(np.mean((predictions - fresh_y) ** 2)))
                if leaf_model == "linear":
                    largest = float(np.abs(predictions).max())
            ratio = rmse["linear"] / rmse["constant"]
            bound = 10 * float(np.abs(y).max())
            ok = ratio <= 1.5 and largest <= bound
            failures += not ok
            ratios.append(ratio)
            print(f"{name:26s} {seed:4d} {rmse['constant']:10.3f} {rmse['linear']:11.4g} {ratio:8.3g} "
                  f"{largest:10.4g} {bound:10.4g} {'ok' if ok else 'FAIL'}", flush=True)
        print(f"{name:26s} median ratio {statistics.median(ratios):.3g}, largest {max(ratios):.3g}, "
              f"{failures} of {seeds} seeds not ok\n", flush=True)


def shap_checks(_quorlane):
    rng = np.random.default_rng(1)
    x = rng.integers(0, 64, size=(300, 3)).astype(np.float32)
    y = rng.integers(0, 2, size=300).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), 300, 3, y.tobytes(), max_depth=5, rounds=3, training_policy="manual",
        objective="binary_crossentropy", leaf_model="linear", **REQUIRED)
    probability = np.asarray(_quorlane.NativePredictorHandle(result.artifact_bytes).predict_numpy_array(x), np.float64)
    logit = np.log(probability / (1 - probability))
    expected, values = _quorlane.shap_explain_rows(result.artifact_bytes, x.tolist())
    miss = np.abs(expected + np.asarray(values, np.float64).sum(axis=1) - logit)
    print(f"binary SHAP (300 x 3): expected value {expected:.6g}, {int((miss > 1e-3).sum())} of 300 rows miss the "
          f"logit by more than 1e-3, largest miss {miss.max():.3g}")

    rows, classes = 454, 5
    rng = np.random.default_rng(0)
    x = rng.integers(0, 64, size=(rows, 3)).astype(np.float32)
    y = rng.integers(0, classes, size=rows).astype(np.float32)
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), rows, 3, y.tobytes(), max_depth=6, rounds=10, training_policy="manual",
        objective="multiclass_softmax", num_classes=classes, leaf_model="linear", **REQUIRED)
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes, strict=False)
    scores = np.log(np.asarray(handle.predict_dense_multiclass(x.ravel().tolist(), rows, 3), np.float64)
                    .reshape(rows, classes)).T
    expected, values = _quorlane.shap_explain_rows_multi(result.artifact_bytes, x.tolist())
    values = np.asarray(values, np.float64)  # classes x rows x features
    totals = np.asarray(expected, np.float64)[:, None] + values.sum(axis=2)
    miss = np.abs((totals - totals.mean(axis=0)) - (scores - scores.mean(axis=0)))
    print(f"multiclass SHAP (454 x 3, 5 classes): largest miss of the class scores {miss.max():.3g}, "
          f"largest |SHAP value| {np.abs(values).max():.4g}\n")


def fit_time(_quorlane, repeats=5):
    rows, features = 50_000, 8
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    y = (2 * x[:, 0] + x[:, 1] ** 2 + 0.5 * x[:, 2] * x[:, 3] + 0.3 * rng.normal(size=rows)).astype(np.float32)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), rows, features, y.tobytes(), max_depth=6, rounds=50, training_policy="manual",
            leaf_model="linear", **REQUIRED)
        times.append(time.perf_counter() - start)
    print(f"fit time, linear leaves, {rows:,} x {features}, depth 6, 50 rounds: median {statistics.median(times):.3f} s, "
          f"best {min(times):.3f} s of {repeats}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=10, help="seeds per data set (default 10)")
    parser.add_argument("--threads", type=int, help="worker pool size (default: the pool's own)")
    args = parser.parse_args()
    if args.threads:
        os.environ["OMP_NUM_THREADS"] = str(args.threads)  # read when the module loads
    import _quorlane

    print(f"_quorlane from {os.path.dirname(_quorlane.__file__)}\n")
    quality_table(_quorlane, args.seeds)
    shap_checks(_quorlane)
    fit_time(_quorlane)
    return 0


if __name__ == "__main__":
    sys.exit(main())
