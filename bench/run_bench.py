"""quorlane against LightGBM, XGBoost and scikit-learn on the same data, settings,
threads and machine, in one run.

    python bench/run_bench.py [--small] [--cases 1,2,3,4,5,6,7,8] [--libs quorlane,lightgbm,...]

(bench/run.sh sets up the benchmark environment and calls this.) Every
measurement runs in a fresh worker process of this script, so that peak RSS is
per case and library and the thread count is fixed before any library starts
its pool. Fit time is the median of --reps timed fits after one warm-up fit;
binning is reported separately where the library exposes it (quorlane: the data
preparation time of its training summary; LightGBM: Dataset construction;
XGBoost: QuantileDMatrix construction). Predict rows/s is the median of three
timed predictions over the test set. Metrics are computed here, from the
predictions each worker writes, by one shared implementation.

The accuracy guard flags a quorlane metric that trails the best peer's by
more than the fixed tolerance of peers/metrics.py (0.002 AUC, 1% RMSE or
log-loss, 0.005 NDCG@10) or by more than two standard errors of the paired
difference on the test set, whichever is larger: at --small, case 3's 9,000
training rows give fits whose AUCs differ by a few thousandths, and its
10,000 test rows measure such a difference with a standard error near
0.0024, above the fixed 0.002.
"""
import argparse
import concurrent.futures
import datetime
import hashlib
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from peers import datasets, libs, metrics  # noqa: E402

ALL_LIBS = ["quorlane", "lightgbm", "xgboost", "sklearn"]
RESULTS_DIR = os.path.join(HERE, "results")


# ---- worker side ----------------------------------------------------------------------

def _rss_now_mb():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def _peak_rss_mb():
    # The worker's own high-water mark: ru_maxrss is carried over from the
    # parent across fork and exec, so it would report the parent's size.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _npy_raw_bytes(path):
    """The data block of a C-ordered .npy file as one bytes object, read
    without an intermediate array (one copy in memory, not two)."""
    with open(path, "rb") as f:
        version = np.lib.format.read_magic(f)
        read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                       else np.lib.format.read_array_header_2_0)
        shape, fortran, dtype = read_header(f)
        assert not fortran and dtype == np.float32
        return f.read(), shape


def _training_inputs(lib, spec):
    """What a library's fit needs, loaded so that nothing else stays alive."""
    paths = datasets._paths(spec)
    data = {}
    if lib == "quorlane":
        data["x_train_bytes"], data["train_shape"] = _npy_raw_bytes(paths["x_train"])
        y = np.load(paths["y_train"])
        data["y_train_bytes"] = y.tobytes()
        del y
    else:
        data["x_train"] = np.load(paths["x_train"])
        data["y_train"] = np.load(paths["y_train"])
    if os.path.exists(paths["g_train"]):
        data["g_train"] = np.load(paths["g_train"])
        if lib == "quorlane":
            data["g_train_list"] = data["g_train"].tolist()
    return data


def _time_predict(predict, model, x, reps=3):
    predict(model, x)  # warm-up (loads the handle, touches the pages)
    times = []
    out = None
    for _ in range(reps):
        start = time.perf_counter()
        out = predict(model, x)
        times.append(time.perf_counter() - start)
    return np.asarray(out), x.shape[0] / statistics.median(times)


def worker_fit(args):
    spec = datasets.scaled(datasets.CASES[args.case], args.small)
    lib = libs.LIBS[args.lib]
    data = _training_inputs(args.lib, spec)
    base_rss = _rss_now_mb()
    fits, bins, model = [], [], None
    for rep in range(args.reps + 1):
        model = None
        got = lib["fit"](spec, data, args.threads, rounds=args.rounds)
        if got is None:
            print(json.dumps({"skipped": True}))
            return
        model, bin_s, fit_s = got
        if rep > 0:  # the first fit is the warm-up
            fits.append(fit_s)
            bins.append(bin_s)
    peak_after_fit = _peak_rss_mb()
    del data
    x_test = np.load(datasets._paths(spec)["x_test"])
    pred, rows_per_s = _time_predict(lib["predict"], model, x_test)
    np.save(args.out, np.asarray(pred, dtype=np.float64))
    result = {"fit_s": statistics.median(fits), "fit_all": fits,
              "bin_s": statistics.median(bins) if bins[0] is not None else None,
              "predict_rows_per_s": rows_per_s, "peak_rss_mb": peak_after_fit, "base_rss_mb": base_rss,
              "threads": args.threads}
    if args.lib == "quorlane":
        result["artifact_sha256"] = hashlib.sha256(model.artifact).hexdigest()
        result["summary"] = model.summary
    if args.save_model:
        lib["save"](model, args.save_model)
    print(json.dumps(result))


def _prediction_rows(small):
    spec = datasets.scaled(datasets.CASES[1], small)
    paths = datasets._paths(spec)
    return np.concatenate([np.load(paths["x_train"]), np.load(paths["x_test"])])


def worker_train_predict_model(args):
    """Trains the model of the prediction case: 'case1' (the case-1 fit) or
    'big' (1,000 trees of 63 leaves on a slice of the case-1 rows)."""
    spec = datasets.scaled(datasets.CASES[1], args.small)
    data = _training_inputs(args.lib, spec)
    lib = libs.LIBS[args.lib]
    if args.model == "big":
        keep = 20_000 if args.small else 50_000
        if args.lib == "quorlane":
            rows, features = data["train_shape"]
            data["x_train_bytes"] = data["x_train_bytes"][: keep * features * 4]
            data["y_train_bytes"] = data["y_train_bytes"][: keep * 4]
            data["train_shape"] = (keep, features)
        else:
            data["x_train"] = np.ascontiguousarray(data["x_train"][:keep])
            data["y_train"] = data["y_train"][:keep]
        got = lib["fit"](spec, data, args.threads, rounds=1000, leaves=63)
    else:
        got = lib["fit"](spec, data, args.threads)
    if got is None:
        print(json.dumps({"skipped": True}))
        return
    lib["save"](got[0], args.save_model)
    print(json.dumps({"fit_s": got[2]}))


def worker_predict(args):
    lib = libs.LIBS[args.lib]
    model = lib["load"](args.save_model, args.threads)
    x = _prediction_rows(args.small)
    _, rows_per_s = _time_predict(lib["predict"], model, x)
    latency = {}
    for n in (1, 10, 100):
        batch = np.ascontiguousarray(x[:n])
        lib["predict"](model, batch)
        calls = []
        for _ in range(50):
            start = time.perf_counter()
            lib["predict"](model, batch)
            calls.append(time.perf_counter() - start)
        latency[str(n)] = statistics.median(calls) * 1e6
    print(json.dumps({"rows": int(x.shape[0]), "predict_rows_per_s": rows_per_s, "latency_us": latency,
                      "peak_rss_mb": _peak_rss_mb()}))


# ---- driver side ----------------------------------------------------------------------

WAIT_POLICY = None  # OMP_WAIT_POLICY for the workers, chosen in main()


def run_worker(argv, threads, timeout):
    # NumPy's BLAS pool is idle during every measurement; one thread keeps its
    # workers from spinning beside the library under test.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", PYTHONHASHSEED="0")
    if WAIT_POLICY:
        env["OMP_WAIT_POLICY"] = WAIT_POLICY
    try:
        proc = subprocess.run([sys.executable, os.path.abspath(__file__)] + argv, env=env, capture_output=True,
                              text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"timeout after {timeout} s"}
    if proc.returncode != 0:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-3:]
        return {"error": " | ".join(tail)}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt(value, digits=3):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if abs(value) >= 1e5:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def print_table(title, header, rows, out):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(header)]
    lines = [f"\n### {title}\n", "| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    text = "\n".join(lines)
    print(text, flush=True)
    out.append(text)


def run_fit_case(case, args, tmp, report, guards):
    spec = datasets.scaled(datasets.CASES[case], args.small)
    datasets.ensure_cached(spec)
    y_test = np.load(datasets._paths(spec)["y_test"])
    g_test_path = datasets._paths(spec)["g_test"]
    g_test = np.load(g_test_path) if os.path.exists(g_test_path) else None
    results, predictions = {}, {}
    for lib in args.libs:
        out = os.path.join(tmp, f"pred_{case}_{lib}.npy")
        argv = ["--worker", "fit", "--case", str(case), "--lib", lib, "--threads", str(args.threads),
                "--reps", str(args.reps), "--out", out] + (["--small"] if args.small else [])
        r = run_worker(argv, args.threads, args.timeout)
        if "error" not in r and not r.get("skipped"):
            predictions[lib] = np.load(out)
            r["metric"] = metrics.score(spec.task, y_test, predictions[lib], g_test)
        results[lib] = r
        print(f"  case {case} {lib}: {json.dumps(r)[:300]}", file=sys.stderr, flush=True)
    metric_name, higher, _ = metrics.METRICS[spec.task]
    q = results.get("quorlane", {})
    rows = []
    for lib in args.libs:
        r = results[lib]
        if r.get("skipped"):
            rows.append([lib, "n/a", "", "", "", "", "", "", ""])
            continue
        if "error" in r:
            rows.append([lib, "error: " + r["error"][:80], "", "", "", "", "", "", ""])
            continue
        fit_ratio = pred_ratio = "-"
        if lib != "quorlane" and "fit_s" in q:
            fit_ratio = fmt(q["fit_s"] / r["fit_s"], 2)
            pred_ratio = fmt(q["predict_rows_per_s"] / r["predict_rows_per_s"], 2)
        rows.append([lib, fmt(r["bin_s"]), fmt(r["fit_s"]), fit_ratio, fmt(r["predict_rows_per_s"], 0), pred_ratio,
                     fmt(r["peak_rss_mb"], 0), fmt(r["peak_rss_mb"] - r["base_rss_mb"], 0),
                     fmt(r["metric"], 4)])
    header = ["library", "binning s", "fit s", "fit q/peer", "predict rows/s", "predict q/peer", "peak RSS MB",
              "RSS over data MB", f"test {metric_name}"]
    train_rows, test_rows = spec.train_test_rows()
    print_table(f"Case {case}: {spec.title} ({train_rows:,} training rows, {test_rows:,} test rows, {spec.rounds} "
                f"rounds, {args.threads} threads)",
                header, rows, report)
    peers = {lib: r["metric"] for lib, r in results.items() if lib != "quorlane" and "metric" in r}
    if "metric" in q and peers:
        best_lib = (max if higher else min)(peers, key=peers.get)
        best = peers[best_lib]
        # The allowance: the fixed tolerance, or two standard errors of the
        # difference between the two models on this test set where the test
        # set cannot resolve the fixed tolerance.
        error = metrics.paired_standard_error(spec.task, y_test, predictions["quorlane"], predictions[best_lib],
                                              g_test)
        allowance = metrics.guard_allowance(spec.task, best, error)
        units = f"{len(np.unique(g_test)):,} test queries" if g_test is not None else f"{len(y_test):,} test rows"
        line = (f"Accuracy guard: quorlane {metric_name} {q['metric']:.4f}, best peer ({best_lib}) {best:.4f}; "
                f"allowed {allowance:.4f} (the larger of the fixed tolerance and {metrics.GUARD_STANDARD_ERRORS:g} "
                f"x {error:.4f}, the standard error of the difference on {units})")
        print(line, flush=True)
        report.append("\n" + line)
        results["guard"] = {"best_peer": best_lib, "standard_error": error, "allowance": allowance}
        if metrics.guard_violation(spec.task, q["metric"], best, error):
            msg = (f"ACCURACY GUARD: case {case} quorlane {metric_name} {q['metric']:.4f} vs best peer "
                   f"{best:.4f} (allowed {allowance:.4f})")
            guards.append(msg)
            print(msg, flush=True)
            report.append("\n" + msg)
    return results


def run_prediction_case(args, tmp, report):
    datasets.ensure_cached(datasets.scaled(datasets.CASES[1], args.small))
    counts = sorted({1, args.threads})
    rows, all_results = [], {}
    for model_name, label in (("case1", "case-1 model"), ("big", "1,000 trees x 63 leaves")):
        for lib in args.libs:
            path = os.path.join(tmp, f"model_{model_name}_{lib}")
            trained = run_worker(["--worker", "train_model", "--model", model_name, "--lib", lib, "--threads",
                                  str(args.threads), "--save-model", path] + (["--small"] if args.small else []),
                                 args.threads, args.timeout)
            if trained.get("skipped"):
                continue
            for t in counts:
                r = trained if "error" in trained else run_worker(
                    ["--worker", "predict", "--lib", lib, "--threads", str(t), "--save-model", path]
                    + (["--small"] if args.small else []), t, args.timeout)
                all_results[f"{model_name}/{lib}/{t}"] = r
                print(f"  predict {model_name} {lib} {t}: {json.dumps(r)[:300]}", file=sys.stderr, flush=True)
                if "error" in r:
                    rows.append([label, lib, t, "error: " + r["error"][:80], "", "", "", ""])
                    continue
                lat = r["latency_us"]
                rows.append([label, lib, t, fmt(r["predict_rows_per_s"], 0), fmt(lat["1"], 1), fmt(lat["10"], 1),
                             fmt(lat["100"], 1), fmt(r["peak_rss_mb"], 0)])
    n = sum(datasets.scaled(datasets.CASES[1], args.small).train_test_rows())
    print_table(f"Case 6: prediction on {n:,} rows", ["model", "library", "threads", "rows/s", "1 row us",
                                                      "10 rows us", "100 rows us", "peak RSS MB"], rows, report)
    return all_results


def run_scaling_case(args, tmp, report):
    spec = datasets.scaled(datasets.CASES[1], args.small)
    datasets.ensure_cached(spec)
    y_test = np.load(datasets._paths(spec)["y_test"])
    counts = [t for t in (1, 2, 4) if t < args.threads] + [args.threads]
    rows, results, digests = [], {}, set()

    def fit(threads, out):
        return run_worker(["--worker", "fit", "--case", "1", "--lib", "quorlane", "--threads", str(threads),
                           "--reps", str(args.reps), "--out", out] + (["--small"] if args.small else []), threads,
                          args.timeout)

    for t in counts:
        out = os.path.join(tmp, f"pred_scaling_{t}.npy")
        r = fit(t, out)
        results[t] = r
        print(f"  scaling {t}: {json.dumps(r)[:300]}", file=sys.stderr, flush=True)
        if "error" in r:
            rows.append([t, "error: " + r["error"][:80], "", "", ""])
            continue
        r["metric"] = metrics.score("binary", y_test, np.load(out))
        digests.add(r["artifact_sha256"])
        base = results[counts[0]].get("fit_s")
        rows.append([t, fmt(r["fit_s"]), fmt(base / r["fit_s"], 2) if base else "-", fmt(r["metric"], 4),
                     r["artifact_sha256"][:16]])
    # The machine's own limit: as many one-thread fits as the largest count,
    # each in its own process, all at once. Their speed-up (fits x one fit's
    # time alone / their time together) is what the cores give perfectly
    # parallel work with nothing shared, the most a single fit can reach.
    n = args.threads
    if n > 1 and "fit_s" in results.get(counts[0], {}):
        with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
            together = list(pool.map(lambda k: fit(1, os.path.join(tmp, f"pred_scaling_together_{k}.npy")), range(n)))
        results["together"] = together
        print(f"  scaling {n} x 1 at once: {json.dumps(together)[:300]}", file=sys.stderr, flush=True)
        failed = [r["error"] for r in together if "error" in r]
        if failed:
            rows.append([f"{n} x 1 at once", "error: " + failed[0][:80], "", "", ""])
        else:
            fit = statistics.median(r["fit_s"] for r in together)
            digests.update(r["artifact_sha256"] for r in together)
            rows.append([f"{n} x 1 at once", fmt(fit), fmt(n * results[counts[0]]["fit_s"] / fit, 2), "-",
                         together[0]["artifact_sha256"][:16]])
    same = "yes" if len(digests) == 1 else "NO"
    print_table(f"Case 7: quorlane thread scaling of case 1 ({spec.train_test_rows()[0]:,} training rows); artifact bytes equal across "
                f"counts: {same}" + (f"; \"{n} x 1 at once\": {n} one-thread fits in separate processes at the same "
                                     f"time (fit s: their median; speed-up: {n} x the one-thread fit s / that)"
                                     if "together" in results else ""),
                ["threads", "fit s", "speed-up", "test AUC", "artifact sha256"], rows, report)
    return results


LOADED_ROUNDS = 20


def busy_process():
    """One process that keeps one core busy until it is killed."""
    return subprocess.Popen([sys.executable, "-c", "while True:\n    pass"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_loaded_case(args, tmp, report):
    """Case 8: the case-1 fit (LOADED_ROUNDS rounds) at one thread and at
    --threads while --load-processes busy processes (default: one per core)
    compete for the cores, every library under the same load and with the
    run's OpenMP wait policy (auto: unset, the libraries' defaults)."""
    spec = datasets.scaled(datasets.CASES[1], args.small)
    datasets.ensure_cached(spec)
    y_test = np.load(datasets._paths(spec)["y_test"])
    counts = sorted({1, args.threads})
    processes = args.load_processes if args.load_processes is not None else (os.cpu_count() or 1)
    load = [busy_process() for _ in range(processes)]
    results, rows = {}, []
    try:
        time.sleep(2.0)  # the busy processes reach their loop
        for lib in args.libs:
            for t in counts:
                out = os.path.join(tmp, f"pred_loaded_{lib}_{t}.npy")
                r = run_worker(["--worker", "fit", "--case", "1", "--lib", lib, "--threads", str(t), "--reps",
                                str(args.reps), "--rounds", str(LOADED_ROUNDS), "--out", out]
                               + (["--small"] if args.small else []), t, args.timeout)
                results[f"{lib}/{t}"] = r
                print(f"  loaded {lib} {t}: {json.dumps(r)[:300]}", file=sys.stderr, flush=True)
                if r.get("skipped"):
                    continue
                if "error" in r:
                    rows.append([lib, t, "error: " + r["error"][:80], "", "", ""])
                    continue
                r["metric"] = metrics.score("binary", y_test, np.load(out))
                one = results.get(f"{lib}/1", {})
                ratio = fmt(r["fit_s"] / one["fit_s"], 2) if t != 1 and "fit_s" in one else "-"
                rows.append([lib, t, fmt(r["fit_s"]), ", ".join(fmt(v) for v in r["fit_all"]), ratio,
                             fmt(r["metric"], 4)])
    finally:
        for p in load:
            p.kill()
        for p in load:
            p.wait()
    train_rows, _ = spec.train_test_rows()
    print_table(f"Case 8: case 1 ({train_rows:,} training rows, {LOADED_ROUNDS} rounds) beside {processes} busy "
                f"processes on {os.cpu_count()} cores, OMP_WAIT_POLICY {WAIT_POLICY or 'unset'}",
                ["library", "threads", "fit s (median)", "fit s (each)", f"{args.threads} threads / 1 thread",
                 "test AUC"], rows, report)
    return results


def machine_line(threads):
    load = os.getloadavg()
    return (f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, {threads} threads, "
            f"load average {load[0]:.1f}, {platform.processor() or platform.machine()}, Python "
            f"{platform.python_version()}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--small", action="store_true", help="divide the training rows by 10 (the test set keeps its full size)")
    p.add_argument("--cases", default="1,2,3,4,5,6,7,8")
    p.add_argument("--libs", default=",".join(ALL_LIBS))
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--reps", type=int, default=3, help="timed fits after the warm-up fit")
    p.add_argument("--timeout", type=int, default=3600, help="seconds per worker process")
    p.add_argument("--omp-wait-policy", default="auto", choices=["auto", "active", "passive", "unset"],
                   help="OMP_WAIT_POLICY of every worker; auto = passive when the load average exceeds half "
                        "the cores (spinning workers collapse on a busy machine), else unset; case 8 runs "
                        "with it unset under auto")
    p.add_argument("--load-processes", type=int, help="busy background processes of case 8 (default: one per core)")
    p.add_argument("--worker", choices=["fit", "train_model", "predict"], help=argparse.SUPPRESS)
    p.add_argument("--case", type=int, help=argparse.SUPPRESS)
    p.add_argument("--lib", help=argparse.SUPPRESS)
    p.add_argument("--out", help=argparse.SUPPRESS)
    p.add_argument("--model", help=argparse.SUPPRESS)
    p.add_argument("--save-model", help=argparse.SUPPRESS)
    p.add_argument("--rounds", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.worker == "fit":
        return worker_fit(args)
    if args.worker == "train_model":
        return worker_train_predict_model(args)
    if args.worker == "predict":
        return worker_predict(args)

    global WAIT_POLICY
    if args.omp_wait_policy == "auto":
        WAIT_POLICY = "PASSIVE" if os.getloadavg()[0] > 0.5 * (os.cpu_count() or 1) else None
    elif args.omp_wait_policy != "unset":
        WAIT_POLICY = args.omp_wait_policy.upper()
    args.libs = [lib for lib in args.libs.split(",") if lib]
    cases = [int(c) for c in args.cases.split(",") if c]
    header = machine_line(args.threads) + f", OMP_WAIT_POLICY {WAIT_POLICY or 'unset'}"
    versions = ", ".join(f"{lib} {libs.library_version(lib)}" for lib in args.libs)
    report = [f"## Benchmark run{' (--small)' if args.small else ''}: {header}", "", versions]
    print("\n".join(report), flush=True)
    guards, raw = [], {"machine": header, "small": args.small, "versions": versions}
    with tempfile.TemporaryDirectory(prefix="quorlane-bench-") as tmp:
        for case in cases:
            if case in datasets.CASES:
                raw[f"case{case}"] = run_fit_case(case, args, tmp, report, guards)
            elif case == 6:
                raw["case6"] = run_prediction_case(args, tmp, report)
            elif case == 7:
                raw["case7"] = run_scaling_case(args, tmp, report)
            elif case == 8:
                chosen = WAIT_POLICY
                if args.omp_wait_policy == "auto":
                    WAIT_POLICY = None
                raw["case8"] = run_loaded_case(args, tmp, report)
                WAIT_POLICY = chosen
    report.append(f"\nLoad average at the end: {os.getloadavg()[0]:.1f}")
    os.makedirs(RESULTS_DIR, exist_ok=True)
    stem = os.path.join(RESULTS_DIR, "latest" + ("-small" if args.small else ""))
    with open(stem + ".md", "w") as f:
        f.write("\n".join(report) + "\n")
    with open(stem + ".json", "w") as f:
        json.dump(raw, f, indent=1, default=str)
    print(f"\nWritten {stem}.md and {stem}.json")
    if guards:
        print("\n".join(["", "Accuracy guard failures (bugs to find, not numbers to publish):"] + guards))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
