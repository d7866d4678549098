"""Worker-pool sizing, the serial fallback after fork(), and fits whose
workers run out of memory, seen from Python."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest


def usable_cpus():
    cpus = len(os.sched_getaffinity(0))
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()
        if quota != "max":
            cpus = min(cpus, max(1, -(-int(quota) // int(period))))
    except (OSError, ValueError):
        try:
            with open("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") as q, open("/sys/fs/cgroup/cpu/cpu.cfs_period_us") as p:
                quota, period = int(q.read()), int(p.read())
            if quota > 0 and period > 0:
                cpus = min(cpus, max(1, -(-quota // period)))
        except (OSError, ValueError):
            pass
    return cpus


def pool_in_subprocess(probe, env_update, cpu_list=None):
    script = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        import _quorlane_probe
        print(_quorlane_probe.probe_pool(1000)[0])
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    env.update(env_update)
    command = [sys.executable, "-c", script, os.path.dirname(probe.__file__)]
    if cpu_list is not None:
        command = ["taskset", "-c", cpu_list] + command
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True, timeout=60)
    return int(out.stdout.strip())


@pytest.mark.parametrize("value,expected", [("3", 3), (" 2 ", 2), ("5,2", 5)])
def test_pool_size_honours_omp_num_threads(probe, value, expected):
    assert pool_in_subprocess(probe, {"OMP_NUM_THREADS": value}) == expected


@pytest.mark.parametrize("value", [None, "0", "abc", ""])
def test_pool_size_defaults_to_usable_cpus(probe, value):
    env = {} if value is None else {"OMP_NUM_THREADS": value}
    assert pool_in_subprocess(probe, env) == usable_cpus()


def test_pool_size_follows_the_affinity_mask(probe):
    if subprocess.run(["sh", "-c", "command -v taskset"], capture_output=True).returncode != 0:
        pytest.skip("taskset is not available")
    assert pool_in_subprocess(probe, {}, cpu_list="0") == 1


def test_forked_child_runs_regions_serially(probe):
    size, threads, total = probe.probe_pool(10000)
    assert threads == size and total == sum(range(10000))
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: the parent has started the OpenMP pool already
        try:
            os.close(read_end)
            _, child_threads, child_total = probe.probe_pool(10000)
            os.write(write_end, f"{child_threads} {child_total}".encode())
        finally:
            os._exit(0)
    os.close(write_end)
    # A child stuck in the inherited thread pool would never exit: give up after 60 s.
    deadline = time.monotonic() + 60
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung in a parallel region")
        time.sleep(0.01)
    with os.fdopen(read_end) as pipe:
        reply = pipe.read()
    assert reply == f"1 {sum(range(10000))}"


# Runs fits of the kind argv[1] in a fresh process, on data of the seed
# argv[2], each under an address-space limit of what the process maps before
# them plus 200 MiB, then 4 MiB less for each next fit, down to 8 MiB. The
# first fit starts the worker pool under the limit; as the limit falls,
# allocations fail on the workers as well as on the calling thread, and each
# fit trains or raises MemoryError or ValueError. (The interpreter itself
# may raise MemoryError outside a fit, which ends the process with it.)
FALLING_LIMIT_FITS = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import _quorlane

    kind = sys.argv[1]
    rng = np.random.default_rng(int(sys.argv[2]))
    if kind == "joint":
        rows, features, outputs = 5_000, 200, 32
        x = rng.integers(0, 64, size=(rows, features)).astype(np.float32).ravel().tolist()
        targets = [rng.normal(size=rows).astype(np.float32).tolist() for _ in range(outputs)]

        def fit():
            _quorlane.train_joint_multi_label_ranker(
                x, rows, features, targets, outputs, ["squared_error"] * outputs, None, 2, 0.1, 7, 12, 5, 1.0, 255)
    else:
        rows, features = 20_000, 50
        values = rng.normal(size=(rows, features)).astype(np.float32)
        target = (values[:, 0] + np.sin(values[:, 1]) + 0.3 * rng.normal(size=rows)).astype(np.float32)
        values_bytes, target_bytes = values.tobytes(), target.tobytes()
        leaf_model = "linear" if kind == "linear leaves" else "constant"

        def fit():
            _quorlane.train_regression_artifact_dense_with_summary_bytes(
                values_bytes, rows, features, target_bytes, 0.1, 10, 1.0, 1.0, 0.0, 7, True, rounds=3,
                training_policy="manual", leaf_model=leaf_model)

    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    for mebibytes in range(200, 7, -4):
        resource.setrlimit(resource.RLIMIT_AS, (mapped + mebibytes * 2**20, resource.RLIM_INFINITY))
        try:
            fit()
        except (MemoryError, ValueError):
            pass
    print("returned")
""")


def ended_in_python(returncode, out, err):
    if returncode == 0:
        return out.strip() == "returned"
    last = err.strip().splitlines()[-1:] or [""]
    return returncode == 1 and last[0].startswith(("MemoryError", "ValueError"))


@pytest.mark.parametrize("kind", ["joint", "single-output", "linear leaves"])
def test_fits_under_a_falling_address_space_limit_never_end_the_process(kind):
    # A thread's first exception, often a std::bad_alloc when memory is
    # short, needs the C++ runtime's thread-local exception state, which the
    # C library allocates then and, failing that, ends the process with exit
    # code 127 ("cannot allocate memory for thread-local data: ABORT"): the
    # pool's workers and the calling thread set it up before. Four processes
    # at once, eight threads each.
    env = dict(os.environ, OMP_NUM_THREADS="8")
    children = [subprocess.Popen([sys.executable, "-c", FALLING_LIMIT_FITS, kind, str(seed)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for seed in range(4)]
    ends = []
    for child in children:
        out, err = child.communicate(timeout=300)
        ends.append((child.returncode, out, err[-300:]))
    assert all(ended_in_python(*end) for end in ends), ends
