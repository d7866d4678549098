"""SHAP through the Python functions, end to end, beside XGBoost and LightGBM.

Three measurements, each at one thread and at all threads (one worker
process per thread count: the worker pool's size is fixed on first use):

- values: `shap_explain_rows_dense` for 1,000 rows of a 500-tree, depth-6,
  100-feature model, against XGBoost `predict(pred_contribs=True)` and
  LightGBM `predict(pred_contrib=True)` on models of the same shape trained
  on the same data. quorlane explains the LightGBM model, converted tree by
  tree into an artifact (bench/predict_bench.py), so it explains the same
  trees as LightGBM;
- interactions: `shap_explain_interactions_dense` for rows of the same kind
  of model at 50 features, against XGBoost `predict(pred_interactions=True)`
  (LightGBM has none);
- result-heavy: interactions of 1,000 rows at 100 features on a 20-tree,
  depth-4 model: ten million floats for little engine work.

The end-to-end time of a quorlane call is split into: argument conversion
(the same call on bytes that are not an artifact, which fails right after
converting and cutting the rows), artifact load (a call with one row one
value short, refused right after the load),
the engine (bench/shap/shap_bench on the same artifact, rows and thread
count, in its own process) and the rest, which is building the Python
result. For row values the result share is also measured as the difference
to `shap_global_importance_dense`, which does the same work but returns one
pair per feature. Inputs are what each library takes: a Python list of
floats for quorlane (built before timing), a NumPy array for the peers
(XGBoost's DMatrix is built inside the timing); the peers return NumPy
arrays, quorlane nested lists of Python floats.

The machine is shared: the libraries run alternately for several rounds;
each reports its median and best round, and the ratios are medians of the
per-round ratios (paired runs).

    bash bench/build.sh shap_bench   # installs Google Benchmark where it is missing, builds build-bench
    bash bench/venv.sh bench/shap_python_bench.py [--rounds N] [--quick]

bench/venv.sh readies bench/.venv (the peers and quorlane from the working
tree) and runs the script there; any interpreter with `_quorlane`, LightGBM
and XGBoost importable does as well.
LightGBM and XGBoost are benchmark-only dependencies (bench/requirements-bench.txt).
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from predict_bench import lightgbm_to_artifact
from shap_bench import generate, leaves_per_tree, timed, train_lightgbm, train_xgboost

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALL_THREADS = os.cpu_count() or 1
TRAIN_ROWS = 10_000

# name: (trees, depth, features, rows at one thread, rows at all threads, kind)
SHAPES = {
    "values": (500, 6, 100, 1000, 1000, "values"),
    "interactions": (500, 6, 50, 10, 40, "interactions"),
    "result-heavy": (20, 4, 100, 1000, 1000, "interactions"),
}


def prepare(folder):
    """Trains every shape's peers once and saves models, artifact and rows."""
    import lightgbm as lgb
    import xgboost as xgb

    leaves = {}
    for name, (trees, depth, features, _, _, _) in SHAPES.items():
        x, y = generate(TRAIN_ROWS, features, seed=features)
        xgb_model = train_xgboost(xgb, x, y, trees, depth)
        xgb_model.save_model(os.path.join(folder, f"{name}.xgb.json"))
        lgb_model = train_lightgbm(lgb, x, y, trees, depth)
        leaves[name] = leaves_per_tree(xgb_model, lgb_model)
        lgb_model.save_model(os.path.join(folder, f"{name}.lgb.txt"))
        with open(os.path.join(folder, f"{name}.artifact"), "wb") as f:
            f.write(lightgbm_to_artifact(lgb_model, features))
        x_test, _ = generate(1000, features, seed=features + 1)
        np.save(os.path.join(folder, f"{name}.rows.npy"), x_test)
        print(f"prepared {name}: {trees} trees, depth {depth}, {features} features", flush=True)
    return leaves


def summary(samples):
    return {"median": statistics.median(samples), "best": min(samples)}


def worker(folder, threads, rounds, native):
    import lightgbm as lgb
    import xgboost as xgb

    import _quorlane

    out = {}
    for name, (trees, depth, features, rows_one, rows_all, kind) in SHAPES.items():
        rows = rows_one if threads == 1 else rows_all
        artifact = open(os.path.join(folder, f"{name}.artifact"), "rb").read()
        x = np.ascontiguousarray(np.load(os.path.join(folder, f"{name}.rows.npy"))[:rows])
        rows_path = os.path.join(folder, f"{name}.rows{rows}.f32")
        x.tofile(rows_path)
        values = x.ravel().tolist()
        # A row one value short: the call loads the artifact, then refuses the row.
        short_row = x[0, :-1].tolist()
        explain = _quorlane.shap_explain_rows_dense if kind == "values" else _quorlane.shap_explain_interactions_dense

        def refused(call):
            try:
                call()
            except (RuntimeError, ValueError):
                return
            raise AssertionError("the call was expected to fail")

        def conversion_only():
            refused(lambda: explain(b"not an artifact", values, rows, features))

        def engine():
            command = [native, kind, os.path.join(folder, f"{name}.artifact"), rows_path, str(rows), str(features),
                       "-", "-", "1"]
            return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)["seconds"]

        runners = {
            "quorlane": lambda: timed(lambda: explain(artifact, values, rows, features)),
            "conversion": lambda: timed(conversion_only),
            "load": lambda: timed(lambda: refused(lambda: explain(artifact, short_row, 1, features - 1))),
            "engine": engine,
        }
        if kind == "values":
            runners["importance"] = lambda: timed(
                lambda: _quorlane.shap_global_importance_dense(artifact, values, rows, features))
        if name != "result-heavy":
            booster = xgb.Booster(model_file=os.path.join(folder, f"{name}.xgb.json"))
            booster.set_param({"nthread": threads})
            contribs = {"pred_contribs": True} if kind == "values" else {"pred_interactions": True}
            runners["xgboost"] = lambda: timed(lambda: booster.predict(xgb.DMatrix(x, nthread=threads), **contribs))
            if kind == "values":
                lgb_model = lgb.Booster(model_file=os.path.join(folder, f"{name}.lgb.txt"))
                runners["lightgbm"] = lambda: timed(lambda: lgb_model.predict(x, pred_contrib=True, num_threads=threads))
        samples = {k: [] for k in runners}
        for _ in range(rounds):
            for key, run in runners.items():
                samples[key].append(run())
        entry = {"trees": trees, "depth": depth, "features": features, "rows": rows, "threads": threads,
                 "kind": kind, "seconds": {k: summary(v) for k, v in samples.items()}}
        q = samples["quorlane"]
        rest = [q[i] - samples["conversion"][i] - samples["load"][i] - samples["engine"][i] for i in range(rounds)]
        entry["result_share"] = statistics.median(r / t for r, t in zip(rest, q))
        entry["conversion_share"] = statistics.median(c / t for c, t in zip(samples["conversion"], q))
        if "importance" in samples:
            entry["result_share_vs_importance"] = statistics.median(
                (t - i) / t for t, i in zip(q, samples["importance"]))
        for peer in ("xgboost", "lightgbm"):
            if peer in samples:
                entry[f"{peer}_over_quorlane"] = statistics.median(p / t for p, t in zip(samples[peer], q))
        entry["floats_returned"] = rows * features * (features if kind == "interactions" else 1)
        out[name] = entry
        print(json.dumps({name: entry}), file=sys.stderr, flush=True)
    print(json.dumps(out))


def write_report(results, leaves, conditions, out):
    lines = ["# SHAP through the Python functions", "", conditions, "",
             "Seconds are medians of alternating rounds (best in parentheses); ratios are medians of per-round "
             "ratios. Shares are of quorlane's end-to-end time.", ""]
    for name in SHAPES:
        lines += [f"## {name}", "",
                  "| threads | rows | floats returned | quorlane end to end | engine | conversion | load | result share "
                  "| result share (vs importance) | xgboost | lightgbm | xgboost / quorlane | lightgbm / quorlane |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for threads in sorted(results):
            e = results[threads][name]
            s = e["seconds"]

            def cell(key):
                return f"{s[key]['median']:.4f} ({s[key]['best']:.4f})" if key in s else "-"

            vs_importance = e.get("result_share_vs_importance")
            lines.append(
                f"| {threads} | {e['rows']} | {e['floats_returned']:,} | {cell('quorlane')} | {cell('engine')} | "
                f"{cell('conversion')} | {cell('load')} | {100 * e['result_share']:.1f}% | "
                f"{'-' if vs_importance is None else f'{100 * vs_importance:.1f}%'} | {cell('xgboost')} | "
                f"{cell('lightgbm')} | {e.get('xgboost_over_quorlane', float('nan')):.2f} | "
                f"{e.get('lightgbm_over_quorlane', float('nan')):.2f} |")
        trees, depth, features = SHAPES[name][:3]
        lines += ["", f"{trees} trees, depth {depth}, {features} features; leaves per tree: XGBoost "
                  f"{leaves[name][0]:.0f}, LightGBM and quorlane {leaves[name][1]:.0f}.", ""]
    text = "\n".join(lines)
    print(text)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".md", "w") as f:
        f.write(text)
    with open(out + ".json", "w") as f:
        json.dump({"conditions": conditions, "leaves_per_tree": leaves, "results": results}, f, indent=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", default=os.path.join(ROOT, "build-bench", "bench", "shap_bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="2 rounds")
    parser.add_argument("--threads", default=f"1,{ALL_THREADS}")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "results", "latest-shap-python"))
    parser.add_argument("--worker", nargs=2, metavar=("FOLDER", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    rounds = 2 if args.quick else args.rounds
    if args.worker:
        worker(args.worker[0], int(args.worker[1]), rounds, args.native)
        return 0
    folder = tempfile.mkdtemp(prefix="shap-python-bench-")
    leaves = prepare(folder)
    load_before = os.getloadavg()
    results = {}
    for threads in (int(t) for t in args.threads.split(",")):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        command = [sys.executable, os.path.abspath(__file__), "--worker", folder, str(threads), "--native",
                   args.native, "--rounds", str(args.rounds)] + (["--quick"] if args.quick else [])
        done = subprocess.run(command, env=env, check=True, stdout=subprocess.PIPE, text=True)
        results[threads] = json.loads(done.stdout.strip().splitlines()[-1])
    load_after = os.getloadavg()
    conditions = (f"{time.strftime('%Y-%m-%d %H:%M')}, {platform.processor() or platform.machine()}, "
                  f"{ALL_THREADS} cores; load average {load_before[0]:.1f} before and {load_after[0]:.1f} after "
                  f"the timed runs (other processes share the machine).")
    write_report(results, leaves, conditions, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
