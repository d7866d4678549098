"""Histogram memory: histograms keep the bins the training columns hold, so a
65,535-bin fit on a thousand rows projects what a 1,023-bin one does; a fit
whose histograms could outgrow the memory left is refused before it trains."""
import re

import numpy as np
import pytest

import _quorlane

REFUSAL = re.compile(r"projected histogram memory ([0-9.]+) (GB|MB) exceeds the ([0-9.]+ (GB|MB)|[0-9]+ bytes) "
                     r"available; lower continuous_binning_max_bins, max_depth or max_leaves")


def fit(x, y, max_depth, **changes):
    return _quorlane.train_regression_artifact_dense_with_summary_bytes(
        np.ascontiguousarray(x, dtype=np.float32).tobytes(), x.shape[0], x.shape[1], y.astype(np.float32).tobytes(),
        0.1, max_depth, 1.0, 1.0, 0.0, 7, True, rounds=1, training_policy="manual", **changes)


def test_a_fit_whose_histograms_cannot_fit_is_refused_before_it_trains():
    # 65,534 rows of integer columns read as bins, every bin 0..65,533 held:
    # full-width histograms of 64 x 65,535 slots (64 MiB a node), and at depth
    # 20 one node per row may hold them, about 4,000 GB in all.
    rng = np.random.default_rng(1)
    rows, features = 65_534, 64
    x = np.stack([rng.permutation(rows) for _ in range(features)], axis=1).astype(np.float32)
    y = rng.normal(size=rows)
    with pytest.raises(ValueError) as raised:
        fit(x, y, 20, continuous_binning_max_bins=65_535)
    match = REFUSAL.fullmatch(str(raised.value))
    assert match, str(raised.value)
    assert match.group(2) == "GB" and float(match.group(1)) > 3_000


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
