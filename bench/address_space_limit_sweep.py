"""Calls under address-space limits, each in a fresh process: how they end.

    PYTHONPATH=build/dev/src/python python3 bench/address_space_limit_sweep.py \
        [--processes 3000] [--jobs 4] [--seed 1] [--min-mib 8] [--max-mib 800] [--calls fits|scoring|all]

Each process makes its data (and, for a scoring or SHAP call, trains a small
model on its main thread), sets an address-space limit (RLIMIT_AS) of what
it maps then plus a drawn amount, and makes one call, which starts the worker
pool under that limit when it is the process's first. What a process runs is
drawn from the seed:
- the call: a fit by one of the six training functions
  (train_regression_artifact_dense_with_summary_bytes, _dense_with_summary,
  _with_summary, _dense, train_regression_artifact,
  train_joint_multi_label_ranker) of a single-output regression, a
  four-class multiclass model, a ranking model (rank_ndcg), a regression with
  linear leaves, or a joint model of 2 to 32 squared-error or rank:ndcg
  outputs, on a drawn number of rows, features and depth (the two forms
  without a summary take no class count or query groups: they fit the
  regressions only); or a scoring or SHAP call made from a fresh Python
  thread: a single-output handle's predict_numpy_array,
  predict_dense_float_bytes and predict_dense, a multiclass handle's
  predict_numpy_multiclass, a joint handle's predict_dense,
  predictor_predict_batch_dense, and shap_explain_rows_dense,
  shap_explain_interactions_dense, shap_global_importance_dense and
  shap_explain_rows_dense_multi, on a drawn number of rows;
- OMP_NUM_THREADS, 1 to 8;
- the limit, log-uniform between --min-mib and --max-mib above the mapped
  size, so that some calls return, some fits are refused by the memory
  check and some calls run out of memory at every stage.

A process should end by returning: with the call's result, with MemoryError
saying what could not be allocated, or with the documented refusal of a fit
("projected histogram memory ... exceeds the ... available; ..."). Prints one
line per kind of call with how many of its processes ended each way: result,
MemoryError with a text, MemoryError without a text, the refusal, another
Python exception, exit code 127 with the C library's "cannot allocate memory
for thread-local data" (a thread-local block that could not be allocated), a
signal, or another end; then the totals, and every process that ended
another way than the first three (the goal is none) with its kind, threads,
limit and seed and the exception's text or the end of its standard error,
from which one can rerun it (--only-seed SEED); last the MemoryError texts,
their numbers shown as N, with their counts. A line on standard error marks
every 100 processes that ended; Ctrl-C starts no more and prints the tables of
those that ended.
"""
import argparse
import collections
import concurrent.futures
import json
import math
import os
import random
import re
import signal
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import json, resource, sys, threading
    import numpy as np
    import _quorlane

    case = json.loads(sys.argv[1])
    rng = np.random.default_rng(case["seed"])
    rows, features, kind = case["rows"], case["features"], case["kind"]


    def regression_target(values):
        return (values[:, 0] + np.sin(values[:, 1]) + 0.3 * rng.normal(size=len(values))).astype(np.float32)


    def class_target(values):
        return np.minimum(np.abs(values[:, 0]) * 2, 3).astype(np.int32).astype(np.float32)


    def prepare_fit():
        function, model = case["function"], case["model"]
        if function == "joint":
            outputs = case["outputs"]
            x = rng.integers(0, 64, size=(rows, features)).astype(np.float32).ravel().tolist()
            if model == "ranking":
                targets = [rng.integers(0, 4, size=rows).astype(np.float32).tolist() for _ in range(outputs)]
                group_id, objective = (np.arange(rows) // 20).tolist(), "rank:ndcg"
            else:
                targets = [rng.normal(size=rows).astype(np.float32).tolist() for _ in range(outputs)]
                group_id, objective = None, "squared_error"
            return lambda: _quorlane.train_joint_multi_label_ranker(
                x, rows, features, targets, outputs, [objective] * outputs, group_id, case["rounds"], 0.1, 7,
                case["depth"], 5, 1.0, 255)
        values = rng.normal(size=(rows, features)).astype(np.float32)
        extra = dict(rounds=case["rounds"])
        if model == "multiclass":
            target = class_target(values)
            extra.update(objective="multiclass_softmax", num_classes=4)
        elif model == "ranking":
            target = np.clip(np.round(values[:, 0] + values[:, 1] + 1), 0, 3).astype(np.float32)
            extra.update(objective="rank_ndcg", group_id=(np.arange(rows) // 20).tolist())
        else:
            target = regression_target(values)
            if model == "linear":
                extra.update(leaf_model="linear")
        if function != "dense" and function != "rows":
            extra.update(training_policy="manual")
        settings = (0.1, case["depth"], 1.0, 1.0, 0.0, 7, True)
        if function == "bytes":
            values_bytes, target_bytes = values.tobytes(), target.tobytes()
            return lambda: _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values_bytes, rows, features, target_bytes, *settings, **extra)
        target_list = target.tolist()
        if function in ("dense_summary", "dense"):
            flat = values.ravel().tolist()
            train = (_quorlane.train_regression_artifact_dense_with_summary if function == "dense_summary"
                     else _quorlane.train_regression_artifact_dense)
            return lambda: train(flat, rows, features, target_list, *settings, **extra)
        row_lists = values.tolist()
        train = (_quorlane.train_regression_artifact_with_summary if function == "rows_summary"
                 else _quorlane.train_regression_artifact)
        return lambda: train(row_lists, target_list, *settings, **extra)


    def small_model(multiclass=False):
        x = rng.normal(size=(2_000, features)).astype(np.float32)
        extra = dict(objective="multiclass_softmax", num_classes=4) if multiclass else {}
        y = class_target(x) if multiclass else regression_target(x)
        return _quorlane.train_regression_artifact_dense_with_summary_bytes(
            x.tobytes(), 2_000, features, y.tobytes(), 0.1, 6, 1.0, 1.0, 0.0, 7, True, rounds=20,
            training_policy="manual", **extra)


    def handle_of(trained, strict=True):
        handle = _quorlane.NativePredictorHandle(trained.artifact_bytes, strict)
        meta = trained.continuous_binning_metadata
        handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)
        return handle


    def prepare_scoring():
        call = case["call"]
        values = rng.normal(size=(rows, features)).astype(np.float32)
        if call == "joint predict_dense":
            bins = rng.integers(0, 64, size=(2_000, features)).astype(np.float32)
            joint = _quorlane.train_joint_multi_label_ranker(
                bins.ravel().tolist(), 2_000, features, [bins[:, k].tolist() for k in range(3)], 3,
                ["squared_error"] * 3, None, 10, 0.1, 7, 5, 5, 1.0, 255)
            handle = _quorlane.JointPredictorHandle(*joint[:3])
            flat = np.round(np.abs(values) * 10).ravel().tolist()
            return lambda: handle.predict_dense(flat)
        if call == "predict_numpy_multiclass":
            handle = handle_of(small_model(multiclass=True), strict=False)
            return lambda: handle.predict_numpy_multiclass(values)
        trained = small_model()
        artifact = trained.artifact_bytes
        if call == "predict_numpy_array":
            handle = handle_of(trained)
            return lambda: handle.predict_numpy_array(values)
        if call == "predict_dense_float_bytes":
            handle, values_bytes = handle_of(trained), values.tobytes()
            return lambda: handle.predict_dense_float_bytes(values_bytes, rows, features)
        flat = values.ravel().tolist()
        if call == "predict_dense":
            handle = handle_of(trained)
            return lambda: handle.predict_dense(flat, rows, features)
        if call == "predictor_predict_batch_dense":
            return lambda: _quorlane.predictor_predict_batch_dense(artifact, flat, rows, features)
        if call == "shap_explain_rows_dense_multi":
            artifact = small_model(multiclass=True).artifact_bytes
        function = getattr(_quorlane, call)
        return lambda: function(artifact, flat, rows, features)


    run = prepare_fit() if kind == "fit" else prepare_scoring()
    outcome = {}
    start = threading.Event()


    def call():
        try:
            run()
            outcome["end"] = "result"
        except Exception as error:
            outcome.update(end=type(error).__name__, text=str(error))


    def on_fresh_thread():
        start.wait()
        call()


    # A scoring or SHAP call runs on a Python thread that never called the
    # module before; a fit on the main thread, as its first training call.
    thread = threading.Thread(target=on_fresh_thread) if kind == "scoring" else None
    if thread:
        thread.start()
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(case["limit_mib"] * 2**20), resource.RLIM_INFINITY))
    if thread:
        start.set()
        thread.join()
    else:
        call()
    print(json.dumps(outcome))
""")

FUNCTIONS = ["bytes", "dense_summary", "rows_summary", "dense", "rows", "joint"]
MODELS = {"bytes": ["single", "multiclass", "ranking", "linear"], "dense_summary": ["single", "multiclass", "ranking",
          "linear"], "rows_summary": ["single", "multiclass", "ranking", "linear"], "dense": ["single", "linear"],
          "rows": ["single", "linear"], "joint": ["squared_error", "ranking"]}
SCORING_CALLS = ["predict_numpy_array", "predict_dense_float_bytes", "predict_dense", "predict_numpy_multiclass",
                 "joint predict_dense", "predictor_predict_batch_dense", "shap_explain_rows_dense",
                 "shap_explain_interactions_dense", "shap_global_importance_dense", "shap_explain_rows_dense_multi"]
REFUSAL = "projected histogram memory "
OUTCOMES = ["result", "MemoryError text", "refused", "MemoryError bare", "other exception", "exit 127 (ABORT)",
            "signal", "other end"]
EXPECTED = {"result", "MemoryError text", "refused"}


def draw_case(seed, min_mib, max_mib, calls):
    draw = random.Random(seed)
    kind = {"fits": "fit", "scoring": "scoring"}.get(calls) or draw.choice(["fit", "scoring"])
    case = dict(seed=seed, kind=kind, threads=draw.randint(1, 8),
                limit_mib=round(math.exp(draw.uniform(math.log(min_mib), math.log(max_mib))), 1))
    if kind == "fit":
        function = draw.choice(FUNCTIONS)
        case.update(function=function, model=draw.choice(MODELS[function]))
        if function == "joint":
            case.update(rows=draw.choice([2_000, 10_000, 40_000]), features=draw.choice([10, 20, 50]),
                        outputs=draw.choice([2, 8, 16, 32]), depth=draw.randint(4, 12), rounds=2)
        else:
            # Python lists of a million values and more take seconds to make.
            big = [200_000] if function == "bytes" else []
            case.update(rows=draw.choice([5_000, 20_000, 50_000] + big), features=draw.choice([10, 20]),
                        depth=draw.randint(4, 14), rounds=3)
        case["label"] = f"{function} {case['model']}"
    else:
        call = draw.choice(SCORING_CALLS)
        # SHAP values take about a thousand times as long as a prediction.
        if call.startswith("shap_explain_interactions"):
            rows = draw.choice([2_000, 10_000, 40_000])
        elif call.startswith("shap"):
            rows = draw.choice([2_000, 20_000, 100_000])
        elif call in ("predict_dense", "joint predict_dense", "predictor_predict_batch_dense"):
            rows = draw.choice([20_000, 200_000, 500_000])
        else:
            rows = draw.choice([1_000_000, 6_000_000, 20_000_000])
        case.update(call=call, rows=rows, features=4 if rows > 6_000_000 else draw.choice([4, 10]))
        case["label"] = call
    return case


def run_case(case, python_path):
    env = dict(os.environ, OMP_NUM_THREADS=str(case["threads"]), PYTHONPATH=python_path)
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True, text=True,
                               env=env, timeout=900)
    except subprocess.TimeoutExpired:
        return case, "other end", "timed out"
    last = child.stdout.strip().splitlines()[-1:] or [""]
    if child.returncode == 0 and last[0].startswith("{"):
        outcome = json.loads(last[0])
        end, text = outcome["end"], outcome.get("text", "")
        if end == "result":
            return case, "result", ""
        if end == "MemoryError":
            return case, "MemoryError text" if text else "MemoryError bare", text
        if end == "ValueError" and text.startswith(REFUSAL):
            return case, "refused", text
        return case, "other exception", f"{end}: {text}"
    if child.returncode == 127 and "cannot allocate memory for thread-local data" in child.stderr:
        return case, "exit 127 (ABORT)", child.stderr[-300:]
    if child.returncode < 0:
        return case, "signal", f"{signal.Signals(-child.returncode).name}: {child.stderr[-300:]}"
    return case, "other end", f"exit {child.returncode}: {child.stderr[-300:]}"


def print_table(counts, labels):
    width = max(len(outcome) for outcome in OUTCOMES)
    label_width = max(len(label) for label in labels + ["all"]) + 2
    print(f"{'':{label_width}}" + "".join(f"{outcome:>{width + 2}}" for outcome in OUTCOMES))
    total = collections.Counter()
    for label in labels:
        total.update(counts[label])
        print(f"{label:{label_width}}" + "".join(f"{counts[label][outcome]:>{width + 2}}" for outcome in OUTCOMES))
    print(f"{'all':{label_width}}" + "".join(f"{total[outcome]:>{width + 2}}" for outcome in OUTCOMES))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--processes", type=int, default=3000)
    parser.add_argument("--jobs", type=int, default=4, help="processes at once")
    parser.add_argument("--seed", type=int, default=1, help="seed of the first process; the others follow it")
    parser.add_argument("--min-mib", type=float, default=8)
    parser.add_argument("--max-mib", type=float, default=800)
    parser.add_argument("--calls", choices=["fits", "scoring", "all"], default="all")
    parser.add_argument("--only-seed", type=int, help="run only the process of this seed")
    args = parser.parse_args()
    python_path = os.environ.get("PYTHONPATH", "")
    seeds = [args.only_seed] if args.only_seed is not None else range(args.seed, args.seed + args.processes)
    cases = [draw_case(seed, args.min_mib, args.max_mib, args.calls) for seed in seeds]

    counts = collections.defaultdict(collections.Counter)
    faults = []
    texts = collections.Counter()
    # Ctrl-C (SIGINT) starts no more processes and prints what the ended ones
    # did.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs)
    futures = [pool.submit(run_case, case, python_path) for case in cases]
    ended = 0
    try:
        for future in concurrent.futures.as_completed(futures):
            case, outcome, detail = future.result()
            ended += 1
            if ended % 100 == 0:
                print(f"{ended} of {len(cases)} processes ended", file=sys.stderr, flush=True)
            counts[case["label"]][outcome] += 1
            if outcome == "MemoryError text":
                texts[re.sub(r"\d+(\.\d+)?", "N", detail)] += 1
            elif outcome not in EXPECTED:
                faults.append((case, outcome, detail))
    except KeyboardInterrupt:
        print(f"interrupted after {ended} processes", file=sys.stderr, flush=True)
    pool.shutdown(wait=False, cancel_futures=True)

    fit_labels = [f"{function} {model}" for function in FUNCTIONS for model in MODELS[function]]
    print_table(counts, [label for label in fit_labels + SCORING_CALLS if counts[label]])
    print(f"processes: {ended}; ended otherwise than with a result, a MemoryError with a text or the "
          f"refusal: {len(faults)}")
    for case, outcome, detail in faults:
        print(f"  {outcome}: {case['label']}, {case['threads']} threads, limit {case['limit_mib']} MiB, "
              f"seed {case['seed']}: {' | '.join(detail.strip().splitlines())[-300:]}")
    print("MemoryError texts, numbers shown as N:")
    for text, count in texts.most_common():
        print(f"  {count:6}  {text}")


if __name__ == "__main__":
    main()
