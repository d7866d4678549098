"""What a training call keeps after it returns, and what repeating it costs.

    PYTHONPATH=build-dev/src/python python3 bench/memory_after_fit_bench.py [--repeats 6] [--processes 1]
        [--large] [--only 'TEXT|TEXT'] [--previous OTHER_BUILD/src/python]

For each configuration, in a fresh process (no fit before it, so the first
call also starts the worker pool), the call is made --repeats times, its
result dropped after each. The table shows:
- peak: the most resident memory the call adds (VmHWM, reset before each
  call, less the resident size before the first call), the first call's;
- kept: what the process holds resident after the call, less the resident
  size before the first call, after the first, second and last call (the
  result deleted: none of it is the call's result);
- space: the same for the address space (VmSize), after the last call;
- first / repeat: the seconds of the first call and the median of the
  others.
--processes runs that many fresh processes per configuration and shows the
largest sizes and the median times. With --previous another build runs
every configuration beside this one, the two taking turns at going first,
so both see the same machine.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import gc, json, sys, time
    import numpy as np
    import _quorlane

    config = json.loads(sys.argv[1])
    repeats = int(sys.argv[2])

    def status_bytes(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")

    rng = np.random.default_rng(5)
    rows, features = config["rows"], config["features"]
    if config.get("integer"):
        x = np.stack([rng.integers(0, config["integer"], size=rows) for _ in range(features)], axis=1)
    else:
        x = rng.normal(size=(rows, features))
    x = x.astype(np.float32)
    y = x[:, 0] + np.sin(x[:, 1] / 100.0) + 0.3 * rng.normal(size=rows)
    kwargs = dict(config.get("kwargs", {}))
    if config.get("classes"):
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, config["classes"] + 1)[1:-1]))
        kwargs.update(objective="multiclass_softmax", num_classes=config["classes"])
    y = y.astype(np.float32)

    if config.get("joint"):
        outputs = config["joint"]
        x_list = x.ravel().tolist()
        targets = [(y + 0.1 * k).tolist() for k in range(outputs)]
        def call():
            return _quorlane.train_joint_multi_label_ranker(
                x_list, rows, features, targets, outputs, ["squared_error"] * outputs, None,
                config.get("rounds", 1), 0.1, 7, config["depth"], 5, 1.0, config["bins"], **kwargs)
    else:
        values, target_bytes = x.tobytes(), y.tobytes()
        def call():
            return _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values, rows, features, target_bytes, 0.1, config["depth"], 1.0, 1.0, 0.0, 7, True,
                rounds=config.get("rounds", 1), training_policy="manual",
                continuous_binning_max_bins=config["bins"], **kwargs)
    del x, y
    gc.collect()

    base_rss, base_size = status_bytes("VmRSS:"), status_bytes("VmSize:")
    calls = []
    for _ in range(repeats):
        reset_peak()
        start = time.perf_counter()
        try:
            result, outcome = call(), "trained"
        except (ValueError, MemoryError) as error:
            result, outcome = None, f"{type(error).__name__}: {error}"
        seconds = time.perf_counter() - start
        peak = status_bytes("VmHWM:")
        del result
        gc.collect()
        calls.append(dict(seconds=seconds, peak=peak - base_rss, kept=status_bytes("VmRSS:") - base_rss,
                          space=status_bytes("VmSize:") - base_size, outcome=outcome))
    print(json.dumps(calls))
""")

# Integer columns of many values read as bins, every value a bin of its own:
# the histograms then hold a slot per distinct value.
CONFIGS = [
    dict(name="level depth 8, 255 bins, 200,000 x 50", rows=200_000, features=50, depth=8, bins=255, rounds=5),
    dict(name="leaf 255 leaves, 255 bins, 200,000 x 50", rows=200_000, features=50, depth=12, bins=255, rounds=5,
         kwargs=dict(tree_growth="leaf", max_leaves=255)),
    dict(name="level depth 10, 255 bins, 5,000 x 2,000", rows=5_000, features=2_000, depth=10, bins=255),
    dict(name="leaf 1,023 leaves, 65,535 bins, 10,000 x 20 int", rows=10_000, features=20, depth=20,
         bins=65_535, integer=65_534, kwargs=dict(tree_growth="leaf", max_leaves=1_023, min_data_in_leaf=5)),
    dict(name="level depth 12, 65,535 bins, 20,000 x 20", rows=20_000, features=20, depth=12, bins=65_535),
    dict(name="3 classes, leaf 1,023, 1,023 bins, 200,000 x 30", rows=200_000, features=30, depth=20,
         bins=1_023, classes=3, kwargs=dict(tree_growth="leaf", max_leaves=1_023)),
    dict(name="8 classes, leaf 255, 65,535 bins, 20,000 x 20", rows=20_000, features=20, depth=12,
         bins=65_535, classes=8, kwargs=dict(tree_growth="leaf", max_leaves=255)),
    dict(name="8 classes, leaf 255, 255 bins, 2,000,000 x 10", rows=2_000_000, features=10, depth=12,
         bins=255, classes=8, kwargs=dict(tree_growth="leaf", max_leaves=255)),
    dict(name="linear leaves, depth 10, 1,023 bins, 20,000 x 20", rows=20_000, features=20, depth=10,
         bins=1_023, rounds=2, kwargs=dict(leaf_model="linear")),
    dict(name="joint 32 outputs, depth 12, 5,000 x 200 int", rows=5_000, features=200, depth=12, bins=255,
         integer=255, joint=32, rounds=2),
    dict(name="joint 8 outputs, depth 8, 200,000 x 50 int", rows=200_000, features=50, depth=8, bins=255,
         integer=255, joint=8, rounds=3),
]
LARGE = [
    dict(name="leaf 1,023 leaves, 65,535 bins, 40,000 x 20 int", rows=40_000, features=20, depth=20,
         bins=65_535, integer=65_534, kwargs=dict(tree_growth="leaf", max_leaves=1_023, min_data_in_leaf=5)),
]


def run(config, repeats, path):
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(config), str(repeats)],
                           capture_output=True, text=True, timeout=7200, env=env)
    if child.returncode != 0:
        raise SystemExit(f"{config['name']}: exit {child.returncode}: {child.stderr.strip()[-400:]}")
    return json.loads(child.stdout.strip().splitlines()[-1])


def gib(value):
    return f"{value / 2**30:6.2f}"


def row(label, processes):
    """One build's figures over its processes: the largest peak and kept
    sizes, the median first and repeated call."""
    failed = [c["outcome"] for calls in processes for c in calls if c["outcome"] != "trained"]
    if failed:
        label += f" ({len(failed)} not trained: {failed[0][:60]})"

    def largest(figure):
        return max(figure(calls) for calls in processes)

    first = statistics.median(calls[0]["seconds"] for calls in processes)
    repeat = statistics.median(statistics.median(c["seconds"] for c in calls[1:]) for calls in processes
                               if len(calls) > 1) if len(processes[0]) > 1 else float("nan")
    return (f"{label:52} {gib(largest(lambda c: c[0]['peak']))} {gib(largest(lambda c: c[0]['kept']))} "
            f"{gib(largest(lambda c: c[min(1, len(c) - 1)]['kept']))} {gib(largest(lambda c: c[-1]['kept']))} "
            f"{gib(largest(lambda c: c[-1]['space']))} {first:7.2f} {repeat:7.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=6, help="calls per process")
    parser.add_argument("--processes", type=int, default=1, help="fresh processes per configuration and build")
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--only", default="", help="configurations whose names hold one of these texts, | between")
    parser.add_argument("--previous", default="", help="PYTHONPATH of another build, run beside this one")
    args = parser.parse_args()
    configs = CONFIGS + (LARGE if args.large else [])
    if args.only:
        wanted = args.only.split("|")
        configs = [c for c in configs if any(w in c["name"] for w in wanted)]
    print(f"GiB and seconds; kept after the first, second and last of {args.repeats} calls; "
          f"{args.processes} process(es) per build: largest sizes, median times")
    print(f"{'configuration':52} {'peak':>6} {'kept1':>6} {'kept2':>6} {'keptN':>6} {'space':>6} "
          f"{'first':>7} {'repeat':>7}")
    for config in configs:
        this, previous = [], []
        builds = [("", this)] + ([(args.previous, previous)] if args.previous else [])
        for p in range(args.processes):
            # The builds take turns at going first: a process that follows
            # another one finds the memory that one freed ready to use.
            for path, runs in builds if p % 2 == 0 else builds[::-1]:
                runs.append(run(config, args.repeats, path))
        print(row(config["name"], this), flush=True)
        if args.previous:
            print(row("  previous build", previous), flush=True)


if __name__ == "__main__":
    main()
