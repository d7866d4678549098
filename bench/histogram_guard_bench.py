"""How close the histogram memory check comes to what fits really take.

    PYTHONPATH=build-dev/src/python python3 bench/histogram_guard_bench.py [--large] [--only NAME,...] [--busy K]

For each configuration of the table, in fresh processes (each starts the
worker pool with a small fit first, as a session would, and measures from
there):
- growth: the peak address space the fit adds (VmPeak after it, less the
  address space mapped before it), with no limit;
- needs: the smallest address-space limit above the mapped size under which
  the fit trains, found by bisection (to 1% of the growth), and how the fit
  fails just below it: where the check projects more than the fit takes, it
  refuses below its projection, so needs / growth is the projection's ratio
  to the growth; where it projects less, the fit's own allocation fails
  first (a MemoryError just below, and a ratio of about 1.0);
- the outcome under limits of 0.9, 1.05 and 1.25 times the growth: trained,
  refused by the check (ValueError "projected histogram memory ..."), or a
  MemoryError, with the projected and available figures of a refusal.

An address-space limit (RLIMIT_AS) stands in for a container's memory limit:
both are read by the check, and under RLIMIT_AS a fit that outgrows the
limit fails an allocation instead of being killed. --large adds the two
configurations of 9 to 10 GB. --busy K runs K copies of each configuration's
fit, without a limit, over and over beside its measurements: whether a fit
trains under a limit must not depend on how busy the CPUs are.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    import _quorlane

    config = json.loads(sys.argv[1])
    limit_mib = float(sys.argv[2])

    def page_bytes(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))

    rng = np.random.default_rng(5)
    rows, features = config["rows"], config["features"]
    if config.get("integer"):
        # Integer columns read as bins: every value a bin of its own.
        x = np.stack([rng.integers(0, config["integer"], size=rows) for _ in range(features)], axis=1)
    else:
        x = rng.normal(size=(rows, features))
    x = x.astype(np.float32)
    y = x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.normal(size=rows)
    kwargs = dict(config.get("kwargs", {}))
    if config.get("classes"):
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, config["classes"] + 1)[1:-1]))
        kwargs.update(objective="multiclass_softmax", num_classes=config["classes"])
    values, targets = x.tobytes(), y.astype(np.float32).tobytes()
    del x, y

    small = np.random.default_rng(0).normal(size=(2_000, 4)).astype(np.float32)
    _quorlane.train_regression_artifact_dense_with_summary_bytes(
        small.tobytes(), 2_000, 4, small[:, 0].copy().tobytes(), 0.1, 3, 1.0, 1.0, 0.0, 7, True, rounds=1,
        training_policy="manual")
    mapped = page_bytes("VmSize:")
    if limit_mib > 0:
        resource.setrlimit(resource.RLIMIT_AS, (mapped + int(limit_mib * 2**20), resource.RLIM_INFINITY))
    start = time.perf_counter()
    try:
        _quorlane.train_regression_artifact_dense_with_summary_bytes(
            values, rows, features, targets, 0.1, config["depth"], 1.0, 1.0, 0.0, 7, True,
            rounds=config.get("rounds", 1), training_policy="manual",
            continuous_binning_max_bins=config["bins"], **kwargs)
        outcome, message = "trained", ""
    except ValueError as error:
        outcome, message = "refused", str(error)
    except MemoryError as error:
        outcome, message = "MemoryError", str(error)
    print(json.dumps({"outcome": outcome, "message": message, "seconds": time.perf_counter() - start,
                      "growth_mib": (page_bytes("VmPeak:") - mapped) / 2**20}))
""")

GROUPS = [[0, 1, 2, 3, 4], list(range(5, 20))]
CONFIGS = [
    # name, rows, features, depth, bins, extra
    dict(name="level, 65,535 bins, interaction constraints", rows=20_000, features=20, depth=12, rounds=2,
         bins=65_535, kwargs=dict(interaction_constraints=GROUPS)),
    dict(name="the same, integer columns", rows=20_000, features=20, depth=12, rounds=2, bins=65_535,
         integer=65_534, kwargs=dict(interaction_constraints=GROUPS)),
    dict(name="level, 65,535 bins", rows=20_000, features=20, depth=12, rounds=2, bins=65_535),
    dict(name="leaf-wise 255 leaves, 65,535 bins", rows=20_000, features=20, depth=12, rounds=2, bins=65_535,
         kwargs=dict(tree_growth="leaf", max_leaves=255)),
    dict(name="leaf-wise 4,095 leaves, 255 bins", rows=200_000, features=30, depth=20, bins=255,
         kwargs=dict(tree_growth="leaf", max_leaves=4_095)),
    dict(name="level depth 14, 255 bins", rows=200_000, features=40, depth=14, bins=255),
    dict(name="level depth 10, 1,023 bins, linear leaves", rows=20_000, features=20, depth=10, rounds=2,
         bins=1_023, kwargs=dict(leaf_model="linear")),
    dict(name="multiclass 4 classes, 65,535 bins", rows=20_000, features=20, depth=10, rounds=1, bins=65_535,
         classes=4),
    dict(name="level depth 20, 65,535 bins, integer columns", rows=16_000, features=20, depth=20, rounds=1,
         bins=65_535, integer=65_534, kwargs=dict(min_data_in_leaf=20)),
    dict(name="multiclass 3 classes, leaf-wise 1,023 leaves, 1,023 bins", rows=100_000, features=30, depth=20,
         rounds=1, bins=1_023, classes=3, kwargs=dict(tree_growth="leaf", max_leaves=1_023)),
    dict(name="multiclass 3 classes, 65,535 bins", rows=20_000, features=20, depth=10, rounds=1, bins=65_535,
         classes=3),
    dict(name="multiclass 8 classes, 1,023 bins", rows=50_000, features=30, depth=10, rounds=1, bins=1_023,
         classes=8),
    dict(name="multiclass 8 classes, leaf-wise 255 leaves, 65,535 bins", rows=20_000, features=20, depth=12,
         rounds=1, bins=65_535, classes=8, kwargs=dict(tree_growth="leaf", max_leaves=255)),
]
LARGE = [
    dict(name="level depth 20, 255 bins, 200,000 x 50", rows=200_000, features=50, depth=20, bins=255,
         kwargs=dict(min_data_in_leaf=1)),
    dict(name="level depth 12, 65,535 bins, 100,000 x 10", rows=100_000, features=10, depth=12, bins=65_535),
]

# The same fit over and over, without a limit: the load of --busy.
BUSY = "import subprocess, sys\nCHILD = " + repr(CHILD) + "\nwhile True:\n    subprocess.run([sys.executable, '-c', CHILD, sys.argv[1], '0'])\n"


REFUSAL = re.compile(r"projected histogram memory (\S+ \S+) exceeds the (\S+ \S+) available")


def run(config, limit_mib):
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(config), str(limit_mib)],
                           capture_output=True, text=True, timeout=3600)
    if child.returncode != 0:
        return {"outcome": f"exit {child.returncode}", "message": child.stderr.strip()[-200:], "growth_mib": 0.0}
    return json.loads(child.stdout.strip().splitlines()[-1])


def describe(result):
    if result["outcome"] == "refused":
        match = REFUSAL.search(result["message"])
        return f"refused ({match.group(1)} > {match.group(2)})" if match else f"refused: {result['message']}"
    if result["outcome"] == "MemoryError":
        return f"MemoryError({result['message'][:60]!r})"
    return result["outcome"]


def needs(config, growth_mib):
    """The smallest limit (MiB above the mapped size) under which the fit
    trains, and how it fails just below that limit."""
    low, high = 0.5 * growth_mib, 1.5 * growth_mib
    if run(config, high)["outcome"] != "trained":
        return None, None
    below = None
    while high - low > 0.01 * growth_mib:
        middle = (low + high) / 2
        result = run(config, middle)
        if result["outcome"] == "trained":
            high = middle
        else:
            low, below = middle, result
    return high, below


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--only", default="")
    parser.add_argument("--busy", type=int, default=0,
                        help="run this many copies of each configuration's fit, without a limit, beside it")
    args = parser.parse_args()
    configs = CONFIGS + (LARGE if args.large else [])
    if args.only:
        wanted = args.only.split(",")
        configs = [c for c in configs if any(w in c["name"] for w in wanted)]
    print(f"{'configuration':48} {'growth':>9} {'needs':>9} {'ratio':>6}  under 0.9 / 1.05 / 1.25 x growth")
    for config in configs:
        busy = [subprocess.Popen([sys.executable, "-c", BUSY, json.dumps(config)], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True) for _ in range(args.busy)]
        try:
            measure(config)
        finally:
            for process in busy:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def measure(config):
    free = run(config, 0)
    growth = free["growth_mib"]
    if free["outcome"] != "trained":
        print(f"{config['name']:48} unlimited: {describe(free)}")
        return
    need, below = needs(config, growth)
    outcomes = [describe(run(config, factor * growth)) for factor in (0.9, 1.05, 1.25)]
    need_text = f"{need / 1024:7.2f} G" if need is not None else "   > 1.5x"
    ratio = f"{need / growth:6.3f}" if need is not None else "     -"
    print(f"{config['name']:48} {growth / 1024:7.2f} G {need_text} {ratio}  {' / '.join(outcomes)}",
          flush=True)
    if below is not None:
        print(f"{'':48} just below {need_text.strip()}: {describe(below)}", flush=True)


if __name__ == "__main__":
    main()
