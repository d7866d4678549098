"""The texts of a training call's failed allocations: what could not be
allocated and what to lower, the hints offered only where they would lower
the memory."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

# Makes the call of the JSON configuration argv[1] under an address-space
# limit of what the process maps, once its arguments and the worker pool
# exist, plus "limit_mib", and prints the exception's type and text.
CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _quorlane

    config = json.loads(sys.argv[1])
    rng = np.random.default_rng(3)
    rows, features = config["rows"], config["features"]
    x = rng.normal(size=(rows, features)).astype(np.float32)
    if config["call"] == "joint":
        outputs = config["outputs"]
        targets = [rng.normal(size=rows).tolist() for _ in range(outputs)]

        def call():
            _quorlane.train_joint_multi_label_ranker(
                x_values=x.ravel().tolist(), row_count=rows, feature_count=features, targets_per_output=targets,
                n_outputs=outputs, per_output_objective_names=["squared_error"] * outputs, group_id=None,
                n_estimators=1, learning_rate=0.3, seed=1, max_depth=3, min_data_in_leaf=1, lambda_l2=1.0,
                max_bin=255)
    else:
        kwargs = dict(config["kwargs"])
        categories = config.get("categories")
        if categories:
            # The last column is the categorical one; its values are
            # placeholders for the category ids.
            kwargs.update(categorical_feature_indices=[features - 1], categorical_feature_values_list=[
                [f"c{i % categories}" for i in range(rows)]])
        values, targets = x.tobytes(), x[:, 0].copy().tobytes()

        def call():
            _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values, rows, features, targets, 0.1, 3, 1.0, 1.0, 0.0, 7, True, rounds=1,
                training_policy="manual", **kwargs)
    small = rng.normal(size=(2_000, 4)).astype(np.float32)
    _quorlane.train_regression_artifact_dense_with_summary_bytes(
        small.tobytes(), 2_000, 4, small[:, 0].copy().tobytes(), 0.1, 3, 1.0, 1.0, 0.0, 7, True, rounds=1,
        training_policy="manual")
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + config["limit_mib"] * 2**20, resource.RLIM_INFINITY))
    try:
        call()
        print(json.dumps(["trained", ""]))
    except (ValueError, MemoryError) as error:
        print(json.dumps([type(error).__name__, str(error)]))
""")


def outcome(config):
    child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(config)], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    return tuple(json.loads(child.stdout.strip().splitlines()[-1]))


BINNED = "could not allocate the binned training data (65534 rows x 200 features); pass fewer rows or features"
EIGHT_BIT_HINT = ", or a continuous_binning_max_bins of 255 or less (8-bit bins)"
# The binned matrix of 65,534 rows x 200 features at 16-bit bins does not fit
# in 40 MiB.
SHORT_OF_BINS = dict(call="single", rows=65_534, features=200, limit_mib=40)

CASES = {
    # 8-bit bins halve the binned matrix.
    "1,023 bins": (dict(SHORT_OF_BINS, kwargs=dict(continuous_binning_max_bins=1_023)), BINNED + EIGHT_BIT_HINT),
    "1,023 bins, 200 native categories": (
        dict(SHORT_OF_BINS, categories=200, kwargs=dict(continuous_binning_max_bins=1_023, max_cat_threshold=1_000)),
        BINNED + EIGHT_BIT_HINT),
    # Target-encoded beyond max_cat_threshold: 8-bit bins hold the rest.
    "1,023 bins, 800 target-encoded categories": (
        dict(SHORT_OF_BINS, categories=800, kwargs=dict(continuous_binning_max_bins=1_023, max_cat_threshold=500)),
        BINNED + EIGHT_BIT_HINT),
    # Category ids stay below the missing bin: 255 bins would refuse the
    # 800-category column.
    "1,023 bins, 800 native categories": (
        dict(SHORT_OF_BINS, categories=800, kwargs=dict(continuous_binning_max_bins=1_023, max_cat_threshold=1_000)),
        BINNED),
    # 5,000 target lists of 1,000 rows are most of the copies.
    "joint, 5,000 outputs": (
        dict(call="joint", rows=1_000, features=4, outputs=5_000, limit_mib=8),
        "could not allocate the copies of the training arguments; pass fewer rows or features, or lower n_outputs"),
}


@pytest.mark.parametrize("name", CASES)
def test_a_failed_allocation_names_what_to_lower(name):
    config, message = CASES[name]
    assert outcome(config) == ("MemoryError", message)


# The first training call of a fresh process: a joint fit of 40,000 rows x 10
# integer columns with 16 outputs, squared-error or ranking ones, under an
# address-space limit of what the process maps beforehand plus argv[2] MiB.
# Prints the exception's type and text.
FIRST_JOINT_FIT = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _quorlane

    objective, limit_mib = sys.argv[1], float(sys.argv[2])
    rng = np.random.default_rng(11)
    rows, features, outputs = 40_000, 10, 16
    x = rng.integers(0, 64, size=(rows, features)).astype(np.float32).ravel().tolist()
    if objective == "squared_error":
        targets = [rng.normal(size=rows).astype(np.float32).tolist() for _ in range(outputs)]
        group_id = None
    else:
        targets = [rng.integers(0, 5, size=rows).astype(np.float32).tolist() for _ in range(outputs)]
        group_id = (np.arange(rows) // 40).tolist()
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(limit_mib * 2**20), resource.RLIM_INFINITY))
    try:
        _quorlane.train_joint_multi_label_ranker(
            x, rows, features, targets, outputs, [objective] * outputs, group_id, 2, 0.1, 7, 8, 5, 1.0, 255)
        print(json.dumps(["trained", ""]))
    except (ValueError, MemoryError) as error:
        print(json.dumps([type(error).__name__, str(error)]))
""")

# What a training call's MemoryError says: what it could not allocate, then
# what to lower.
NAMED_SHORTAGE = re.compile(r"could not allocate [^;]+; (pass fewer|lower) [^;]+")


@pytest.mark.parametrize("objective", ["squared_error", "rank:ndcg"])
def test_a_joint_fit_short_of_memory_raises_memory_error_with_its_text(objective):
    # The outputs' gradients are worked out by the single-output objectives,
    # whose failures become the joint trainer's ValueError: a memory
    # shortage among them stays a MemoryError that names what to lower.
    env = dict(os.environ, OMP_NUM_THREADS="5")
    child = subprocess.run([sys.executable, "-c", FIRST_JOINT_FIT, objective, "9.4"], capture_output=True,
                           text=True, env=env, timeout=300)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    kind, message = json.loads(child.stdout.strip().splitlines()[-1])
    assert kind == "MemoryError" and NAMED_SHORTAGE.fullmatch(message), (kind, message)


# A first fit whose pool threads start with every allocation beyond their
# first byte failing (argv[1] "short"), or as usual ("usual"). Prints the
# sha256 of the artifact bytes, or the exception's type and text.
POOL_STARTED_SHORT = textwrap.dedent("""
    import ctypes, hashlib, json, sys
    import numpy as np
    import _quorlane

    rng = np.random.default_rng(5)
    x = rng.normal(size=(5_000, 10)).astype(np.float32)
    y = (x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.normal(size=5_000)).astype(np.float32)
    if sys.argv[1] == "short":
        shim = ctypes.CDLL(None)
        shim.quorlane_test_fail_other_threads_allocations_from.argtypes = [ctypes.c_size_t]
        shim.quorlane_test_fail_other_threads_allocations_from(2)
    try:
        trained = _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), 5_000, 10, y.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=5,
            training_policy="manual")
        print(json.dumps(["trained", hashlib.sha256(trained.artifact_bytes).hexdigest()]))
    except Exception as error:
        print(json.dumps([type(error).__name__, str(error)]))
""")


def test_pool_threads_short_of_memory_as_they_start_leave_the_fit_to_the_calling_thread(failing_malloc):
    # A pool thread sets up its C++ exception state as it starts, which the
    # C library allocates and, failing, ends the process with exit code 127
    # ("cannot allocate memory for thread-local data"), as a first fit under
    # an address-space limit that leaves room for a thread's stack and
    # little more did. A thread that memory is that short for ends instead,
    # and the fit trains without it, to the same model.
    def run(mode, preload=None):
        env = dict(os.environ, OMP_NUM_THREADS="4")
        if preload:
            env["LD_PRELOAD"] = preload
        child = subprocess.run([sys.executable, "-c", POOL_STARTED_SHORT, mode], capture_output=True, text=True,
                               env=env, timeout=300)
        assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
        return json.loads(child.stdout.strip().splitlines()[-1])

    usual = run("usual")
    assert usual[0] == "trained"
    assert run("short", failing_malloc) == usual
