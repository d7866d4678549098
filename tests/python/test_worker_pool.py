"""Worker-pool sizing and the serial fallback after fork(), seen from Python."""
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
