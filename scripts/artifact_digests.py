"""Prints one sha256 of the artifact bytes per training configuration and
thread count, to show that a change leaves training byte-for-byte unchanged.

Each thread count runs in a fresh interpreter with OMP_NUM_THREADS set (the
worker pool reads its size from it when the module loads). Configurations
cover level- and leaf-wise growth, multiclass, ranking, native and
target-encoded categorical columns, linear leaves, DART, GOSS, morph, warm
starts, quantile leaf refinement, neutralisation, constraints, both
binning strategies, multiclass DART with validation and a multiclass warm
start, a Python objective and a Python metric, and the joint trainer (level-
and leaf-wise, DART with either normalisation and sampling, morph, GOSS,
native categorical, warm start with and without DART, and 255-bin
matrices with 1, 4 and 8 outputs); one extra line hashes the predictions of a
handle on raw values. The last group trains 16-bit bins (1,023 and 65,535
bins) and the joint trainer at 255 bins on continuous columns. The model must
not depend on the pool size, so all digests must also agree across thread
counts.

    PYTHONPATH=build-dev/src/python python3 scripts/artifact_digests.py > before.txt
    ... change ...
    PYTHONPATH=build-dev/src/python python3 scripts/artifact_digests.py --expect before.txt

Without PYTHONPATH the installed _quorlane is used. --threads 1,2,4,8 (default)
picks the pool sizes. --rows 40000 (default) picks the training rows; several
sizes (--rows 20000,200000) train the whole set once per size, and a size
other than 40,000 is appended to the configuration names ("level_wise@200000").
Nodes of 50,000 rows or more are partitioned in chunks on the pool, so sizes
past that cover the pooled partition. --expect FILE compares with an earlier
output and exits 1 on any difference.
"""
import argparse
import hashlib
import os
import subprocess
import sys


DEFAULT_ROWS = 40_000


def child_main(rows):
    import numpy as np

    import _quorlane

    suffix = "" if rows == DEFAULT_ROWS else f"@{rows}"
    rng = np.random.default_rng(20261214)
    features = 10
    x = rng.normal(size=(rows, features)).astype(np.float32)
    x[rng.random(size=(rows, features)) < 0.02] = np.nan  # some missing values in every column
    signal = (1.5 * np.nan_to_num(x[:, 0]) + np.sin(2.0 * np.nan_to_num(x[:, 1]))
              + np.nan_to_num(x[:, 2]) * np.nan_to_num(x[:, 3]) + np.where(np.nan_to_num(x[:, 4]) > 0.3, 1.0, -1.0))
    y_reg = (signal + 0.3 * rng.normal(size=rows)).astype(np.float32)
    y_bin = (signal + 0.5 * rng.normal(size=rows) > 0).astype(np.float32)
    y_cls = np.digitize(signal, np.quantile(signal, [1 / 3, 2 / 3])).astype(np.float32)
    y_rank = np.clip(np.round(signal + 2), 0, 4).astype(np.float32)
    groups = [i // 25 for i in range(rows)]
    categories = [f"c{int(v) % 7}" for v in rng.integers(0, 1000, size=rows)]
    wide_categories = [f"w{int(v)}" for v in rng.integers(0, 40, size=rows)]
    exposures = rng.normal(size=(rows, 3)).astype(np.float32)

    x_valid = rng.normal(size=(2_000, features)).astype(np.float32)
    y_valid = (1.5 * x_valid[:, 0] + np.sin(2.0 * x_valid[:, 1]) + x_valid[:, 2] * x_valid[:, 3]
               + np.where(x_valid[:, 4] > 0.3, 1.0, -1.0)).astype(np.float32)

    core = dict(learning_rate=0.1, max_depth=5, row_subsample=0.8, col_subsample=0.7, min_validation_improvement=0.0,
                seed=17, deterministic=True, rounds=40, training_policy="manual", min_data_in_leaf=5)
    leaf = dict(tree_growth="leaf", max_leaves=31)

    def train(targets=y_reg, values=x, **changes):
        kwargs = dict(core)
        kwargs.update(changes)
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            np.ascontiguousarray(values).tobytes(), values.shape[0], values.shape[1], targets.tobytes(), **kwargs)

    def exposure_args():
        return dict(factor_exposure_values=exposures.ravel().tolist(), factor_exposure_row_count=rows,
                    factor_exposure_factor_count=3)

    configs = [
        ("level_wise", lambda: train()),
        ("leaf_wise", lambda: train(**leaf)),
        ("leaf_wise_regularised", lambda: train(lambda_l1=0.5, lambda_l2=2.0, min_child_hessian=1.0,
                                                min_split_gain=0.01, **leaf)),
        ("auto_policy", lambda: train(training_policy="auto")),
        ("quantile_binning", lambda: train(continuous_binning_strategy="quantile", continuous_binning_max_bins=63)),
        ("binary_early_stopping", lambda: train(
            y_bin, objective="binary_crossentropy", validation_values_bytes=x_valid.tobytes(),
            validation_row_count=len(x_valid), validation_targets_bytes=(y_valid > 0).astype(np.float32).tobytes(),
            early_stopping_rounds=5, **leaf)),
        ("multiclass_level", lambda: train(y_cls, objective="multiclass_softmax", num_classes=3)),
        ("multiclass_leaf", lambda: train(y_cls, objective="multiclass_softmax", num_classes=3, **leaf)),
        ("native_categorical", lambda: train(categorical_feature_indices=[8, 9],
                                             categorical_feature_values_list=[categories, wide_categories],
                                             max_cat_threshold=64, **leaf)),
        ("target_encoded_categorical", lambda: train(categorical_feature_indices=[8],
                                                     categorical_feature_values_list=[categories])),
        ("linear_leaves", lambda: train(leaf_model="linear", **leaf)),
        ("dart", lambda: train(boosting_mode="dart", dart_drop_rate=0.2, dart_max_drop=3)),
        ("goss", lambda: train(boosting_mode="goss", goss_top_rate=0.2, goss_other_rate=0.1, row_subsample=1.0,
                               **leaf)),
        ("morph", lambda: train(morph_config={"morph_rate": 0.3, "morph_warmup_iters": 3,
                                              "lr_schedule": "warmup_cosine", "lr_warmup_frac": 0.2}, **leaf)),
        ("quantile_objective", lambda: train(objective="quantile", quantile_alpha=0.8, **leaf)),
        ("rank_ndcg", lambda: train(y_rank, objective="rank_ndcg", group_id=groups, **leaf)),
        ("yetirank", lambda: train(y_rank, objective="yetirank", group_id=groups)),
        ("constraints", lambda: train(monotone_constraints=[1, 0, 0, 0, -1, 0, 0, 0, 0, 0],
                                      interaction_constraints=[[0, 1, 2], [3, 4, 5, 6, 7, 8, 9]],
                                      feature_weights=[1.0, 2.0, 1.0, 1.0, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0], **leaf)),
        ("pre_target_neutralization", lambda: train(neutralization="pre_target", **exposure_args())),
        ("split_penalty", lambda: train(neutralization="split_penalty", factor_penalty=0.5, **exposure_args(),
                                        **leaf)),
        ("node_stats", lambda: train(store_node_stats=True)),
    ]

    artifacts = {}
    for name, run in configs:
        artifacts[name] = run().artifact_bytes
        print(name + suffix, hashlib.sha256(artifacts[name]).hexdigest(), flush=True)

    initial = train(rounds=10).artifact_bytes
    continued = train(rounds=15, init_artifact_bytes=initial).artifact_bytes
    print("warm_start" + suffix, hashlib.sha256(continued).hexdigest(), flush=True)

    multiclass = dict(objective="multiclass_softmax", num_classes=3)
    y_cls_valid = np.digitize(y_valid, np.quantile(y_valid, [1 / 3, 2 / 3])).astype(np.float32)
    multiclass_configs = [
        ("multiclass_dart_validation", lambda: train(
            y_cls, boosting_mode="dart", dart_drop_rate=0.3, dart_max_drop=2, validation_values_bytes=x_valid.tobytes(),
            validation_row_count=len(x_valid), validation_targets_bytes=y_cls_valid.tobytes(), early_stopping_rounds=4,
            **multiclass, **leaf)),
        ("multiclass_warm_start", lambda: train(
            y_cls, rounds=12, init_artifact_bytes=train(y_cls, rounds=8, **multiclass).artifact_bytes, **multiclass)),
    ]
    for name, run in multiclass_configs:
        print(name + suffix, hashlib.sha256(run().artifact_bytes).hexdigest(), flush=True)

    # Python callbacks: a squared-error objective written in Python, and a metric that drives early stopping.
    def objective_fn(targets, predictions):
        return (predictions - targets).astype(np.float32), np.ones_like(targets, dtype=np.float32)

    def metric_fn(targets, predictions):
        return "mae", float(np.mean(np.abs(predictions - targets))), False

    custom = train(objective="custom", custom_objective_fn=objective_fn, rounds=15, **leaf).artifact_bytes
    print("custom_objective" + suffix, hashlib.sha256(custom).hexdigest(), flush=True)
    metric = train(custom_metric_fn=metric_fn, validation_values_bytes=x_valid.tobytes(),
                   validation_row_count=len(x_valid), validation_targets_bytes=y_valid.tobytes(),
                   early_stopping_rounds=3, rounds=25).artifact_bytes
    print("custom_metric" + suffix, hashlib.sha256(metric).hexdigest(), flush=True)

    joint_digests(np, _quorlane, rng, rows, suffix)

    first = train(**leaf)
    handle = _quorlane.NativePredictorHandle(first.artifact_bytes)
    meta = first.continuous_binning_metadata
    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
    predictions = np.asarray(handle.predict_numpy_array(x_valid), dtype=np.float32)
    print("predictions_raw_values" + suffix, hashlib.sha256(predictions.tobytes()).hexdigest(), flush=True)

    wide_bin_digests(np, _quorlane, rows, suffix)


def joint_digests(np, _quorlane, rng, rows, suffix):
    """The joint trainer on bin numbers (integers below 255 are taken as bins as given)."""
    features = 8
    bins = rng.integers(0, 64, size=(rows, features)).astype(np.float32)
    bins[:, 7] = rng.integers(0, 6, size=rows)  # category ids 0..5 for the native categorical configuration
    y_reg = (0.05 * bins[:, 0] + np.where(bins[:, 1] > 31, 1.0, -1.0) + np.where(bins[:, 7] % 2 == 0, 0.5, -0.5)
             + 0.2 * rng.normal(size=rows)).astype(np.float32)
    y_count = rng.poisson(np.exp(0.02 * bins[:, 2])).astype(np.float32)
    y_quant = (0.03 * bins[:, 3] + rng.gamma(2.0, 0.5, size=rows)).astype(np.float32)
    x_values = bins.ravel().tolist()
    targets = [y_reg.tolist(), y_count.tolist(), y_quant.tolist()]
    objectives = ["squared_error", "poisson", "quantile"]
    leaf = dict(tree_growth="leaf", max_leaves=31)

    def joint(n_estimators=25, **changes):
        kwargs = dict(row_subsample=0.8, col_subsample=0.75, quantile_alpha=0.7)
        kwargs.update(changes)
        return _quorlane.train_joint_multi_label_ranker(
            x_values, rows, features, targets, 3, objectives, None, n_estimators, 0.1, 11, 5, 20, 1.0, 255, **kwargs)

    configs = [
        ("joint_level_wise", lambda: joint()),
        ("joint_leaf_wise", lambda: joint(**leaf)),
        ("joint_dart", lambda: joint(boosting_mode="dart", dart_drop_rate=0.3, dart_max_drop=2)),
        ("joint_dart_forest_weighted", lambda: joint(boosting_mode="dart", dart_drop_rate=0.4, dart_max_drop=3,
                                                     dart_normalize_type="forest", dart_sample_type="weighted")),
        ("joint_morph", lambda: joint(morph_config={"morph_rate": 0.3, "morph_warmup_iters": 3,
                                                    "lr_schedule": "warmup_cosine", "lr_warmup_frac": 0.2}, **leaf)),
        ("joint_goss", lambda: joint(boosting_mode="goss", goss_top_rate=0.2, goss_other_rate=0.1, row_subsample=1.0,
                                     **leaf)),
        ("joint_categorical", lambda: joint(categorical_feature_indices=[7], max_cat_threshold=16, **leaf)),
    ]
    for name, run in configs:
        print(name + suffix, hashlib.sha256(run()[0]).hexdigest(), flush=True)

    groups = [i // 20 for i in range(rows)]
    relevance = np.clip(np.round(y_reg + 1.5), 0, 4).astype(np.float32).tolist()
    ranked = _quorlane.train_joint_multi_label_ranker(
        x_values, rows, features, [relevance, y_reg.tolist()], 2, ["rank:ndcg", "queryrmse"], groups, 20, 0.1, 11, 5,
        20, 1.0, 255)
    print("joint_ranking" + suffix, hashlib.sha256(ranked[0]).hexdigest(), flush=True)

    artifact, baselines, _, rounds = joint(n_estimators=10, **leaf)
    continued = joint(n_estimators=15, init_artifact_bytes=artifact, init_baselines=baselines,
                      init_rounds_completed=rounds, **leaf)
    print("joint_warm_start" + suffix, hashlib.sha256(continued[0]).hexdigest(), flush=True)

    # A DART fit continued: the earlier trees' weights come back from their stumps, and the new rounds drop among
    # all trees, old and new.
    dart = dict(boosting_mode="dart", dart_drop_rate=0.3, dart_max_drop=2, dart_normalize_type="forest",
                dart_sample_type="weighted", **leaf)
    artifact, baselines, _, rounds = joint(n_estimators=10, **dart)
    continued = joint(n_estimators=15, init_artifact_bytes=artifact, init_baselines=baselines,
                      init_rounds_completed=rounds, **dart)
    print("joint_dart_warm_start" + suffix, hashlib.sha256(continued[0]).hexdigest(), flush=True)

    joint_wide_digests(np, _quorlane, rng, rows, suffix)


def joint_wide_digests(np, _quorlane, rng, rows, suffix):
    """The joint trainer at the benchmark's widths: 255 bins in 20 features, K = 1, 4 and 8 outputs (2, 8 and 16
    lanes per row), deeper level-wise trees and 63-leaf trees, all rows and all features in every round."""
    features = 20
    bins = rng.integers(0, 255, size=(rows, features)).astype(np.float32)
    signal = 0.01 * bins[:, 0] + np.where(bins[:, 1] > 127, 1.0, -1.0) + 0.004 * bins[:, 2] * (bins[:, 3] > 60)
    targets = [(signal * (1.0 + 0.25 * k) + np.sin(0.05 * bins[:, 4 + k]) + 0.3 * rng.normal(size=rows))
               .astype(np.float32).tolist() for k in range(8)]
    with_missing = bins.copy()
    with_missing[rng.random(size=bins.shape) < 0.03] = np.nan  # linear binning with a missing bin

    def wide(values, outputs, n_estimators, max_depth, **changes):
        return _quorlane.train_joint_multi_label_ranker(
            values.ravel().tolist(), rows, features, targets[:outputs], outputs, ["squared_error"] * outputs, None,
            n_estimators, 0.1, 5, max_depth, 20, 1.0, 255, **changes)

    configs = [
        ("joint_wide_level_k8", lambda: wide(bins, 8, 6, 8)),
        ("joint_wide_leaf_k8", lambda: wide(bins, 8, 6, 19, tree_growth="leaf", max_leaves=63)),
        ("joint_wide_level_k4_missing", lambda: wide(with_missing, 4, 6, 7)),
        ("joint_wide_leaf_k4_missing", lambda: wide(with_missing, 4, 6, 19, tree_growth="leaf", max_leaves=63)),
        ("joint_wide_level_k1", lambda: wide(bins, 1, 6, 6, col_subsample=0.6)),
    ]
    for name, run in configs:
        print(name + suffix, hashlib.sha256(run()[0]).hexdigest(), flush=True)


def wide_bin_digests(np, _quorlane, rows, suffix):
    """16-bit bins: continuous_binning_max_bins 1023 and 65535 on continuous columns with missing values, where a
    1,000-row node holds far fewer distinct bins than the bin budget (level- and leaf-wise, linear leaves, native
    categorical columns, the split penalty, DRO, morph, constraints, multiclass, the automatic policy, quantile
    binning, integer columns read as bins, a small deep tree), and the joint trainer at max_bin 255 on continuous
    columns. Their own generator, so the configurations above keep their data. Few rounds: a 200,000-row fit at
    65,535 bins stays affordable."""
    rng = np.random.default_rng(20270301)
    features = 10
    x = rng.normal(size=(rows, features)).astype(np.float32)
    x[:, 5] = np.round(x[:, 5] * 4.0)  # few distinct values: most of the column's bins stay empty
    x[rng.random(size=(rows, features)) < 0.03] = np.nan
    clean = np.nan_to_num(x)
    category_codes = rng.integers(0, 9, size=rows)
    signal = (1.5 * clean[:, 0] + np.sin(2.0 * clean[:, 1]) + clean[:, 2] * clean[:, 3] + 0.5 * clean[:, 5]
              + np.where(category_codes % 3 == 0, 0.8, -0.4))
    y_reg = (signal + 0.3 * rng.normal(size=rows)).astype(np.float32)
    y_cls = np.digitize(signal, np.quantile(signal, [1 / 3, 2 / 3])).astype(np.float32)
    integers = rng.integers(0, 5000, size=(rows, features)).astype(np.float32)
    integers[:, 1] = rng.integers(0, 40, size=rows) * 97  # sparse bin numbers
    y_int = (0.001 * integers[:, 0] + np.where(integers[:, 1] > 1900, 1.0, -1.0)
             + 0.2 * rng.normal(size=rows)).astype(np.float32)
    categories = [f"k{int(v)}" for v in category_codes]
    exposures = rng.normal(size=(rows, 2)).astype(np.float32)
    small = 1000
    x_small, y_small = x[:small], y_reg[:small]

    core = dict(learning_rate=0.1, max_depth=5, row_subsample=0.8, col_subsample=0.8, min_validation_improvement=0.0,
                seed=23, deterministic=True, rounds=6, training_policy="manual", min_data_in_leaf=5)
    leaf = dict(tree_growth="leaf", max_leaves=31)

    def train(max_bins, targets=y_reg, values=x, **changes):
        kwargs = dict(core, continuous_binning_max_bins=max_bins)
        kwargs.update(changes)
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            np.ascontiguousarray(values).tobytes(), values.shape[0], values.shape[1], targets.tobytes(), **kwargs)

    configs = [
        ("bins1023_level", lambda: train(1023, rounds=10)),
        ("bins1023_leaf", lambda: train(1023, rounds=10, **leaf)),
        ("bins1023_quantile_leaf", lambda: train(1023, continuous_binning_strategy="quantile", **leaf)),
        ("bins1023_linear_leaves", lambda: train(1023, leaf_model="linear", **leaf)),
        ("bins65535_level", lambda: train(65535)),
        ("bins65535_leaf", lambda: train(65535, **leaf)),
        ("bins65535_regularised", lambda: train(65535, lambda_l1=0.5, lambda_l2=2.0, min_child_hessian=1.0,
                                                min_split_gain=0.01, **leaf)),
        ("bins65535_linear_leaves", lambda: train(65535, leaf_model="linear", rounds=4, **leaf)),
        ("bins65535_native_categorical", lambda: train(65535, categorical_feature_indices=[9],
                                                       categorical_feature_values_list=[categories],
                                                       max_cat_threshold=16, **leaf)),
        ("bins65535_split_penalty", lambda: train(65535, neutralization="split_penalty", factor_penalty=0.5,
                                                  factor_exposure_values=exposures.ravel().tolist(),
                                                  factor_exposure_row_count=rows, factor_exposure_factor_count=2,
                                                  rounds=4, **leaf)),
        ("bins65535_dro", lambda: train(65535, leaf_solver="dro", dro_radius=0.1)),
        ("bins65535_morph", lambda: train(65535, morph_config={"morph_rate": 0.3, "morph_warmup_iters": 2}, **leaf)),
        ("bins65535_constraints", lambda: train(65535, monotone_constraints=[1, 0, 0, 0, 0, -1, 0, 0, 0, 0],
                                                interaction_constraints=[[0, 1, 5], [2, 3, 4, 6, 7, 8, 9]],
                                                feature_weights=[1.0, 2.0, 1.0, 1.0, 0.5, 1.0, 1.0, 1.0, 1.0, 1.0],
                                                **leaf)),
        ("bins65535_multiclass", lambda: train(65535, y_cls, objective="multiclass_softmax", num_classes=3, rounds=3,
                                               **leaf)),
        ("bins65535_auto_policy", lambda: train(65535, training_policy="auto")),
        ("bins65535_quantile", lambda: train(65535, continuous_binning_strategy="quantile")),
        ("bins65535_integer_bins", lambda: train(65535, y_int, integers, **leaf)),
        ("bins65535_small_deep_level", lambda: train(65535, y_small, x_small, max_depth=12, min_data_in_leaf=1,
                                                     rounds=4)),
        ("bins65535_small_deep_leaf", lambda: train(65535, y_small, x_small, max_depth=12, min_data_in_leaf=1,
                                                    rounds=4, tree_growth="leaf", max_leaves=255)),
    ]
    for name, run in configs:
        print(name + suffix, hashlib.sha256(run().artifact_bytes).hexdigest(), flush=True)

    joint_x = x[:, :8].ravel().tolist()
    joint_targets = [y_reg.tolist(), (y_reg * 0.5 + clean[:, 4]).astype(np.float32).tolist()]

    def joint(**changes):
        return _quorlane.train_joint_multi_label_ranker(
            joint_x, rows, 8, joint_targets, 2, ["squared_error", "squared_error"], None, 6, 0.1, 29, 6, 5, 1.0, 255,
            **changes)

    print("joint_bins255_level" + suffix, hashlib.sha256(joint()[0]).hexdigest(), flush=True)
    print("joint_bins255_leaf" + suffix, hashlib.sha256(joint(tree_growth="leaf", max_leaves=31)[0]).hexdigest(),
          flush=True)


def parse_digests(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            out[(parts[0], parts[1])] = parts[2]
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--rows", default=str(DEFAULT_ROWS), help="training row counts, comma-separated")
    parser.add_argument("--expect", help="an earlier output of this script to compare with")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        for rows in args.rows.split(","):
            child_main(int(rows))
        return 0

    lines = []
    by_threads = {}
    for threads in args.threads.split(","):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "--rows", args.rows], env=env,
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.stderr.write(out.stderr)
            return 1
        by_threads[threads] = out.stdout.split()
        for line in out.stdout.splitlines():
            name, digest = line.split()
            lines.append(f"{threads} {name} {digest}")
            print(lines[-1], flush=True)

    status = 0
    counts = list(by_threads)
    if any(by_threads[t] != by_threads[counts[0]] for t in counts):
        print("digests differ between thread counts", file=sys.stderr)
        status = 1
    if args.expect:
        with open(args.expect) as f:
            expected = parse_digests(f.read())
        current = parse_digests("\n".join(lines))
        differing = sorted(k for k in expected.keys() | current.keys() if expected.get(k) != current.get(k))
        for threads, name in differing:
            print(f"differs: {name} at {threads} threads", file=sys.stderr)
        print(f"{len(current) - len(differing)} of {len(current)} digests match {args.expect}", file=sys.stderr)
        status = 1 if differing else status
    return status


if __name__ == "__main__":
    sys.exit(main())
