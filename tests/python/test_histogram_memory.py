"""Histogram memory: histograms keep the bins the training columns hold, so a
65,535-bin fit on a thousand rows takes what a 1,023-bin one does; a fit
whose histograms would outgrow the memory left is refused before they do."""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorlane

REFUSAL = re.compile(r"projected histogram memory ([0-9.]+) (GB|MB) exceeds the ([0-9.]+) (GB|MB) "
                     r"available; lower continuous_binning_max_bins, max_depth or max_leaves")
# A failed allocation says what could not be allocated and what to lower.
SHORTAGE = re.compile(r"could not allocate .+; (pass fewer|lower) .+")


def megabytes(figure, unit):
    return float(figure) * (1024 if unit == "GB" else 1)


def fit(x, y, max_depth, **changes):
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(
        np.ascontiguousarray(x, dtype=np.float32).tobytes(), x.shape[0], x.shape[1], y.astype(np.float32).tobytes(),
        0.1, max_depth, 1.0, 1.0, 0.0, 7, True, rounds=1, training_policy="manual", **changes)


# Runs the fit in a child whose address space is limited to what it maps
# now plus argv[1] MiB (the memory it may still take counts that limit).
LIMITED_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import _quorlane

    def fit(x, y, max_depth, **changes):
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), x.shape[0], x.shape[1], y.tobytes(), 0.1, max_depth, 1.0, 1.0, 0.0, 7, True, rounds=1,
            training_policy="manual", **changes)

    # 65,534 rows of integer columns read as bins, every bin 0..65,533 held:
    # full-width histograms of 64 x 65,535 slots, 64 MiB a node.
    rng = np.random.default_rng(1)
    rows, features = 65_534, 64
    x = np.stack([rng.permutation(rows) for _ in range(features)], axis=1).astype(np.float32)
    y = rng.normal(size=rows).astype(np.float32)
    fit(x[:2_000], y[:2_000], 3)  # the pool's threads start before the limit
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
    try:
        if sys.argv[2] == "full_width":
            fit(x, y, 20, continuous_binning_max_bins=65_535)
        else:
            # 255 bins of normal values: a node's histograms take 20 x 4 KiB,
            # and a bound fixed before training (a node per row at depth 20)
            # would project 1.6 GB for a tree that holds far less.
            wide = rng.normal(size=(20_000, 20)).astype(np.float32)
            fit(wide, wide[:, 0] + rng.normal(size=20_000).astype(np.float32), 20, min_data_in_leaf=1)
        print("trained")
    except ValueError as error:
        print(error)
""")


def limited_child(mebibytes, case):
    child = subprocess.run([sys.executable, "-c", LIMITED_CHILD, mebibytes, case], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    return child


def test_a_fit_whose_histograms_would_outgrow_the_memory_left_is_refused_before_they_do():
    # Its root fits in 1.5 GB; the deeper levels would hold dozens of nodes'
    # histograms and are refused before they are built, with ValueError
    # rather than a failed allocation or the kernel's kill.
    child = limited_child("1500", "full_width")
    message = child.stdout.strip()
    match = REFUSAL.fullmatch(message)
    assert match, message
    projected = megabytes(*match.group(1, 2))
    assert 1_000 < projected < 20_000  # MB: more than the root's 64 MB, far from a node per row


def test_a_deep_tree_is_measured_by_the_nodes_it_holds_not_by_its_depth():
    assert limited_child("1000", "deep").stdout.strip() == "trained"


@pytest.mark.parametrize("max_bins", [255, 1_023, 65_535])
def test_ordinary_fits_on_few_rows_are_not_refused_at_any_bin_budget(max_bins):
    # 1,000 rows hold at most 1,000 bins a column: at 65,535 bins full-width
    # histograms would project some 40 GB at depth 12; compact ones what a
    # 1,023-bin fit does.
    rng = np.random.default_rng(2)
    x = rng.normal(size=(1_000, 40))
    y = x[:, 0] + np.sin(x[:, 1]) + 0.1 * rng.normal(size=1_000)
    result = fit(x, y, 12, continuous_binning_max_bins=max_bins)
    assert result.summary.rounds_completed == 1


# Trains the fit of the JSON configuration argv[1] ("attempts" times, once by
# default) after a small fit that starts the worker pool (none with "cold":
# the fit then starts it), under an address-space limit of what the process
# maps then plus "limit_mib" (none without it), and prints each outcome with
# the anonymous resident memory after it, that before the first, and the
# address space the fits added at their peak. "integer" draws integer columns
# of that many values (read as bins), "classes" trains that many classes.
CONFIGURED_CHILD = textwrap.dedent("""
    import json, resource, sys
    import numpy as np
    import _quorlane

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

    config = json.loads(sys.argv[1])
    rng = np.random.default_rng(3)
    rows, features = config["rows"], config["features"]
    if config.get("integer"):
        x = rng.integers(0, config["integer"], size=(rows, features)).astype(np.float32)
    else:
        x = rng.normal(size=(rows, features)).astype(np.float32)
    y = (x[:, 0] + np.sin(x[:, 1]) + 0.3 * rng.normal(size=rows)).astype(np.float32)
    kwargs = dict(config.get("kwargs", {}))
    if config.get("classes"):
        classes = config["classes"]
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.float32)
        kwargs.update(objective="multiclass_softmax", num_classes=classes)
    values, targets = x.tobytes(), y.tobytes()
    if not config.get("cold"):
        small = rng.normal(size=(2_000, 4)).astype(np.float32)
        _quorlane.train_regression_artifact_dense_with_summary_bytes(
            small.tobytes(), 2_000, 4, small[:, 0].copy().tobytes(), 0.1, 3, 1.0, 1.0, 0.0, 7, True, rounds=1,
            training_policy="manual")
    base_rss = status("VmRSS:") - status("RssFile:")
    mapped = status("VmSize:")
    if "limit_mib" in config:
        resource.setrlimit(resource.RLIMIT_AS, (mapped + int(config["limit_mib"] * 2**20), resource.RLIM_INFINITY))
    outcomes = []
    for attempt in range(config.get("attempts", 1)):
        try:
            _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values, rows, features, targets, 0.1, config["depth"], 1.0, 1.0, 0.0, 7, True, rounds=1,
                training_policy="manual", **kwargs)
            outcomes.append(["trained", ""])
        except (ValueError, MemoryError) as error:
            outcomes.append([type(error).__name__, str(error)])
        outcomes[-1].append(status("VmRSS:") - status("RssFile:"))
    print(json.dumps({"outcomes": outcomes, "growth": status("VmPeak:") - mapped, "mapped_rss": status("VmRSS:"),
                      "base_rss": base_rss}))
""")


def configured_child(config, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    child = subprocess.run([sys.executable, "-c", CONFIGURED_CHILD, json.dumps(config)], capture_output=True,
                           text=True, timeout=300, env=env)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    return json.loads(child.stdout.strip().splitlines()[-1])


INTERACTION = [[0, 1, 2, 3], list(range(4, 16))]
GUARDED = {
    # Compact histograms of every bin 4,000 normal values hold, searched over
    # filtered copies under interaction constraints, level by level.
    "level, interaction constraints": dict(rows=4_000, features=16, depth=9, kwargs=dict(
        continuous_binning_max_bins=65_535, interaction_constraints=INTERACTION)),
    # Pending leaves, and splits worked out ahead on a pool.
    "leaf-wise": dict(rows=6_000, features=16, depth=12, kwargs=dict(
        continuous_binning_max_bins=65_535, tree_growth="leaf", max_leaves=255)),
    # Narrow histograms, where a node's rows and search weigh beside them.
    "level, 255 bins": dict(rows=100_000, features=20, depth=12),
}


@pytest.mark.parametrize("name", GUARDED)
def test_the_check_refuses_what_would_not_fit_and_nothing_that_would(name):
    # Measured unlimited, then under a limit a little above the growth (it
    # trains) and a little below it (refused by the check before its
    # allocations fail, which would raise MemoryError).
    growth = configured_child(GUARDED[name])["growth"] / 2**20
    above = configured_child({**GUARDED[name], "limit_mib": 1.08 * growth})["outcomes"][0]
    assert above[0] == "trained", above
    below = configured_child({**GUARDED[name], "limit_mib": 0.9 * growth})["outcomes"][0]
    assert below[0] == "ValueError" and REFUSAL.fullmatch(below[1]), below
    match = REFUSAL.fullmatch(below[1])
    assert match.group(1, 2) != match.group(3, 4)  # the two figures read apart


def test_a_refused_fit_gives_its_memory_back_to_the_next_one():
    config = {**GUARDED["level, interaction constraints"], "attempts": 3}
    growth = configured_child(config)["growth"] / 2**20
    result = configured_child({**config, "limit_mib": 0.8 * growth})
    outcomes = result["outcomes"]
    assert [kind for kind, _, _ in outcomes] == ["ValueError"] * 3, outcomes
    # Each attempt finds the memory the first one found ...
    available = [megabytes(*REFUSAL.fullmatch(message).group(3, 4)) for _, message, _ in outcomes]
    assert max(available) - min(available) < 0.02 * available[0], outcomes
    # ... and keeps none of it resident.
    for _, _, anonymous_rss in outcomes:
        assert anonymous_rss < 0.25 * growth * 2**20, outcomes


KEPT = {
    # Thousands of node histograms of every value the columns hold, some
    # 350 MB at the fit's peak.
    "leaf-wise, 65,535 bins": dict(rows=6_000, features=16, depth=20, integer=65_534, kwargs=dict(
        continuous_binning_max_bins=65_535, tree_growth="leaf", max_leaves=255, min_data_in_leaf=5)),
    # Three trees at a time on the pool's threads.
    "3 classes, leaf-wise": dict(rows=100_000, features=20, depth=20, classes=3, kwargs=dict(
        continuous_binning_max_bins=1_023, tree_growth="leaf", max_leaves=1_023)),
    # Eight trees at a time, each with row lists of 2,000,000 rows that its
    # thread allocates and frees: in that thread's heap they would stay.
    "8 classes, many rows": dict(rows=2_000_000, features=10, depth=12, classes=8, kwargs=dict(
        continuous_binning_max_bins=255, tree_growth="leaf", max_leaves=255)),
}


@pytest.mark.parametrize("name", KEPT)
def test_a_training_call_keeps_none_of_its_memory_once_it_returns(name):
    # Six fits in one process, the pool started by the first, their results
    # dropped: after each, the process holds about what it held before the
    # first, not the fit's histograms and buffers, and repeating the fit does
    # not ratchet it up.
    result = configured_child({**KEPT[name], "attempts": 6, "cold": True})
    kept = [rss - result["base_rss"] for _, _, rss in result["outcomes"]]
    assert [kind for kind, _, _ in result["outcomes"]] == ["trained"] * 6, result["outcomes"]
    assert max(kept) < 64 * 2**20, [round(k / 2**20) for k in kept]


def test_a_fit_inside_a_callback_of_another_leaves_the_outer_fit_alone():
    # The inner call returns while the outer one is under way: what the outer
    # fit holds (its threads' buffers, its histograms) must outlive it.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(20_000, 10))
    y = x[:, 0] + rng.normal(size=20_000)
    inner = []

    def objective(targets, predictions):
        inner.append(fit(x, y, 6, tree_growth="leaf", max_leaves=31).artifact_bytes)
        return predictions - targets, np.ones_like(targets)

    def loss(targets, predictions):
        return float(np.mean((targets - predictions) ** 2))

    nested = fit(x, y, 6, objective="custom", custom_objective_fn=objective, custom_loss_fn=loss)
    alone = fit(x, y, 6, objective="custom", custom_objective_fn=lambda t, p: (p - t, np.ones_like(t)),
                custom_loss_fn=loss)
    assert nested.artifact_bytes == alone.artifact_bytes
    assert len(inner) >= 1 and len(set(inner)) == 1


# Trains a fit from the custom objective of another once the outer fit's
# first tree is done, under an address-space limit of what the process maps
# then plus argv[1] MiB, and prints how the inner fit ends. At 65,535 bins a
# histogram keeps a slot for each value its column holds: 20,001 in the outer
# fit, 10,001 in the inner one, so the histograms the outer fit has freed
# serve none of the inner fit's.
NESTED_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import _quorlane

    def fit(x, y, max_depth, **changes):
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), x.shape[0], x.shape[1], y.tobytes(), 0.1, max_depth, 1.0, 1.0, 0.0, 7, True,
            training_policy="manual", continuous_binning_max_bins=65_535, min_data_in_leaf=1, **changes)

    rng = np.random.default_rng(5)
    outer_x = rng.normal(size=(20_000, 10)).astype(np.float32)
    outer_y = (outer_x[:, 0] + rng.normal(size=20_000)).astype(np.float32)
    inner_x = rng.normal(size=(10_000, 10)).astype(np.float32)
    inner_y = (inner_x[:, 0] + rng.normal(size=10_000)).astype(np.float32)
    fit(inner_x[:2_000], inner_y[:2_000], 3, rounds=1)  # the pool's threads start before the limit
    calls, outcome = [], []

    def objective(targets, predictions):
        calls.append(1)
        if len(calls) == 3:  # once before the rounds, then once a round
            with open("/proc/self/statm") as f:
                mapped = int(f.read().split()[0]) * resource.getpagesize()
            unlimited = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (mapped + int(sys.argv[1]) * 2**20, unlimited[1]))
            try:
                fit(inner_x, inner_y, 7, rounds=1)
                outcome.append("trained")
            except (ValueError, MemoryError) as error:
                outcome.append(f"{type(error).__name__}: {error}")
            resource.setrlimit(resource.RLIMIT_AS, unlimited)
        return predictions - targets, np.ones_like(targets)

    fit(outer_x, outer_y, 7, rounds=2, objective="custom", custom_objective_fn=objective,
        custom_loss_fn=lambda targets, predictions: float(np.mean((targets - predictions) ** 2)))
    print(outcome[0])
""")


def test_a_fit_inside_a_callback_of_another_is_refused_rather_than_run_out_of_memory():
    # The inner fit grows some 43 MiB before its deepest level, which would
    # take it past 56 MiB: the check refuses it there. The outer fit's free
    # histogram storage, mapped already, is no room for it.
    child = subprocess.run([sys.executable, "-c", NESTED_CHILD, "56"], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    message = child.stdout.strip()
    assert message.startswith("ValueError: ") and REFUSAL.fullmatch(message[len("ValueError: "):]), message


@pytest.mark.parametrize("name", KEPT)
def test_a_fit_repeated_under_a_limit_trains_where_the_first_did(name):
    # What a call leaves mapped would count as used and refuse the next fit.
    growth = configured_child(KEPT[name])["growth"] / 2**20
    outcomes = configured_child({**KEPT[name], "attempts": 4, "limit_mib": 1.2 * growth})["outcomes"]
    assert [kind for kind, _, _ in outcomes] == ["trained"] * 4, outcomes


def test_the_first_fit_of_a_process_counts_the_threads_it_starts():
    # Integer columns are read as bins without the pool, so the fit's trees
    # start it, and its threads map their stacks and heaps: under a limit
    # below the fit's growth it is refused by the check, before its own
    # allocations fail for the room the threads took.
    config = dict(rows=5_000, features=200, depth=12, integer=255, cold=True)
    growth = configured_child(config, threads=8)["growth"] / 2**20
    kind, message, _ = configured_child({**config, "limit_mib": 0.8 * growth}, threads=8)["outcomes"][0]
    assert kind == "ValueError" and REFUSAL.fullmatch(message), (kind, message)


def test_a_failed_allocation_says_what_could_not_be_allocated():
    # The binned matrix of 65,534 rows x 200 features at 16-bit bins does not
    # fit in 40 MiB beyond the copies of the arguments.
    config = dict(rows=65_534, features=200, depth=6, kwargs=dict(continuous_binning_max_bins=65_535),
                  limit_mib=40)
    kind, message, _ = configured_child(config)["outcomes"][0]
    assert kind == "MemoryError" and SHORTAGE.fullmatch(message), message


def test_fits_at_the_address_space_limit_never_end_the_process():
    # Eight threads, the pool started, then a limit just above what the
    # process maps: a worker that set itself up at its first task would have
    # to allocate there, where the C library ends the process on failure.
    config = dict(rows=65_534, features=40, depth=20, limit_mib=192, kwargs=dict(
        continuous_binning_max_bins=65_535, min_data_in_leaf=1))
    for _ in range(4):
        kind, message, _ = configured_child(config, threads=8)["outcomes"][0]
        assert (kind == "ValueError" and REFUSAL.fullmatch(message)) or (
            kind == "MemoryError" and SHORTAGE.fullmatch(message)), (kind, message)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_the_module_keeps_its_thread_local_values_in_the_initial_block():
    # Values in a loaded module's dynamic thread-local block are allocated on
    # a thread's first touch, inside the C library, which ends the process
    # when that fails.
    symbols = subprocess.run(["nm", "-D", "--undefined-only", _quorlane.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert "__tls_get_addr" not in symbols
