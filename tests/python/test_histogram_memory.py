"""Histogram memory: histograms keep the bins the training columns hold, so a
65,535-bin fit on a thousand rows takes what a 1,023-bin one does; a fit
whose histograms would outgrow the memory left is refused before they do."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorlane

REFUSAL = re.compile(r"projected histogram memory ([0-9.]+) (GB|MB) exceeds the ([0-9.]+ (GB|MB)|[0-9]+ bytes) "
                     r"available; lower continuous_binning_max_bins, max_depth or max_leaves")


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
    projected = float(match.group(1)) * (1024 if match.group(2) == "GB" else 1)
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
