"""One adapter per library: fit with the parity settings, predict, save, load.

Parity settings (same for every case unless the case says otherwise):
255 value bins plus the missing bin for quorlane and scikit-learn, LightGBM
max_bin=255, XGBoost max_bin=256; L2 0 everywhere; minimum child hessian 1e-3;
at least 20 rows per leaf where the library has that limit; no row or column
sampling; learning rate 0.1; the same thread count everywhere.

fit() returns (model, binning_seconds or None, fit_seconds); fit_seconds
includes the binning. Each library imports lazily so that a worker process
only loads the library it measures.
"""
import json
import pickle
import time

import numpy as np

LEARNING_RATE = 0.1
MIN_CHILD_HESSIAN = 1e-3
MIN_ROWS_PER_LEAF = 20
# quorlane's leaf-wise trees number nodes like a binary heap in 20 bits, so a
# path may be at most 19 splits long; the peers run leaf-wise without a depth
# limit.
QUORLANE_LEAF_WISE_MAX_DEPTH = 19


def group_sizes(groups):
    _, counts = np.unique(groups, return_counts=True)
    return counts


# ---- quorlane -------------------------------------------------------------------------

class QuorlaneModel:
    def __init__(self, artifact, cuts, classes, summary=None):
        self.artifact = artifact
        self.cuts = cuts
        self.classes = classes
        self.summary = summary
        self._handle = None

    def handle(self):
        if self._handle is None:
            import _quorlane
            h = _quorlane.NativePredictorHandle(self.artifact, strict=not self.classes)
            h.convert_thresholds_to_float_quantile(self.cuts)
            self._handle = h
        return self._handle


def quorlane_objective(spec):
    return {"binary": "binary_crossentropy", "regression": "squared_error", "multiclass": "multiclass_softmax",
            "ranking": "rank_ndcg"}[spec.task]


def quorlane_fit(spec, data, threads, rounds=None, leaves=None):
    import _quorlane
    x_bytes, y_bytes = data["x_train_bytes"], data["y_train_bytes"]
    rows, features = data["train_shape"]
    kwargs = dict(
        values_bytes=x_bytes, row_count=rows, feature_count=features, targets_bytes=y_bytes,
        learning_rate=LEARNING_RATE, row_subsample=1.0, col_subsample=1.0, min_validation_improvement=0.0,
        seed=7, deterministic=True, rounds=rounds or spec.rounds, min_data_in_leaf=MIN_ROWS_PER_LEAF,
        lambda_l1=0.0, lambda_l2=0.0, min_child_hessian=MIN_CHILD_HESSIAN, min_split_gain=0.0,
        training_policy="manual", continuous_binning_strategy="quantile", continuous_binning_max_bins=255,
        objective=quorlane_objective(spec), tree_growth=spec.growth)
    if spec.growth == "leaf":
        kwargs.update(max_depth=QUORLANE_LEAF_WISE_MAX_DEPTH, max_leaves=leaves or spec.leaves)
    else:
        kwargs.update(max_depth=spec.depth)
    if spec.task == "multiclass":
        kwargs["num_classes"] = spec.classes
    if spec.task == "ranking":
        kwargs["group_id"] = data["g_train_list"]
    start = time.perf_counter()
    result = _quorlane.train_regression_artifact_dense_with_summary_bytes(**kwargs)
    seconds = time.perf_counter() - start
    summary = result.summary
    cuts = result.continuous_binning_metadata.feature_quantile_cuts
    model = QuorlaneModel(result.artifact_bytes, cuts, spec.classes,
                          {"bridge_prepare_seconds": summary.bridge_prepare_seconds,
                           "native_train_seconds": summary.native_train_seconds,
                           "rounds_completed": summary.rounds_completed, "stop_reason": summary.stop_reason})
    return model, summary.bridge_prepare_seconds, seconds


def quorlane_predict(model, x):
    h = model.handle()
    if model.classes:
        return np.asarray(h.predict_numpy_multiclass(x), dtype=np.float32).reshape(x.shape[0], model.classes)
    return h.predict_numpy_array(x)


def quorlane_save(model, path):
    with open(path, "wb") as f:
        pickle.dump({"artifact": model.artifact, "cuts": model.cuts, "classes": model.classes}, f)


def quorlane_load(path):
    with open(path, "rb") as f:
        d = pickle.load(f)
    return QuorlaneModel(d["artifact"], d["cuts"], d["classes"])


# ---- LightGBM -------------------------------------------------------------------------

def lightgbm_params(spec, threads, leaves=None):
    params = dict(learning_rate=LEARNING_RATE, max_bin=255, lambda_l2=0.0, lambda_l1=0.0,
                  min_sum_hessian_in_leaf=MIN_CHILD_HESSIAN, min_data_in_leaf=MIN_ROWS_PER_LEAF,
                  min_gain_to_split=0.0, bagging_fraction=1.0, bagging_freq=0, feature_fraction=1.0,
                  num_threads=threads, verbose=-1, seed=7, deterministic=True)
    if spec.growth == "leaf":
        params.update(num_leaves=leaves or spec.leaves, max_depth=-1)
    else:
        # LightGBM grows leaf-wise only; a full depth-d budget is the closest.
        params.update(num_leaves=2 ** spec.depth, max_depth=spec.depth)
    if spec.task == "binary":
        params["objective"] = "binary"
    elif spec.task == "regression":
        params["objective"] = "regression"
    elif spec.task == "multiclass":
        # Start every class at 0, as quorlane does.
        params.update(objective="multiclass", num_class=spec.classes, boost_from_average=False)
    else:
        # quorlane's LambdaMART sums the raw pair lambdas; LightGBM's default
        # rescales them per query, which alone is worth about 0.006 NDCG@10 here.
        params.update(objective="lambdarank", eval_at=[10], lambdarank_norm=False)
    return params


def lightgbm_fit(spec, data, threads, rounds=None, leaves=None):
    import lightgbm as lgb
    params = lightgbm_params(spec, threads, leaves)
    start = time.perf_counter()
    ds = lgb.Dataset(data["x_train"], label=data["y_train"], params={"max_bin": 255, "verbose": -1,
                                                                    "num_threads": threads},
                     group=group_sizes(data["g_train"]) if spec.task == "ranking" else None, free_raw_data=True)
    ds.construct()
    binned = time.perf_counter()
    booster = lgb.train(params, ds, num_boost_round=rounds or spec.rounds)
    done = time.perf_counter()
    return booster, binned - start, done - start


def lightgbm_predict(model, x):
    return model.predict(x)


def lightgbm_save(model, path):
    model.save_model(path)


def lightgbm_load(path, threads):
    import lightgbm as lgb
    booster = lgb.Booster(model_file=path)
    booster.params["num_threads"] = threads
    return _LightGBMThreads(booster, threads)


class _LightGBMThreads:
    def __init__(self, booster, threads):
        self.booster, self.threads = booster, threads

    def predict(self, x):
        return self.booster.predict(x, num_threads=self.threads)


# ---- XGBoost --------------------------------------------------------------------------

def xgboost_params(spec, threads, leaves=None):
    params = dict(tree_method="hist", max_bin=256, eta=LEARNING_RATE, reg_lambda=0.0, reg_alpha=0.0,
                  min_child_weight=MIN_CHILD_HESSIAN, subsample=1.0, colsample_bytree=1.0, nthread=threads,
                  seed=7, verbosity=0)
    if spec.growth == "leaf":
        params.update(grow_policy="lossguide", max_leaves=leaves or spec.leaves, max_depth=0)
    else:
        params.update(grow_policy="depthwise", max_depth=spec.depth)
    if spec.task == "binary":
        params["objective"] = "binary:logistic"
    elif spec.task == "regression":
        params["objective"] = "reg:squarederror"
    elif spec.task == "multiclass":
        # A base score shared by every class is the same starting point as 0.
        params.update(objective="multi:softprob", num_class=spec.classes)
    else:
        params.update(objective="rank:ndcg", base_score=0.0, eval_metric="ndcg@10")
    return params


def xgboost_fit(spec, data, threads, rounds=None, leaves=None):
    import xgboost as xgb
    params = xgboost_params(spec, threads, leaves)
    start = time.perf_counter()
    kwargs = {}
    if spec.task == "ranking":
        kwargs["qid"] = data["g_train"]
    dm = xgb.QuantileDMatrix(data["x_train"], label=data["y_train"], max_bin=256, nthread=threads, **kwargs)
    binned = time.perf_counter()
    booster = xgb.train(params, dm, num_boost_round=rounds or spec.rounds)
    done = time.perf_counter()
    return booster, binned - start, done - start


def xgboost_predict(model, x):
    return model.inplace_predict(x)


def xgboost_save(model, path):
    model.save_model(path)


def xgboost_load(path, threads):
    import xgboost as xgb
    booster = xgb.Booster(model_file=path)
    booster.set_param({"nthread": threads})
    return booster


# ---- scikit-learn ---------------------------------------------------------------------

def sklearn_fit(spec, data, threads, rounds=None, leaves=None):
    if spec.task == "ranking":
        return None
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    common = dict(max_iter=rounds or spec.rounds, learning_rate=LEARNING_RATE, min_samples_leaf=MIN_ROWS_PER_LEAF,
                  l2_regularization=0.0, max_bins=255, early_stopping=False, random_state=7)
    if spec.growth == "leaf":
        common.update(max_leaf_nodes=leaves or spec.leaves, max_depth=None)
    else:
        common.update(max_leaf_nodes=2 ** spec.depth, max_depth=spec.depth)
    if spec.task == "regression":
        est = HistGradientBoostingRegressor(loss="squared_error", **common)
    else:
        est = HistGradientBoostingClassifier(loss="log_loss", **common)
    start = time.perf_counter()
    est.fit(data["x_train"], data["y_train"])
    return est, None, time.perf_counter() - start


def sklearn_predict(model, x):
    if hasattr(model, "predict_proba"):
        p = model.predict_proba(x)
        return p[:, 1] if p.shape[1] == 2 else p
    return model.predict(x)


def sklearn_save(model, path):
    with open(path, "wb") as f:
        pickle.dump(model, f)


def sklearn_load(path, threads):
    with open(path, "rb") as f:
        return pickle.load(f)


LIBS = {
    "quorlane": dict(fit=quorlane_fit, predict=quorlane_predict, save=quorlane_save,
                     load=lambda path, threads: quorlane_load(path)),
    "lightgbm": dict(fit=lightgbm_fit, predict=lightgbm_predict, save=lightgbm_save, load=lightgbm_load),
    "xgboost": dict(fit=xgboost_fit, predict=xgboost_predict, save=xgboost_save, load=xgboost_load),
    "sklearn": dict(fit=sklearn_fit, predict=sklearn_predict, save=sklearn_save, load=sklearn_load),
}


def library_version(name):
    try:
        if name == "quorlane":
            import _quorlane
            return _quorlane.native_runtime_info().version
        mod = {"lightgbm": "lightgbm", "xgboost": "xgboost", "sklearn": "sklearn"}[name]
        return __import__(mod).__version__
    except Exception as exc:  # noqa: BLE001 - a missing library is reported, not fatal
        return f"unavailable ({type(exc).__name__})"


def describe_settings():
    return json.dumps({"learning_rate": LEARNING_RATE, "min_child_hessian": MIN_CHILD_HESSIAN,
                       "min_rows_per_leaf": MIN_ROWS_PER_LEAF})
