"""Seconds per boosting round of the joint multi-output trainer, beside K
separate single-output quorlane fits and XGBoost's multi-output trees.

    bash bench/build.sh bench_joint   # installs Google Benchmark where it is missing, builds build-bench
    bash bench/venv.sh bench/joint_bench.py [--shapes 200000x50x4,1000000x20x8] [--pairs 3]

Shapes (rows x features x K, --shapes): 100k and 1M rows of 100 features with
K = 1, 4 and 8, then 200k x 50 x 4 and 1M x 20 x 8. Data: integer values
0..254 (so 255 value bins everywhere) and K squared-error targets, generated
exactly as bench/native/bench_joint.cpp generates them. Settings shared by the three systems: learning rate 0.1,
L2 1, at least 20 rows (hessian 20) per leaf, no sampling; level-wise at
depth 6, or leaf-wise with 63 leaves and depth at most 19; the same rounds
(10 below 1M rows, 3 at 1M) and the same thread count.

- joint: the native benchmark program, training time only (binning and the
  Python boundary of train_joint_multi_label_ranker excluded).
- single: K calls of train_regression_artifact_dense_with_summary_bytes, one
  per output, summed; their native training seconds (binning excluded).
- xgboost: xgb.train with tree_method "hist", multi_strategy
  "multi_output_tree", max_bin 256 on a prebuilt QuantileDMatrix.
- previous (--previous PATH, optional): another build of bench_joint, for
  example the main branch's, run in the same pairs as the joint trainer.

--systems picks the columns to measure (joint,single,xgboost by default).

OpenMP waits passively when --omp-wait-policy is passive, or auto and the
load average is above half the cores (a spinning team stalls whenever
another process holds a core; every system here uses libgomp, so all three
get the same setting). Every configuration runs the three systems one after
the other, --pairs times; the table gives the median seconds per round and the median of the
per-pair ratios to the joint trainer (the machine's speed drifts between
pairs, not within one). Results go to bench/results/latest-joint.{md,json}.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

DEFAULT_SHAPES = ("100000x100x1,100000x100x4,100000x100x8,1000000x100x1,1000000x100x4,1000000x100x8,"
                  "200000x50x4,1000000x20x8")
GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def mix(x):
    x = x + GOLDEN
    x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def make_data(rows, features, outputs):
    with np.errstate(over="ignore"):
        bins = (mix(np.arange(rows * features, dtype=np.uint64)) % np.uint64(255)).astype(np.uint8)
        bins = bins.reshape(rows, features)
        r = np.arange(rows, dtype=np.uint64)
        targets = np.empty((rows, outputs), dtype=np.float32)
        for k in range(outputs):
            w = (mix(np.arange(8, dtype=np.uint64) + np.uint64(1000 + 31 * k)) % np.uint64(2001)).astype(np.float64) / 1000.0 - 1.0
            y = np.zeros(rows)
            for j in range(8):
                y += w[j] * bins[:, j].astype(np.float64) / 254.0
            y += (mix((np.uint64(k + 1) << np.uint64(40)) ^ r) % np.uint64(1000)).astype(np.float64) / 1000.0 - 0.5
            targets[:, k] = y.astype(np.float32)
    return bins.astype(np.float32), targets


def rounds_for(rows):
    return 3 if rows >= 1_000_000 else 10


def worker_single(rows, features, outputs, leaf, threads):
    import _quorlane
    x, y = make_data(rows, features, outputs)
    x_bytes = x.tobytes()
    seconds = 0.0
    for k in range(outputs):
        kwargs = dict(values_bytes=x_bytes, row_count=rows, feature_count=features,
                      targets_bytes=np.ascontiguousarray(y[:, k]).tobytes(), learning_rate=0.1,
                      row_subsample=1.0, col_subsample=1.0, min_validation_improvement=0.0, seed=7,
                      deterministic=True, rounds=rounds_for(rows), min_data_in_leaf=20, lambda_l1=0.0,
                      lambda_l2=1.0, min_child_hessian=1e-3, min_split_gain=0.0, training_policy="manual",
                      continuous_binning_strategy="quantile", continuous_binning_max_bins=255,
                      objective="squared_error", tree_growth="leaf" if leaf else "level")
        if leaf:
            kwargs.update(max_depth=19, max_leaves=63)
        else:
            kwargs.update(max_depth=6)
        result = _quorlane.train_regression_artifact_dense_with_summary_bytes(**kwargs)
        seconds += result.summary.native_train_seconds
    return seconds / rounds_for(rows)


def worker_xgboost(rows, features, outputs, leaf, threads):
    import xgboost as xgb
    x, y = make_data(rows, features, outputs)
    dtrain = xgb.QuantileDMatrix(x, label=y, max_bin=256, nthread=threads)
    params = dict(tree_method="hist", multi_strategy="multi_output_tree", max_bin=256, eta=0.1, reg_lambda=1.0,
                  min_child_weight=20.0, nthread=threads, objective="reg:squarederror")
    if leaf:
        params.update(grow_policy="lossguide", max_leaves=63, max_depth=19)
    else:
        params.update(max_depth=6)
    start = time.perf_counter()
    xgb.train(params, dtrain, num_boost_round=rounds_for(rows))
    return (time.perf_counter() - start) / rounds_for(rows)


WAIT_POLICY = {}


def thread_env(threads):
    return dict(os.environ, OMP_NUM_THREADS=str(threads), **WAIT_POLICY)


def run_joint(native, rows, features, outputs, leaf, threads):
    env = thread_env(threads)
    name = f"BM_JointRound/rows:{rows}/features:{features}/K:{outputs}/leaf:{int(leaf)}/"
    out = subprocess.run([native, f"--benchmark_filter={name}",
                          "--benchmark_format=json"], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["benchmarks"][0]["s_per_round"]


def run_worker(kind, rows, features, outputs, leaf, threads):
    env = thread_env(threads)
    out = subprocess.run([sys.executable, __file__, "--worker", kind, "--shapes", f"{rows}x{features}x{outputs}",
                          "--leaf", str(int(leaf)), "--threads", str(threads)],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])["s_per_round"]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--native", default="build-bench/bench/bench_joint")
    p.add_argument("--previous", help="another build of bench_joint, timed in the same pairs")
    p.add_argument("--shapes", default=DEFAULT_SHAPES, help="rows x features x K, comma-separated")
    p.add_argument("--systems", default="joint,single,xgboost")
    p.add_argument("--growth", default="level,leaf")
    p.add_argument("--threads", default=f"1,{os.cpu_count()}")
    p.add_argument("--pairs", type=int, default=2)
    p.add_argument("--omp-wait-policy", default="auto", choices=["auto", "active", "passive", "unset"])
    p.add_argument("--worker", choices=["single", "xgboost"], help=argparse.SUPPRESS)
    p.add_argument("--leaf", type=int, default=0, help=argparse.SUPPRESS)
    args = p.parse_args()
    shapes = [tuple(map(int, shape.split("x"))) for shape in args.shapes.split(",")]
    if args.worker:
        rows, features, outputs = shapes[0]
        fn = worker_single if args.worker == "single" else worker_xgboost
        print(json.dumps({"s_per_round": fn(rows, features, outputs, bool(args.leaf), int(args.threads))}))
        return

    policy = args.omp_wait_policy
    if policy == "auto":
        policy = "passive" if os.getloadavg()[0] > os.cpu_count() / 2 else "unset"
    if policy != "unset":
        WAIT_POLICY["OMP_WAIT_POLICY"] = policy.upper()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; OMP_WAIT_POLICY "
          f"{WAIT_POLICY.get('OMP_WAIT_POLICY', 'unset')}", flush=True)
    systems = [name for name in args.systems.split(",") if name and name != "joint"]
    systems.insert(0, "joint")
    if args.previous:
        systems.insert(1, "previous")
    runners = {
        "joint": lambda *shape: run_joint(args.native, *shape),
        "previous": lambda *shape: run_joint(args.previous, *shape),
        "single": lambda *shape: run_worker("single", *shape),
        "xgboost": lambda *shape: run_worker("xgboost", *shape),
    }
    titles = {"joint": "joint", "previous": "previous joint", "single": "K single-output", "xgboost": "xgboost"}
    others = [name for name in systems if name != "joint"]
    header = ("| rows | features | K | growth | threads | "
              + " | ".join(f"{titles[name]} s/round" for name in systems)
              + "".join(f" | {titles[name]} / joint" for name in others) + " |")
    lines = [header, "|" + "---|" * (5 + len(systems) + len(others))]
    print(lines[0], flush=True)
    results = []
    for rows, features, outputs in shapes:
        for growth in args.growth.split(","):
            for threads in map(int, args.threads.split(",")):
                leaf = growth == "leaf"
                pairs = []
                for _ in range(args.pairs):
                    pairs.append({name: runners[name](rows, features, outputs, leaf, threads) for name in systems})
                medians = {name: statistics.median(p[name] for p in pairs) for name in systems}
                ratios = {name: statistics.median(p[name] / p["joint"] for p in pairs) for name in others}
                row = dict(rows=rows, features=features, outputs=outputs, growth=growth, threads=threads,
                           pairs=pairs, **medians, **{f"{name}_over_joint": ratios[name] for name in others})
                results.append(row)
                line = (f"| {rows} | {features} | {outputs} | {growth} | {threads} | "
                        + " | ".join(f"{medians[name]:.4f}" for name in systems)
                        + "".join(f" | {ratios[name]:.2f}" for name in others) + " |")
                lines.append(line)
                print(line, flush=True)
    os.makedirs("bench/results", exist_ok=True)
    with open("bench/results/latest-joint.json", "w") as f:
        json.dump(results, f, indent=1)
    with open("bench/results/latest-joint.md", "w") as f:
        f.write(f"OMP_WAIT_POLICY {WAIT_POLICY.get('OMP_WAIT_POLICY', 'unset')}\n\n" + "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
