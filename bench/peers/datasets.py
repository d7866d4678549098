"""Synthetic benchmark data sets, generated from fixed seeds.

Every case draws float32 features from its own seeded generator, builds the
target from a fixed non-linear function of a few features plus noise, and holds
out the last 10% of the rows (of the queries, for ranking) as the test set.
--small divides the training rows by 10 but keeps the full-size test set: a
test set of 1,000 rows or 100 queries measures AUC and NDCG@10 with a standard
error near 0.01, five times the accuracy guard's tolerance.
Generated arrays are cached as .npy files so that every worker process of a run
loads identical data without regenerating it.
"""
import os
from dataclasses import dataclass, field

import numpy as np

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".data")


@dataclass(frozen=True)
class CaseSpec:
    case: int
    title: str
    task: str  # "binary", "regression", "multiclass" or "ranking"
    rows: int
    features: int
    rounds: int
    growth: str  # "leaf" or "level"
    leaves: int = 0  # leaf budget for leaf-wise growth
    depth: int = 0  # depth for level-wise growth
    classes: int = 0
    docs_per_query: int = 0
    test_rows: int = 0  # held-out rows; 0 = the last tenth of `rows` (of the queries, for ranking)
    extra: dict = field(default_factory=dict)

    def train_test_rows(self):
        """(training rows, test rows); both whole queries for ranking."""
        unit = self.docs_per_query or 1
        units = self.rows // unit
        train = (units - units // 10) * unit
        return train, self.test_rows or (units // 10) * unit


CASES = {
    1: CaseSpec(1, "binary 1M x 28, leaf-wise 255 leaves", "binary", 1_000_000, 28, 100, "leaf", leaves=255),
    2: CaseSpec(2, "squared error 2M x 50, level-wise depth 6", "regression", 2_000_000, 50, 200, "level", depth=6),
    3: CaseSpec(3, "binary 100k x 1000 (wide), 63 leaves", "binary", 100_000, 1000, 100, "leaf", leaves=63),
    4: CaseSpec(4, "multiclass 300k x 50, 10 classes, 31 leaves", "multiclass", 300_000, 50, 100, "leaf",
                leaves=31, classes=10),
    5: CaseSpec(5, "LambdaMART 10k queries x 20 docs x 136, 63 leaves", "ranking", 200_000, 136, 100, "leaf",
                leaves=63, docs_per_query=20),
}


def scaled(spec: CaseSpec, small: bool) -> CaseSpec:
    if not small:
        return spec
    rows = spec.rows // 10
    if spec.docs_per_query:
        rows -= rows % spec.docs_per_query
    return CaseSpec(**{**spec.__dict__, "rows": rows, "test_rows": spec.train_test_rows()[1]})


def _with_missing(x, rng, columns, fraction):
    for c in columns:
        mask = rng.random(x.shape[0]) < fraction
        x[mask, c] = np.nan


def _signal(x, rng, informative):
    """A fixed non-linear score over `informative` columns: pairwise products,
    thresholds and smooth terms, so trees of several levels are needed."""
    n = x.shape[0]
    cols = rng.choice(x.shape[1], size=informative, replace=False)
    w = rng.normal(size=informative).astype(np.float32)
    z = np.nan_to_num(x[:, cols], nan=0.0)
    s = z @ w * 0.5
    for i in range(0, informative - 1, 2):
        s += 0.6 * z[:, i] * z[:, i + 1]
    for i in range(0, informative, 3):
        s += np.where(z[:, i] > 0.3, 0.8, -0.4).astype(np.float32)
    s += np.sin(2.0 * z[:, 0]).astype(np.float32)
    s = (s - s.mean()) / (s.std() + 1e-6)
    return s.astype(np.float32), n


def generate(spec: CaseSpec):
    """Returns (X_train, y_train, X_test, y_test, group_train, group_test);
    groups are per-row query ids for ranking, else None."""
    rng = np.random.default_rng(1000 + spec.case)
    split, test = spec.train_test_rows()
    x = rng.standard_normal((split + test, spec.features), dtype=np.float32)
    informative = min(spec.features, 20)
    if spec.features > 3:
        _with_missing(x, rng, columns=range(min(3, spec.features)), fraction=0.02)
    s, n = _signal(x, rng, informative)
    groups = None
    if spec.task == "binary":
        p = 1.0 / (1.0 + np.exp(-2.0 * s))
        y = (rng.random(n) < p).astype(np.float32)
    elif spec.task == "regression":
        y = (3.0 * s + rng.normal(scale=1.0, size=n)).astype(np.float32)
    elif spec.task == "multiclass":
        # One score per class: the shared signal shifted per class plus a
        # class-specific linear term, then Gumbel noise for the arg-max.
        k = spec.classes
        proj = rng.normal(size=(informative, k)).astype(np.float32)
        z = np.nan_to_num(x[:, :informative], nan=0.0)
        scores = (z @ proj) * 0.7 + np.outer(s, np.linspace(-1.5, 1.5, k)).astype(np.float32)
        scores += rng.gumbel(size=scores.shape).astype(np.float32)
        y = scores.argmax(axis=1).astype(np.float32)
    elif spec.task == "ranking":
        groups = np.repeat(np.arange(n // spec.docs_per_query, dtype=np.uint32), spec.docs_per_query)
        noisy = s + rng.normal(scale=0.6, size=n).astype(np.float32)
        cuts = np.quantile(noisy, [0.45, 0.7, 0.85, 0.95])
        y = np.searchsorted(cuts, noisy).astype(np.float32)  # labels 0..4
    else:
        raise ValueError(spec.task)
    g_tr = groups[:split] if groups is not None else None
    g_te = groups[split:] if groups is not None else None
    return (np.ascontiguousarray(x[:split]), y[:split], np.ascontiguousarray(x[split:]), y[split:], g_tr, g_te)


def _paths(spec: CaseSpec):
    train, test = spec.train_test_rows()
    stem = os.path.join(DATA_DIR, f"case{spec.case}_{train}_{test}")
    names = ["x_train", "y_train", "x_test", "y_test", "g_train", "g_test"]
    return {name: f"{stem}_{name}.npy" for name in names}


def ensure_cached(spec: CaseSpec):
    paths = _paths(spec)
    if all(os.path.exists(p) for k, p in paths.items() if not k.startswith("g_")):
        return
    os.makedirs(DATA_DIR, exist_ok=True)
    arrays = generate(spec)
    for (name, path), array in zip(paths.items(), arrays):
        if array is not None:
            np.save(path + ".tmp.npy", array)
            os.replace(path + ".tmp.npy", path)


def load(spec: CaseSpec):
    paths = _paths(spec)
    out = {}
    for name, path in paths.items():
        out[name] = np.load(path) if os.path.exists(path) else None
    return out
