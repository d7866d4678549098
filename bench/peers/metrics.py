"""Test metrics of the benchmark cases, in plain NumPy so that every library is
scored by the same code."""
import numpy as np


def auc(y, score):
    """Area under the ROC curve from average ranks (ties share their rank)."""
    y = np.asarray(y).astype(bool)
    score = np.asarray(score, dtype=np.float64)
    order = np.argsort(score, kind="mergesort")
    sorted_scores = score[order]
    ranks = np.empty(len(score), dtype=np.float64)
    # Average rank over each run of equal scores.
    boundaries = np.flatnonzero(np.diff(sorted_scores)) + 1
    starts = np.concatenate(([0], boundaries))
    ends = np.concatenate((boundaries, [len(score)]))
    avg = (starts + ends + 1) / 2.0
    ranks[order] = np.repeat(avg, ends - starts)
    positives = y.sum()
    negatives = len(y) - positives
    if positives == 0 or negatives == 0:
        return float("nan")
    return float((ranks[y].sum() - positives * (positives + 1) / 2.0) / (positives * negatives))


def rmse(y, pred):
    d = np.asarray(pred, dtype=np.float64) - np.asarray(y, dtype=np.float64)
    return float(np.sqrt(np.mean(d * d)))


def multi_logloss(y, proba):
    p = np.clip(np.asarray(proba, dtype=np.float64), 1e-15, 1.0)
    p = p / p.sum(axis=1, keepdims=True)
    return float(-np.mean(np.log(p[np.arange(len(y)), np.asarray(y, dtype=np.int64)])))


def accuracy(y, proba):
    return float(np.mean(np.asarray(proba).argmax(axis=1) == np.asarray(y, dtype=np.int64)))


def ndcg_at(y, score, groups, k=10):
    """Mean NDCG@k over queries with gain 2^label - 1 and discount
    1 / log2(position + 2); a query without relevant documents counts 1."""
    y = np.asarray(y, dtype=np.float64)
    score = np.asarray(score, dtype=np.float64)
    groups = np.asarray(groups)
    boundaries = np.flatnonzero(np.diff(groups)) + 1
    starts = np.concatenate(([0], boundaries))
    ends = np.concatenate((boundaries, [len(groups)]))
    discount = 1.0 / np.log2(np.arange(k) + 2.0)
    total = 0.0
    for s, e in zip(starts, ends):
        labels = y[s:e]
        gains = 2.0 ** labels - 1.0
        ideal = np.sort(gains)[::-1][:k]
        idcg = float((ideal * discount[: len(ideal)]).sum())
        if idcg == 0.0:
            total += 1.0
            continue
        # Stable order on the negated score: ties keep document order.
        top = np.argsort(-score[s:e], kind="mergesort")[:k]
        total += float((gains[top] * discount[: len(top)]).sum()) / idcg
    return total / len(starts)


# name, higher_is_better, guard (absolute for AUC/NDCG, relative for the rest)
METRICS = {
    "binary": ("AUC", True, ("abs", 0.002)),
    "regression": ("RMSE", False, ("rel", 0.01)),
    "multiclass": ("logloss", False, ("rel", 0.01)),
    "ranking": ("NDCG@10", True, ("abs", 0.005)),
}


def score(task, y, pred, groups=None):
    if task == "binary":
        return auc(y, pred)
    if task == "regression":
        return rmse(y, pred)
    if task == "multiclass":
        return multi_logloss(y, pred)
    return ndcg_at(y, pred, groups, 10)


def guard_violation(task, ours, best_peer):
    """True when our metric is worse than the best peer's beyond the tolerance."""
    _, higher, (kind, tol) = METRICS[task]
    if ours is None or best_peer is None or ours != ours:
        return True
    if higher:
        return ours < best_peer - tol
    limit = best_peer * (1.0 + tol) if kind == "rel" else best_peer + tol
    return ours > limit
