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


def ndcg_per_query(y, score, groups, k=10):
    """NDCG@k of each query with gain 2^label - 1 and discount
    1 / log2(position + 2); a query without relevant documents counts 1."""
    y = np.asarray(y, dtype=np.float64)
    score = np.asarray(score, dtype=np.float64)
    groups = np.asarray(groups)
    boundaries = np.flatnonzero(np.diff(groups)) + 1
    starts = np.concatenate(([0], boundaries))
    ends = np.concatenate((boundaries, [len(groups)]))
    discount = 1.0 / np.log2(np.arange(k) + 2.0)
    values = np.empty(len(starts))
    for q, (s, e) in enumerate(zip(starts, ends)):
        labels = y[s:e]
        gains = 2.0 ** labels - 1.0
        ideal = np.sort(gains)[::-1][:k]
        idcg = float((ideal * discount[: len(ideal)]).sum())
        if idcg == 0.0:
            values[q] = 1.0
            continue
        # Stable order on the negated score: ties keep document order.
        top = np.argsort(-score[s:e], kind="mergesort")[:k]
        values[q] = float((gains[top] * discount[: len(top)]).sum()) / idcg
    return values


def ndcg_at(y, score, groups, k=10):
    """Mean NDCG@k over queries (ndcg_per_query)."""
    total = 0.0
    values = ndcg_per_query(y, score, groups, k)
    for value in values:  # in query order, one addition at a time
        total += float(value)
    return total / len(values)


# name, higher_is_better, guard (absolute for AUC/NDCG, relative for the rest)
METRICS = {
    "binary": ("AUC", True, ("abs", 0.002)),
    "regression": ("RMSE", False, ("rel", 0.01)),
    "multiclass": ("logloss", False, ("rel", 0.01)),
    "ranking": ("NDCG@10", True, ("abs", 0.005)),
}

# The guard allows at least this many standard errors of the paired
# difference: a gap the test set cannot tell from noise is no failure.
GUARD_STANDARD_ERRORS = 2.0


def score(task, y, pred, groups=None):
    if task == "binary":
        return auc(y, pred)
    if task == "regression":
        return rmse(y, pred)
    if task == "multiclass":
        return multi_logloss(y, pred)
    return ndcg_at(y, pred, groups, 10)


def _midranks(values):
    order = np.argsort(values, kind="mergesort")
    sorted_values = values[order]
    boundaries = np.flatnonzero(np.diff(sorted_values)) + 1
    starts = np.concatenate(([0], boundaries))
    ends = np.concatenate((boundaries, [len(values)]))
    ranks = np.empty(len(values), dtype=np.float64)
    ranks[order] = np.repeat((starts + ends + 1) / 2.0, ends - starts)
    return ranks


def _auc_components(y, score):
    """DeLong's structural components: per positive the share of negatives
    scored below it, per negative the share of positives scored above it
    (ties count half)."""
    score = np.asarray(score, dtype=np.float64)
    positives, negatives = score[y], score[~y]
    ranks = _midranks(score)
    per_positive = (ranks[y] - _midranks(positives)) / len(negatives)
    per_negative = 1.0 - (ranks[~y] - _midranks(negatives)) / len(positives)
    return per_positive, per_negative


def _mean_standard_error(terms):
    terms = np.asarray(terms, dtype=np.float64)
    return float(np.std(terms, ddof=1) / np.sqrt(len(terms))) if len(terms) > 1 else float("inf")


def paired_standard_error(task, y, ours, theirs, groups=None):
    """Standard error of score(ours) - score(theirs) on this test set.

    Both models score the same rows, so the difference's noise is that of
    paired terms: DeLong's variance for AUC, per-row terms for RMSE (by the
    delta method, d RMSE = d MSE / (2 RMSE)) and log-loss, per-query NDCG@10
    differences for ranking."""
    if task == "binary":
        y = np.asarray(y).astype(bool)
        if y.all() or not y.any():
            return float("inf")
        ours_pos, ours_neg = _auc_components(y, ours)
        theirs_pos, theirs_neg = _auc_components(y, theirs)
        variance = (np.var(ours_pos - theirs_pos, ddof=1) / len(ours_pos)
                    + np.var(ours_neg - theirs_neg, ddof=1) / len(ours_neg))
        return float(np.sqrt(variance))
    if task == "regression":
        y = np.asarray(y, dtype=np.float64)
        ours_sq = (np.asarray(ours, dtype=np.float64) - y) ** 2
        theirs_sq = (np.asarray(theirs, dtype=np.float64) - y) ** 2
        return _mean_standard_error(ours_sq / (2.0 * np.sqrt(ours_sq.mean()))
                                    - theirs_sq / (2.0 * np.sqrt(theirs_sq.mean())))
    if task == "multiclass":
        rows = np.arange(len(y))
        labels = np.asarray(y, dtype=np.int64)

        def row_losses(proba):
            p = np.clip(np.asarray(proba, dtype=np.float64), 1e-15, 1.0)
            p = p / p.sum(axis=1, keepdims=True)
            return -np.log(p[rows, labels])

        return _mean_standard_error(row_losses(ours) - row_losses(theirs))
    return _mean_standard_error(ndcg_per_query(y, ours, groups) - ndcg_per_query(y, theirs, groups))


def guard_allowance(task, best_peer, standard_error):
    """How far quorlane's metric may trail the best peer's: the fixed
    tolerance (absolute, or relative to the peer's metric) or
    GUARD_STANDARD_ERRORS standard errors of the paired difference,
    whichever is larger."""
    _, _, (kind, tol) = METRICS[task]
    fixed = best_peer * tol if kind == "rel" else tol
    return max(fixed, GUARD_STANDARD_ERRORS * standard_error)


def guard_violation(task, ours, best_peer, standard_error=0.0):
    """True when our metric is worse than the best peer's beyond the allowance."""
    _, higher, _ = METRICS[task]
    if ours is None or best_peer is None or ours != ours:
        return True
    allowance = guard_allowance(task, best_peer, standard_error)
    if higher:
        return ours < best_peer - allowance
    return ours > best_peer + allowance
