"""Peak memory and time of one training round at a given bin budget.

    PYTHONPATH=build-dev/src/python python3 bench/histogram_memory_bench.py ROWS FEATURES DEPTH MAX_BINS [NAME=VALUE ...]

Trains one round (`training_policy="manual"`) on ROWS x FEATURES normal
columns at `max_depth=DEPTH` and `continuous_binning_max_bins=MAX_BINS`, with
any further training arguments given as NAME=VALUE (integers or strings), and
prints the fit's wall time, the process's peak RSS (VmHWM, Python and NumPy
included) and whether the fit trained or was refused for its projected
histogram memory. Run each setting in a fresh process: the peak is the
process's. For example `1000 40 12 65535` and
`3811 127 20 65535 min_data_in_leaf=4`.
"""
import sys
import time

import numpy as np

import _quorlane


def main(argv):
    rows, features, depth, max_bins = (int(a) for a in argv[:4])
    extra = {}
    for item in argv[4:]:
        name, value = item.split("=", 1)
        extra[name] = int(value) if value.isdigit() else value
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    y = (x[:, 0] + np.sin(x[:, 1]) + 0.1 * rng.normal(size=rows)).astype(np.float32)
    start = time.perf_counter()
    try:
        _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), rows, features, y.tobytes(), 0.1, depth, 1.0, 1.0, 0.0, 7, True, rounds=1,
            training_policy="manual", continuous_binning_max_bins=max_bins, **extra)
        outcome = "trained"
    except ValueError as error:
        outcome = f"refused: {error}"
    seconds = time.perf_counter() - start
    with open("/proc/self/status") as status:
        peak_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    settings = "".join(f", {name}={value}" for name, value in extra.items())
    print(f"{rows} x {features}, depth {depth}, {max_bins} bins{settings}: {seconds:.3f} s, "
          f"peak RSS {peak_kb / 1024:.0f} MB, {outcome}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
