"""Phase profile of one quorlane fit: where the wall time of a benchmark case
goes, region kind by region kind, and how busy the team is in each.

    bash bench/build.sh region_profile && bash bench/venv.sh   # builds the library, readies bench/.venv
    LD_PRELOAD=build-bench/bench/libregion_profile.so OMP_NUM_THREADS=8 \\
        bench/.venv/bin/python bench/profile/profile_fit.py --case 1 [--small] [--fits 2]

The preloaded library (bench/profile/region_profile.cpp) times every parallel
region; this script fits the case (the same data and settings as
bench/run_bench.py), once as a warm-up and then --fits times inside the
profile window, and prints per kind of region: regions per round, share of
the fit's wall time, and busy share (the team members' time in the region's
own code over wall time x team size). What no region covers is the calling
thread working alone. The threads are those of OMP_NUM_THREADS (the pool
reads it when the module loads).
"""
import argparse
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from peers import datasets, libs  # noqa: E402

# (label, pattern over the region's function or pool kind), first match wins.
KINDS = [
    ("batch of partitions + children's histograms and split search", r"split_nodes_and_search_children"),
    ("partition + children's histograms and split search", r"split_node_and_search_children"),
    ("histograms + split search of a split's children", r"build_and_search_nodes"),
    ("histograms of a node", r"build_histograms|NodeHistogramBuild"),
    ("split search of a bundle", r"search_bundle|best_split"),
    ("partition routing", r"SplitRouting::SplitRouting"),
    ("partition (2,048 to 49,999 rows)", r"route_shared_sum_serial"),
    ("partition (50,000 rows or more)", r"apply_split_with_stats|partition"),
    ("prediction updates of leaves", r"add_in_pieces|apply_pending_leaf_updates|leaf_update"),
    ("histogram subtraction", r"subtract_histogram"),
    ("ranking objective", r"[Rr]anking|LambdaMART|ndcg|pair_lambdas"),
    ("objective gradients and loss", r"objectives|Objective|log_loss|crossentropy|cross_entropy|gradients|softmax"),
    ("tree walks", r"tree_apply|walk"),
    ("binning", r"binning|quantiz|training_matrices|sorted_columns|dense_"),
]


_SYMBOLS = {}


def resolve(kind):
    """Names an "@file+offset" kind (a local symbol) from the file's symbol table."""
    match = re.fullmatch(r"@(.*)\+(0x[0-9a-f]+)", kind)
    if not match:
        return kind
    path, offset = match.group(1), int(match.group(2), 16)
    if path not in _SYMBOLS:
        out = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True).stdout
        table = {}
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "tTwW":
                table[int(parts[0], 16)] = parts[2]
        _SYMBOLS[path] = table
    return _SYMBOLS[path].get(offset, kind)


def classify(kind):
    for label, pattern in KINDS:
        if re.search(pattern, kind):
            return label
    short = re.sub(r"\(.*", "", kind)[-60:]
    return "other: " + short


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--case", type=int, default=1)
    p.add_argument("--small", action="store_true")
    p.add_argument("--fits", type=int, default=1, help="profiled fits after the warm-up")
    p.add_argument("--rounds", type=int, help="rounds per fit (default: the case's)")
    p.add_argument("--raw", action="store_true", help="also print every region kind as recorded")
    args = p.parse_args()

    this = ctypes.CDLL(None)
    try:
        reset, report = this.region_profile_reset, this.region_profile_report
    except AttributeError:
        sys.exit("the region profile library is not loaded: run with LD_PRELOAD=.../libregion_profile.so")
    report.argtypes = [ctypes.c_char_p]

    spec = datasets.scaled(datasets.CASES[args.case], args.small)
    datasets.ensure_cached(spec)
    paths = datasets._paths(spec)
    import numpy as np
    x = np.load(paths["x_train"])
    data = {"x_train_bytes": x.tobytes(), "train_shape": x.shape,
            "y_train_bytes": np.load(paths["y_train"]).tobytes()}
    if os.path.exists(paths["g_train"]):
        data["g_train_list"] = np.load(paths["g_train"]).tolist()
    del x

    libs.quorlane_fit(spec, data, 0, rounds=args.rounds)  # warm-up
    reset()
    rounds = 0
    start = time.perf_counter()
    for _ in range(args.fits):
        model, _, _ = libs.quorlane_fit(spec, data, 0, rounds=args.rounds)
        rounds += model.summary["rounds_completed"]
    wall = time.perf_counter() - start
    with tempfile.NamedTemporaryFile("r", suffix=".tsv") as f:
        report(f.name.encode())
        lines = [line.rstrip("\n").split("\t") for line in open(f.name)]

    threads = int(os.environ.get("OMP_NUM_THREADS", os.cpu_count()))
    groups = {}
    raw = []
    for line in lines:
        if line[0] == "window":
            continue
        count, region_wall, thread_s, busy = int(line[0]), float(line[1]), float(line[2]), float(line[3])
        kind = resolve(line[4]).replace("constexpr const char* quorlane::detail::region_kind() [with Body = ", "")
        raw.append((region_wall, count, busy / thread_s if thread_s else 0.0, kind))
        g = groups.setdefault(classify(kind), [0, 0.0, 0.0, 0.0])
        g[0] += count
        g[1] += region_wall
        g[2] += thread_s
        g[3] += busy
    covered = sum(g[1] for g in groups.values())
    busy_all = sum(g[3] for g in groups.values())
    load = os.getloadavg()[0]
    print(f"case {args.case}{' --small' if args.small else ''}: {args.fits} fit(s), {rounds} rounds, "
          f"{wall:.3f} s, {threads} threads, load average {load:.1f}")
    print(f"{'region kind':52s} {'regions/round':>13s} {'% of wall':>9s} {'busy %':>7s}")
    for label, (count, region_wall, thread_s, busy) in sorted(groups.items(), key=lambda kv: -kv[1][1]):
        print(f"{label:52s} {count / max(rounds, 1):13.1f} {100 * region_wall / wall:9.1f} "
              f"{100 * busy / thread_s if thread_s else 0.0:7.1f}")
    serial = wall - covered
    print(f"{'calling thread alone (outside every region)':52s} {'':13s} {100 * serial / wall:9.1f} {'100.0':>7s}")
    total_regions = sum(g[0] for g in groups.values())
    print(f"regions per round: {total_regions / max(rounds, 1):.1f}; busy share of the whole fit "
          f"(thread time in work, the calling thread's serial work included): "
          f"{100 * (busy_all + serial) / (threads * wall):.1f}%")
    if args.raw:
        for region_wall, count, share, kind in sorted(raw, reverse=True):
            print(f"{region_wall:8.3f} s {count:8d} {100 * share:5.1f}%  {kind[:200]}")


if __name__ == "__main__":
    main()
