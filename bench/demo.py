"""The main job of the library on a generated data set: train a model,
load it into a prediction handle, score held-out rows and print a metric,
then explain the model: the top features of a global SHAP importance and
one row's SHAP values. Last, a joint model: two outputs with their own
objectives trained with shared trees, each output's held-out metric."""
import time

import numpy as np

import _quorlane


def generate(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    y = (2.0 * x[:, 0] + np.sin(3.0 * x[:, 1]) + x[:, 2] * x[:, 3] + np.where(x[:, 4] > 0.5, 1.5, 0.0)
         + 0.3 * rng.normal(size=rows)).astype(np.float32)
    return x, y


def main():
    info = _quorlane.native_runtime_info()
    print(f"{info.name} {info.version}")
    features = 8
    x_train, y_train = generate(20_000, features, seed=1)
    x_test, y_test = generate(5_000, features, seed=2)

    start = time.perf_counter()
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x_train.tobytes(), len(x_train), features, y_train.tobytes(),
        learning_rate=0.1, max_depth=6, row_subsample=0.8, col_subsample=1.0, min_validation_improvement=0.0,
        seed=7, deterministic=True, rounds=100, training_policy="manual",
        validation_values_bytes=x_test.tobytes(), validation_row_count=len(x_test),
        validation_targets_bytes=y_test.tobytes(), early_stopping_rounds=20)
    train_seconds = time.perf_counter() - start
    summary = result.summary
    print(f"trained {summary.rounds_completed} rounds on {len(x_train)} rows x {features} features "
          f"in {train_seconds:.2f} s (prepare {summary.bridge_prepare_seconds:.2f} s, fit {summary.native_train_seconds:.2f} s; stop: {summary.stop_reason}); artifact {len(result.artifact_bytes)} bytes")

    handle = _quorlane.NativePredictorHandle(result.artifact_bytes)
    metadata = result.continuous_binning_metadata
    handle.convert_thresholds_to_float(metadata.feature_mins, metadata.feature_maxs, 254)
    start = time.perf_counter()
    predictions = handle.predict_numpy_array(x_test)
    predict_seconds = time.perf_counter() - start

    rmse = float(np.sqrt(np.mean((np.asarray(predictions, dtype=np.float64) - y_test) ** 2)))
    baseline = float(np.sqrt(np.mean((float(np.mean(y_train)) - y_test.astype(np.float64)) ** 2)))
    print(f"held-out RMSE {rmse:.4f} (mean-only baseline {baseline:.4f}); "
          f"predicted {len(x_test)} rows in {predict_seconds * 1000:.1f} ms")

    # Explanations of raw values: the binning context maps the trees' bin
    # thresholds back to feature values, as the handle's conversion did.
    binning = dict(binning_kind="linear", feature_mins=metadata.feature_mins,
                   feature_maxs=metadata.feature_maxs, max_data_bin=254)
    rows = x_test[:1000]
    start = time.perf_counter()
    importance = _quorlane.shap_global_importance_with_binning(result.artifact_bytes, rows.tolist(), **binning)
    importance_seconds = time.perf_counter() - start
    top = ", ".join(f"{name} {value:.3f}" for name, value in importance[:4])
    print(f"global importance (mean |SHAP| over {len(rows)} rows, {importance_seconds * 1000:.0f} ms): {top}")

    expected, values = _quorlane.shap_explain_rows_with_binning(result.artifact_bytes, rows[:1].tolist(), **binning)
    shares = ", ".join(f"f{i} {v:+.3f}" for i, v in enumerate(values[0]))
    print(f"row 0: expected value {expected:.3f} + SHAP values ({shares}) = {expected + sum(values[0]):.4f}; "
          f"predicted {float(predictions[0]):.4f}")

    joint_demo()


def quantile_bins(x_train, x, bins=64):
    """Bin numbers 0..bins-1 from the training quantiles of each feature. The
    joint model compares rows with bin numbers, and integer input below 255
    is taken as bins as given."""
    out = np.empty_like(x)
    for j in range(x.shape[1]):
        edges = np.quantile(x_train[:, j], np.linspace(0, 1, bins + 1)[1:-1])
        out[:, j] = np.searchsorted(edges, x[:, j], side="right")
    return out


def joint_demo():
    features = 8
    x_train, y_train = generate(20_000, features, seed=3)
    x_test, y_test = generate(5_000, features, seed=4)
    rng = np.random.default_rng(5)
    # Output 1 counts events at a rate that grows with the first output's signal.
    counts_train = rng.poisson(np.exp(0.3 * y_train)).astype(np.float32)
    counts_test = rng.poisson(np.exp(0.3 * y_test)).astype(np.float32)
    bins_train = quantile_bins(x_train, x_train)
    bins_test = quantile_bins(x_train, x_test)

    start = time.perf_counter()
    artifact, baselines, feature_count, rounds = _quorlane.train_joint_multi_label_ranker(
        bins_train.ravel().tolist(), len(bins_train), features, [y_train.tolist(), counts_train.tolist()], 2,
        ["squared_error", "poisson"], None, n_estimators=100, learning_rate=0.1, seed=7, max_depth=6,
        min_data_in_leaf=20, lambda_l2=1.0, max_bin=255)
    train_seconds = time.perf_counter() - start
    handle = _quorlane.JointPredictorHandle(artifact, baselines, feature_count)
    scores = np.array(handle.predict_dense(bins_test.ravel().tolist()), dtype=np.float64).reshape(-1, 2)
    print(f"joint model: {rounds} rounds of shared trees for 2 outputs in {train_seconds:.2f} s; "
          f"artifact {len(artifact)} bytes")

    rmse = float(np.sqrt(np.mean((scores[:, 0] - y_test) ** 2)))
    rmse_baseline = float(np.sqrt(np.mean((baselines[0] - y_test.astype(np.float64)) ** 2)))
    print(f"  output 0 (squared_error): held-out RMSE {rmse:.4f} (constant baseline {rmse_baseline:.4f})")

    def poisson_deviance(log_mean):
        mu = np.exp(log_mean)
        y = counts_test.astype(np.float64)
        return float(np.mean(2 * (np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0.0) - (y - mu))))

    deviance = poisson_deviance(scores[:, 1])
    deviance_baseline = poisson_deviance(np.full(len(counts_test), baselines[1]))
    print(f"  output 1 (poisson): held-out mean Poisson deviance {deviance:.4f} "
          f"(constant baseline {deviance_baseline:.4f})")


if __name__ == "__main__":
    main()
