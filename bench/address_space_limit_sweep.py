"""Fits under address-space limits, each in a fresh process: how they end.

    PYTHONPATH=build/dev/src/python python3 bench/address_space_limit_sweep.py \
        [--processes 3000] [--jobs 4] [--seed 1] [--min-mib 8] [--max-mib 800]

Each process makes its data, sets an address-space limit (RLIMIT_AS) of
what it maps then plus a drawn amount, and runs one fit, which starts the
worker pool under that limit. What a process runs is drawn from the seed:
- the fit: a joint fit (train_joint_multi_label_ranker, 2 to 32
  squared-error outputs), a single-output regression, a four-class
  multiclass fit, or a regression with linear leaves, on a drawn number of
  rows, features and depth;
- OMP_NUM_THREADS, 1 to 8;
- the limit, log-uniform between --min-mib and --max-mib above the mapped
  size, so that some fits train, some are refused by the memory check and
  some run out of memory at every stage of a fit.

A process should end by returning: after training, or after the fit raised
MemoryError or ValueError, which it catches. Prints one line per kind of fit
with how many of its processes trained, raised MemoryError, raised
ValueError, raised another Python exception, ended with exit code 127 and
the C library's "cannot allocate memory for thread-local data" (a
thread-local block that could not be allocated), were killed by a signal,
or ended otherwise; then the totals, the processes that ended otherwise
than by returning or raising a Python exception (the goal is none), and
for each of those its kind, threads, limit and seed with the end of its
standard error, from which one can rerun it (--only-seed SEED).
"""
import argparse
import collections
import concurrent.futures
import json
import math
import os
import random
import signal
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _quorlane

    case = json.loads(sys.argv[1])
    rng = np.random.default_rng(case["seed"])
    rows, features = case["rows"], case["features"]
    if case["kind"] == "joint":
        outputs = case["outputs"]
        x = rng.integers(0, 64, size=(rows, features)).astype(np.float32).ravel().tolist()
        targets = [rng.normal(size=rows).astype(np.float32).tolist() for _ in range(outputs)]

        def fit():
            _quorlane.train_joint_multi_label_ranker(
                x, rows, features, targets, outputs, ["squared_error"] * outputs, None, case["rounds"], 0.1, 7,
                case["depth"], 5, 1.0, 255)
    else:
        values = rng.normal(size=(rows, features)).astype(np.float32)
        if case["kind"] == "multiclass":
            target = np.minimum(np.abs(values[:, 0]) * 2, 3).astype(np.int32).astype(np.float32)
            extra = dict(objective="multiclass_softmax", num_classes=4)
        else:
            target = (values[:, 0] + np.sin(values[:, 1]) + 0.3 * rng.normal(size=rows)).astype(np.float32)
            extra = dict(leaf_model="linear") if case["kind"] == "linear" else {}
        values_bytes, target_bytes = values.tobytes(), target.tobytes()

        def fit():
            _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values_bytes, rows, features, target_bytes, 0.1, case["depth"], 1.0, 1.0, 0.0, 7, True,
                rounds=case["rounds"], training_policy="manual", **extra)

    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(case["limit_mib"] * 2**20), resource.RLIM_INFINITY))
    try:
        fit()
        print("trained")
    except (MemoryError, ValueError) as error:
        print(type(error).__name__)
""")

KINDS = ["joint", "single", "multiclass", "linear"]
OUTCOMES = ["trained", "MemoryError", "ValueError", "other exception", "exit 127 (ABORT)", "signal", "other end"]
RETURNED = {"trained", "MemoryError", "ValueError", "other exception"}


def draw_case(seed, min_mib, max_mib):
    draw = random.Random(seed)
    kind = draw.choice(KINDS)
    case = dict(seed=seed, kind=kind, threads=draw.randint(1, 8),
                limit_mib=round(math.exp(draw.uniform(math.log(min_mib), math.log(max_mib))), 1))
    if kind == "joint":
        case.update(rows=draw.choice([2_000, 5_000, 10_000]), features=draw.choice([20, 100, 200]),
                    outputs=draw.choice([2, 8, 32]), depth=draw.randint(4, 12), rounds=2)
    else:
        case.update(rows=draw.choice([5_000, 50_000, 200_000]), features=draw.choice([10, 50]),
                    depth=draw.randint(4, 14), rounds=3)
    return case


def run_case(case, python_path):
    env = dict(os.environ, OMP_NUM_THREADS=str(case["threads"]), PYTHONPATH=python_path)
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True,
                               env=env, timeout=600)
    except subprocess.TimeoutExpired:
        return case, "other end", "timed out"
    last = child.stdout.strip().splitlines()[-1:] or [""]
    if child.returncode == 0 and last[0] in ("trained", "MemoryError", "ValueError"):
        return case, last[0], ""
    if child.returncode == 1 and "Traceback" in child.stderr:
        return case, "other exception", child.stderr[-300:]
    if child.returncode == 127 and "cannot allocate memory for thread-local data" in child.stderr:
        return case, "exit 127 (ABORT)", child.stderr[-300:]
    if child.returncode < 0:
        return case, "signal", f"{signal.Signals(-child.returncode).name}: {child.stderr[-300:]}"
    return case, "other end", f"exit {child.returncode}: {child.stderr[-300:]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--processes", type=int, default=3000)
    parser.add_argument("--jobs", type=int, default=4, help="processes at once")
    parser.add_argument("--seed", type=int, default=1, help="seed of the first process; the others follow it")
    parser.add_argument("--min-mib", type=float, default=8)
    parser.add_argument("--max-mib", type=float, default=800)
    parser.add_argument("--only-seed", type=int, help="run only the process of this seed")
    args = parser.parse_args()
    python_path = os.environ.get("PYTHONPATH", "")
    seeds = [args.only_seed] if args.only_seed is not None else range(args.seed, args.seed + args.processes)
    cases = [draw_case(seed, args.min_mib, args.max_mib) for seed in seeds]

    counts = collections.defaultdict(collections.Counter)
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for case, outcome, detail in pool.map(lambda case: run_case(case, python_path), cases):
            counts[case["kind"]][outcome] += 1
            if outcome not in RETURNED:
                failures.append((case, outcome, detail))

    width = max(len(outcome) for outcome in OUTCOMES)
    print(f"{'':12}" + "".join(f"{outcome:>{width + 2}}" for outcome in OUTCOMES))
    total = collections.Counter()
    for kind in KINDS:
        total.update(counts[kind])
        print(f"{kind:12}" + "".join(f"{counts[kind][outcome]:>{width + 2}}" for outcome in OUTCOMES))
    print(f"{'all':12}" + "".join(f"{total[outcome]:>{width + 2}}" for outcome in OUTCOMES))
    print(f"processes: {len(cases)}; ended otherwise than by returning or raising a Python exception: "
          f"{len(failures)}")
    for case, outcome, detail in failures:
        print(f"  {outcome}: {case['kind']}, {case['threads']} threads, limit {case['limit_mib']} MiB, "
              f"seed {case['seed']}: {' | '.join(detail.strip().splitlines())[-200:]}")


if __name__ == "__main__":
    main()
