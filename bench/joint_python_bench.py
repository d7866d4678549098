"""The joint ranker through its Python surface: JointPredictorHandle.predict_dense
throughput, and the conversion of a large x_values list.

- predict: rows per second of `JointPredictorHandle.predict_dense` for
  100,000 rows of a 200-tree, depth-6, K = 4 joint model on 20 features,
  end to end (a Python list of floats in, a list of 400,000 floats out),
  split into argument conversion (the same call with one value too many,
  refused right after converting) and the rest (scoring and the result
  list). Beside it XGBoost's `inplace_predict` on a 200-tree, depth-6
  multi-output-tree model (`multi_strategy="multi_output_tree"`, K = 4)
  trained on the same data, from a NumPy array; quorlane's scoring alone is
  the end-to-end time minus the conversion. Each thread count runs in its own
  process (the worker pool's size is fixed on first use).
- convert: seconds to convert a 10-million-value `x_values` list: a call of
  `train_joint_multi_label_ranker` whose first check fails right after its
  arguments are converted (no target lists for one output), beside
  `np.asarray(values, dtype=np.float32)` and `array.array("f", values)` on
  the same list.

The features are integers 0..254, which the training takes as bins as given,
so the handle scores the bins the trees were grown on. The machine is
shared: the measurements alternate for --rounds rounds; the table gives
medians and the medians of the per-round ratios.

    bash bench/venv.sh bench/joint_python_bench.py [--rounds N] [--threads 1,8]

bench/venv.sh readies bench/.venv (the peers and quorlane from the working
tree) and runs the script there; any interpreter with `_quorlane` and XGBoost
importable does as well.
XGBoost is a benchmark-only dependency (bench/requirements-bench.txt).
Results go to bench/results/latest-joint-python.{md,json}.
"""
import argparse
import array
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FEATURES, OUTPUTS, TREES, DEPTH = 20, 4, 200, 6
TRAIN_ROWS, PREDICT_ROWS = 20_000, 100_000
CONVERT_VALUES = 10_000_000


def make_data(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 255, size=(rows, FEATURES)).astype(np.float32)
    y = np.empty((rows, OUTPUTS), dtype=np.float32)
    for k in range(OUTPUTS):
        w = rng.uniform(-1, 1, size=6)
        y[:, k] = x[:, k:k + 6] @ w / 254.0 + np.where(x[:, 10 + k] > 127, 0.5, -0.5) + 0.2 * rng.normal(size=rows)
    return x, y


def train_models(folder):
    import _quorlane
    import xgboost as xgb

    x, y = make_data(TRAIN_ROWS, 1)
    start = time.perf_counter()
    artifact, baselines, feature_count, rounds = _quorlane.train_joint_multi_label_ranker(
        x.ravel().tolist(), TRAIN_ROWS, FEATURES, [y[:, k].tolist() for k in range(OUTPUTS)], OUTPUTS,
        ["squared_error"] * OUTPUTS, None, TREES, 0.1, 7, DEPTH, 20, 1.0, 255)
    joint_seconds = time.perf_counter() - start
    assert rounds == TREES, rounds
    with open(os.path.join(folder, "joint.qrln"), "wb") as f:
        f.write(artifact)
    with open(os.path.join(folder, "joint.json"), "w") as f:
        json.dump({"baselines": baselines, "feature_count": feature_count}, f)

    booster = xgb.train({"tree_method": "hist", "multi_strategy": "multi_output_tree", "max_depth": DEPTH,
                         "learning_rate": 0.1, "lambda": 1.0, "min_child_weight": 20, "max_bin": 256},
                        xgb.QuantileDMatrix(x, label=y, max_bin=256), num_boost_round=TREES)
    booster.save_model(os.path.join(folder, "xgb.json"))
    return joint_seconds


def best_effort_load():
    try:
        return os.getloadavg()[0]
    except OSError:
        return float("nan")


def worker_predict(folder, rounds):
    import _quorlane
    import xgboost as xgb

    x, _ = make_data(PREDICT_ROWS, 2)
    values = x.ravel().tolist()
    with open(os.path.join(folder, "joint.qrln"), "rb") as f:
        artifact = f.read()
    with open(os.path.join(folder, "joint.json")) as f:
        meta = json.load(f)
    handle = _quorlane.JointPredictorHandle(artifact, meta["baselines"], meta["feature_count"])
    booster = xgb.Booster(model_file=os.path.join(folder, "xgb.json"))
    too_long = values + [0.0]

    def end_to_end():
        return handle.predict_dense(values)

    def conversion():
        try:
            handle.predict_dense(too_long)
        except ValueError:
            pass

    def xgboost():
        return booster.inplace_predict(x)

    end_to_end(), xgboost()  # warm-up: the pool's threads, first-touch pages
    out = {"end_to_end": [], "conversion": [], "xgboost": []}
    for _ in range(rounds):
        for name, fn in (("end_to_end", end_to_end), ("conversion", conversion), ("xgboost", xgboost)):
            start = time.perf_counter()
            fn()
            out[name].append(time.perf_counter() - start)
    ours = np.array(handle.predict_dense(values[:50 * FEATURES]), dtype=np.float32).reshape(50, OUTPUTS)
    out["outputs_finite"] = bool(np.isfinite(ours).all())
    return out


def worker_convert(rounds):
    import _quorlane

    rng = np.random.default_rng(3)
    values = rng.normal(size=CONVERT_VALUES).astype(np.float32).tolist()
    rows = CONVERT_VALUES // 10

    def quorlane():
        try:
            _quorlane.train_joint_multi_label_ranker(values, rows, 10, [], 1, ["squared_error"], None, 1, 0.1, 0, 3,
                                                     1, 1.0, 255)
        except ValueError as error:
            assert str(error) == "targets_per_output length 0 != n_outputs 1", error

    out = {"quorlane": [], "numpy": [], "array": []}
    for _ in range(rounds):
        for name, fn in (("quorlane", quorlane), ("numpy", lambda: np.asarray(values, dtype=np.float32)),
                         ("array", lambda: array.array("f", values))):
            start = time.perf_counter()
            fn()
            out[name].append(time.perf_counter() - start)
    return out


def run_worker(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    command = [sys.executable, os.path.abspath(__file__)] + args
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def ratio_median(numerators, denominators):
    return statistics.median(n / d for n, d in zip(numerators, denominators))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", default=f"1,{os.cpu_count() or 1}")
    parser.add_argument("--worker", choices=["predict", "convert"])
    parser.add_argument("--folder")
    args = parser.parse_args()
    if args.worker == "predict":
        print(json.dumps(worker_predict(args.folder, args.rounds)))
        return
    if args.worker == "convert":
        print(json.dumps(worker_convert(args.rounds)))
        return

    import _quorlane
    import xgboost

    load_before = best_effort_load()
    started = time.strftime("%Y-%m-%d %H:%M")
    lines = []
    results = {"started": started, "cpus": os.cpu_count(), "load_before": load_before,
               "python": platform.python_version(), "xgboost": xgboost.__version__, "predict": {}}
    with tempfile.TemporaryDirectory() as folder:
        joint_seconds = train_models(folder)
        results["joint_train_seconds"] = joint_seconds
        for threads in (int(t) for t in args.threads.split(",")):
            r = run_worker(["--worker", "predict", "--folder", folder, "--rounds", str(args.rounds)], threads)
            assert r["outputs_finite"]
            scoring = [e - c for e, c in zip(r["end_to_end"], r["conversion"])]
            row = {
                "threads": threads,
                "end_to_end_s": statistics.median(r["end_to_end"]),
                "conversion_s": statistics.median(r["conversion"]),
                "scoring_and_result_s": statistics.median(scoring),
                "xgboost_s": statistics.median(r["xgboost"]),
                "xgboost_over_end_to_end": ratio_median(r["xgboost"], r["end_to_end"]),
                "xgboost_over_scoring": ratio_median(r["xgboost"], scoring),
            }
            results["predict"][threads] = row
    c = run_worker(["--worker", "convert", "--rounds", str(args.rounds)], os.cpu_count() or 1)
    results["convert"] = {
        "quorlane_s": statistics.median(c["quorlane"]),
        "numpy_s": statistics.median(c["numpy"]),
        "array_s": statistics.median(c["array"]),
        "numpy_over_quorlane": ratio_median(c["numpy"], c["quorlane"]),
        "array_over_quorlane": ratio_median(c["array"], c["quorlane"]),
    }
    results["load_after"] = best_effort_load()

    lines.append(f"# Joint ranker from Python ({started})")
    lines.append("")
    lines.append(f"{results['cpus']} cores, load average {load_before:.1f} before and {results['load_after']:.1f} "
                 f"after; Python {results['python']}, XGBoost {results['xgboost']}; medians of {args.rounds} "
                 "alternating rounds, ratios are medians of per-round ratios (above 1: quorlane is faster).")
    lines.append("")
    lines.append(f"predict: {PREDICT_ROWS:,} rows x {FEATURES} features, {TREES} trees of depth {DEPTH}, "
                 f"K = {OUTPUTS} (joint model trained in {joint_seconds:.1f} s on {TRAIN_ROWS:,} rows)")
    lines.append("")
    lines.append("| threads | predict_dense end to end | rows/s | conversion | scoring + result list | rows/s "
                 "without conversion | XGBoost inplace_predict | rows/s | XGBoost / end to end | "
                 "XGBoost / without conversion |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    for threads, row in results["predict"].items():
        lines.append(
            f"| {threads} | {row['end_to_end_s'] * 1000:.1f} ms | {PREDICT_ROWS / row['end_to_end_s'] / 1e3:.0f}k | "
            f"{row['conversion_s'] * 1000:.1f} ms | {row['scoring_and_result_s'] * 1000:.1f} ms | "
            f"{PREDICT_ROWS / row['scoring_and_result_s'] / 1e3:.0f}k | {row['xgboost_s'] * 1000:.1f} ms | "
            f"{PREDICT_ROWS / row['xgboost_s'] / 1e3:.0f}k | {row['xgboost_over_end_to_end']:.2f} | "
            f"{row['xgboost_over_scoring']:.2f} |")
    conv = results["convert"]
    lines.append("")
    lines.append(f"convert: a list of {CONVERT_VALUES:,} Python floats as `x_values`")
    lines.append("")
    lines.append("| quorlane x_values | np.asarray(float32) | array.array('f') | numpy / quorlane | array / quorlane |")
    lines.append("|---|---|---|---|---|")
    lines.append(f"| {conv['quorlane_s'] * 1000:.0f} ms | {conv['numpy_s'] * 1000:.0f} ms | "
                 f"{conv['array_s'] * 1000:.0f} ms | {conv['numpy_over_quorlane']:.2f} | "
                 f"{conv['array_over_quorlane']:.2f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    out_dir = os.path.join(ROOT, "bench", "results")
    with open(os.path.join(out_dir, "latest-joint-python.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out_dir, "latest-joint-python.json"), "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
