"""SHAP throughput of the native engine beside XGBoost and LightGBM.

For every model shape (100 and 500 trees, depth 6 and 8, 50 and 200 features)
LightGBM (max_depth, 2^depth leaves) and XGBoost (max_depth) are trained in
this run on the same generated data, integer-valued as binned data looks.
The LightGBM model is converted tree by tree, row counts included, into a
quorlane artifact, so quorlane and LightGBM explain identical trees and
XGBoost trees of the same depth and number. Reported:

- TreeSHAP rows per second at one thread and at all threads: quorlane's
  path-dependent TreeSHAP (the native timer bench/shap/shap_bench.cpp on the
  artifact's model), XGBoost's predict(pred_contribs=True) and LightGBM's
  predict(pred_contrib=True);
- interaction values per row at 50 features against XGBoost's
  predict(pred_interactions=True);
- the exact method's time and peak-memory growth per row for d = 10, 15, 20
  and 25 distinct split features, at one thread.

The machine is shared, so the libraries run alternately, several rounds, and
each reports its best round. Each quorlane timing runs in its own process (the
worker pool's size is fixed on first use; OMP_NUM_THREADS sets it).

    bash bench/build.sh shap_bench   # installs Google Benchmark where it is missing, builds build-bench
    bash bench/venv.sh bench/shap_bench.py [--quick]

LightGBM and XGBoost are benchmark-only dependencies (bench/requirements-bench.txt).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from predict_bench import lightgbm_to_artifact

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRAIN_ROWS = 10_000
ALL_THREADS = os.cpu_count() or 1
# Training is not timed; few threads keep the peers' spinning workers from
# flooding a shared machine.
TRAIN_THREADS = 2


def generate(rows, features, seed):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(rows, features))
    y = (2.0 * z[:, 0] + np.sin(3.0 * z[:, 1]) + z[:, 2] * z[:, 3] + np.where(z[:, 4] > 0.5, 1.5, 0.0)
         + 0.5 * np.tanh(z[:, 5:].sum(axis=1) / np.sqrt(features)) + 0.3 * rng.normal(size=rows))
    x = np.clip(np.round(z * 40.0 + 127.0), 0, 254).astype(np.float32)
    return x, y.astype(np.float32)


def train_xgboost(xgb, x, y, trees, depth):
    params = {"max_depth": depth, "eta": 0.1, "tree_method": "hist", "nthread": TRAIN_THREADS, "min_child_weight": 0,
              "lambda": 1.0, "verbosity": 0}
    return xgb.train(params, xgb.DMatrix(x, label=y), trees)


def train_lightgbm(lgb, x, y, trees, depth):
    params = {"objective": "regression", "num_leaves": 2 ** depth, "max_depth": depth, "learning_rate": 0.1,
              "min_data_in_leaf": 2, "min_sum_hessian_in_leaf": 0.0, "verbose": -1, "num_threads": TRAIN_THREADS}
    return lgb.train(params, lgb.Dataset(x, label=y), trees)


def leaves_per_tree(xgb_model, lgb_model):
    dump = xgb_model.get_dump()
    xgb_leaves = sum(line.count("leaf=") for line in dump) / max(1, len(dump))
    info = lgb_model.dump_model()["tree_info"]
    return xgb_leaves, sum(t["num_leaves"] for t in info) / max(1, len(info))


class Quorlane:
    def __init__(self, native, folder, name, artifact):
        self.native = native
        self.artifact = os.path.join(folder, f"{name}.artifact")
        with open(self.artifact, "wb") as f:
            f.write(artifact)

    def seconds(self, mode, rows_path, rows, features, threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        out = subprocess.run([self.native, mode, self.artifact, rows_path, str(rows), str(features), "-", "-", "1"],
                             env=env, check=True, capture_output=True, text=True).stdout
        return json.loads(out)["seconds"]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def alternate(runners, rounds):
    """Runs every runner once per round, in turn; returns each one's best time."""
    best = {name: float("inf") for name in runners}
    for _ in range(rounds):
        for name, fn in runners.items():
            best[name] = min(best[name], fn())
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", default=os.path.join(ROOT, "build-bench", "bench", "shap_bench"))
    parser.add_argument("--quick", action="store_true", help="100-tree models only, fewer rows")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "results", "latest-shap"))
    args = parser.parse_args()
    import lightgbm as lgb
    import xgboost as xgb

    results = {"values": [], "interactions": [], "exact": []}
    folder = tempfile.mkdtemp(prefix="shap-bench-")
    shapes = [(t, d, f) for t in ((100,) if args.quick else (100, 500)) for d in (6, 8) for f in (50, 200)]
    for trees, depth, features in shapes:
        x, y = generate(TRAIN_ROWS, features, seed=features)
        xgb_model = train_xgboost(xgb, x, y, trees, depth)
        lgb_model = train_lightgbm(lgb, x, y, trees, depth)
        shape = leaves_per_tree(xgb_model, lgb_model)
        name = f"t{trees}_d{depth}_f{features}"
        quorlane = Quorlane(args.native, folder, name, lightgbm_to_artifact(lgb_model, features))
        x_test, _ = generate(4000, features, seed=features + 1)
        for threads in (1, ALL_THREADS):
            work = trees * 2 ** depth
            rows = int(np.clip(4_000_000 * threads / work, 20, 4000))
            if args.quick:
                rows = max(20, rows // 4)
            sample = np.ascontiguousarray(x_test[:rows])
            rows_path = os.path.join(folder, f"{name}.rows{rows}")
            sample.tofile(rows_path)
            xgb_model.set_param({"nthread": threads})
            dmatrix = xgb.DMatrix(sample, nthread=threads)
            best = alternate({
                "quorlane": lambda: quorlane.seconds("values", rows_path, rows, features, threads),
                "xgboost": lambda: timed(lambda: xgb_model.predict(dmatrix, pred_contribs=True)),
                "lightgbm": lambda: timed(lambda: lgb_model.predict(sample, pred_contrib=True, num_threads=threads)),
            }, args.rounds)
            entry = {"trees": trees, "depth": depth, "features": features, "threads": threads, "rows": rows,
                     "leaves_per_tree": {"xgboost": shape[0], "lightgbm and quorlane": shape[1]},
                     "rows_per_second": {k: rows / v for k, v in best.items()}}
            results["values"].append(entry)
            rps = entry["rows_per_second"]
            print(f"values {name} threads={threads} rows={rows} leaves/tree xgboost {shape[0]:.0f} lightgbm "
                  f"{shape[1]:.0f}: quorlane {rps['quorlane']:.0f}/s xgboost {rps['xgboost']:.0f}/s "
                  f"lightgbm {rps['lightgbm']:.0f}/s", flush=True)
        if features == 50:
            for threads in (1, ALL_THREADS):
                rows = int(np.clip(200_000 * threads / (trees * 2 ** depth), 4, 400))
                if args.quick:
                    rows = max(4, rows // 4)
                sample = np.ascontiguousarray(x_test[:rows])
                rows_path = os.path.join(folder, f"{name}.irows{rows}")
                sample.tofile(rows_path)
                xgb_model.set_param({"nthread": threads})
                dmatrix = xgb.DMatrix(sample, nthread=threads)
                best = alternate({
                    "quorlane": lambda: quorlane.seconds("interactions", rows_path, rows, features, threads),
                    "xgboost": lambda: timed(lambda: xgb_model.predict(dmatrix, pred_interactions=True)),
                }, args.rounds)
                entry = {"trees": trees, "depth": depth, "features": features, "threads": threads, "rows": rows,
                         "ms_per_row": {k: 1000.0 * v / rows for k, v in best.items()}}
                results["interactions"].append(entry)
                ms = entry["ms_per_row"]
                print(f"interactions {name} threads={threads} rows={rows}: quorlane {ms['quorlane']:.2f} ms/row "
                      f"xgboost {ms['xgboost']:.2f} ms/row", flush=True)

    for d in (10, 15, 20, 25):
        rows = {10: 2000, 15: 100, 20: 4, 25: 1}[d]
        out = subprocess.run([args.native, "exact", str(d), str(rows), "1"], env=dict(os.environ, OMP_NUM_THREADS="1"),
                             check=True, capture_output=True, text=True).stdout
        record = json.loads(out)
        entry = {"d": d, "rows": rows, "ms_per_row": 1000.0 * record["seconds"] / rows,
                 "peak_rss_growth_mib": record["peak_rss_growth"] / 2 ** 20}
        results["exact"].append(entry)
        print(f"exact d={d}: {entry['ms_per_row']:.3f} ms/row, peak memory growth {entry['peak_rss_growth_mib']:.1f} MiB",
              flush=True)

    write_report(results, args.out)


def write_report(results, out):
    lines = ["# SHAP throughput", "", f"{ALL_THREADS} threads available; best of alternating rounds.", "",
             "## TreeSHAP rows per second", "",
             "| trees | depth | features | threads | rows | leaves/tree (xgboost / lightgbm = quorlane) | quorlane | xgboost | lightgbm | quorlane / faster peer |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for e in results["values"]:
        r = e["rows_per_second"]
        lv = e["leaves_per_tree"]
        lines.append(f"| {e['trees']} | {e['depth']} | {e['features']} | {e['threads']} | {e['rows']} | "
                     f"{lv['xgboost']:.0f} / {lv['lightgbm and quorlane']:.0f} | {r['quorlane']:.0f} | "
                     f"{r['xgboost']:.0f} | {r['lightgbm']:.0f} | {r['quorlane'] / max(r['xgboost'], r['lightgbm']):.2f} |")
    lines += ["", "## Interaction values, ms per row (50 features)", "",
              "| trees | depth | threads | rows | quorlane | xgboost | xgboost / quorlane |", "|---|---|---|---|---|---|---|"]
    for e in results["interactions"]:
        m = e["ms_per_row"]
        lines.append(f"| {e['trees']} | {e['depth']} | {e['threads']} | {e['rows']} | {m['quorlane']:.2f} | "
                     f"{m['xgboost']:.2f} | {m['xgboost'] / m['quorlane']:.1f} |")
    lines += ["", "## Exact method, one thread (20 trees of depth 4)", "", "| d | rows | ms per row | peak memory growth (MiB) |",
              "|---|---|---|---|"]
    for e in results["exact"]:
        lines.append(f"| {e['d']} | {e['rows']} | {e['ms_per_row']:.3f} | {e['peak_rss_growth_mib']:.1f} |")
    text = "\n".join(lines) + "\n"
    print(text)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".md", "w") as f:
        f.write(text)
    with open(out + ".json", "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
