"""What the default training policy costs a plain regression fit.

    PYTHONPATH=build-dev/src/python python3 bench/training_policy_bench.py [--rows 1000,2000,...] [--seeds 0,1,2,3,4]

A smooth regression on 6 normal features (sines, products and a square of
them, plus noise of standard deviation 0.1) is fitted as a new user would
ask for it: 100 rounds at depth 6, learning rate 0.1, every other setting
left at its default, once with `training_policy="auto"` (the default) and
once with `"manual"`. Each size also draws 20,000 held-out rows from the
same function. The table gives, per size and seed, the rounds each fit
completed, why it stopped, its held-out RMSE and the ratio of the two
RMSEs (auto / manual). From 1,024 rows the default policy raises the rows
per leaf (4, 8 or 16) and the first root whose best split leaves fewer rows
on a side ends the fit with `LeafRowsBelowThreshold`; under 1,024 rows it
leaves these settings alone.
"""
import argparse
import sys

import numpy as np

import _quorlane

FEATURES = 6
HELD_OUT_ROWS = 20_000
ROUNDS, DEPTH, LEARNING_RATE = 100, 6, 0.1


def smooth_regression(rows, rng):
    x = rng.normal(size=(rows, FEATURES)).astype(np.float32)
    y = (np.sin(x[:, 0]) + 0.5 * x[:, 1] * x[:, 2] + np.cos(x[:, 3]) + 0.3 * x[:, 4] ** 2 - 0.4 * x[:, 5]
         + 0.1 * rng.normal(size=rows))
    return x, y.astype(np.float32)


def fit(x, y, policy):
    # Positional: learning_rate, max_depth, row_subsample, col_subsample,
    # min_validation_improvement, seed, deterministic.
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), len(x), FEATURES, y.tobytes(), LEARNING_RATE, DEPTH, 1.0, 1.0, 0.0, 7, True,
        rounds=ROUNDS, training_policy=policy)
    meta = result.continuous_binning_metadata
    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    return result.summary, handle


def held_out_rmse(handle, x, y):
    error = handle.predict_numpy_array(x).astype(np.float64) - y
    return float(np.sqrt(np.mean(error * error)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1000,2000,10000,100000", help="training sizes, comma-separated")
    parser.add_argument("--seeds", default="0,1,2,3,4", help="data seeds, comma-separated")
    args = parser.parse_args(argv)
    print("| rows | seed | auto rounds | auto stop | auto RMSE | manual rounds | manual stop | manual RMSE | "
          "auto / manual |")
    print("|---:|---:|---:|---|---:|---:|---|---:|---:|")
    for rows in (int(r) for r in args.rows.split(",")):
        for seed in (int(s) for s in args.seeds.split(",")):
            rng = np.random.default_rng(seed)
            x, y = smooth_regression(rows, rng)
            x_held_out, y_held_out = smooth_regression(HELD_OUT_ROWS, rng)
            cells = []
            rmse = {}
            for policy in ("auto", "manual"):
                summary, handle = fit(x, y, policy)
                rmse[policy] = held_out_rmse(handle, x_held_out, y_held_out)
                cells += [str(summary.rounds_completed), summary.stop_reason, f"{rmse[policy]:.3f}"]
            print(f"| {rows:,} | {seed} | " + " | ".join(cells) + f" | {rmse['auto'] / rmse['manual']:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
