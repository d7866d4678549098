"""Scoring and SHAP calls that run short of memory: MemoryError with a text
that says what could not be allocated and what to do, raised also on a
calling thread that never ran a native call before."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

# Trains a small model and a joint one on the main thread, then makes the
# call named by argv[1] from a fresh Python thread, under an address-space
# limit of what the process then maps plus argv[2] MiB, or, with argv[2] of
# "failing", with the thread's allocations failing from the first of a
# megabyte or more on (the failing malloc preloaded). Prints the exception's
# type and text.
CHILD = textwrap.dedent("""
    import ctypes, json, resource, sys, threading
    import numpy as np
    import _quorlane

    call, mode = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(5)
    features = {"predict_numpy_array": 1, "shap_explain_rows_dense": 10, "JointPredictorHandle.predict_dense": 1}.get(
        call, 4)
    # Small trees for SHAP, whose values take as long as a thousand predictions.
    depth, rounds = (3, 3) if call.startswith("shap") else (6, 20)
    x = rng.normal(size=(2_000, features)).astype(np.float32)
    y = (x[:, 0] + np.sin(3 * x[:, -1])).astype(np.float32)
    trained = _quorlane.train_regression_artifact_dense_with_summary_bytes(
        x.tobytes(), 2_000, features, y.tobytes(), 0.1, depth, 1.0, 1.0, 0.0, 7, True, rounds=rounds,
        training_policy="manual")
    artifact, meta = trained.artifact_bytes, trained.continuous_binning_metadata
    handle = _quorlane.NativePredictorHandle(artifact)
    handle.convert_thresholds_to_float(meta.feature_mins, meta.feature_maxs, 254)

    if call == "predict_numpy_array":
        array = rng.random(size=(20_000_000, features), dtype=np.float32)
        run = lambda: handle.predict_numpy_array(array)
    elif call == "predict_dense_float_bytes":
        values = rng.normal(size=(1_000_000, features)).astype(np.float32).tobytes()
        run = lambda: handle.predict_dense_float_bytes(values, 1_000_000, features)
    elif call == "shap_explain_rows_dense":
        values = rng.normal(size=200_000 * features).astype(np.float32).tolist()
        run = lambda: _quorlane.shap_explain_rows_dense(artifact, values, 200_000, features)
    elif call == "JointPredictorHandle.predict_dense":
        bins = rng.integers(0, 64, size=(2_000, features)).astype(np.float32)
        outputs = 16
        joint = _quorlane.train_joint_multi_label_ranker(
            bins.ravel().tolist(), 2_000, features, [((bins[:, 0] * k) % 7).tolist() for k in range(outputs)],
            outputs, ["squared_error"] * outputs, None, 5, 0.1, 7, 4, 5, 1.0, 255)
        joint_handle = _quorlane.JointPredictorHandle(joint[0], joint[1], joint[2])
        values = rng.integers(0, 64, size=1_200_000 * features).astype(np.float32).tolist()
        run = lambda: joint_handle.predict_dense(values)

    outcome = []
    start = threading.Event()

    def scoring_thread():
        start.wait()
        if mode == "failing":
            shim = ctypes.CDLL(None)
            shim.quorlane_test_fail_allocations_from.argtypes = [ctypes.c_size_t]
            shim.quorlane_test_fail_allocations_from(2**20)
        try:
            run()
            outcome.extend(["returned", ""])
        except Exception as error:
            outcome.extend([type(error).__name__, str(error)])
        finally:
            if mode == "failing":
                shim.quorlane_test_stop_failing_allocations()

    thread = threading.Thread(target=scoring_thread)
    thread.start()
    if mode != "failing":
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + int(float(mode) * 2**20), resource.RLIM_INFINITY))
    start.set()
    thread.join()
    print(json.dumps(outcome))
""")


def outcome(call, mode, preload=None):
    # One heap for every thread: a thread that the C library gives another
    # thread's heap could otherwise take the tens of megabytes that heap has
    # reserved, beyond the limit.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    if preload:
        env["LD_PRELOAD"] = preload
    child = subprocess.run([sys.executable, "-c", CHILD, call, mode], capture_output=True, text=True, env=env,
                           timeout=300)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    return tuple(json.loads(child.stdout.strip().splitlines()[-1]))


SCORE_IN_BATCHES = "; score the rows in smaller batches"

# Each result exceeds a limit of 12 MiB: 80 MB of predictions of 20,000,000
# rows, 77 MB of 1,200,000 rows x 16 outputs, and the SHAP values of 200,000
# rows, Python lists of 2,000,000 floats.
UNDER_A_LIMIT = {
    "predict_numpy_array": "could not allocate the predictions (20000000 rows x 1 output) or the call's working "
                           "buffers" + SCORE_IN_BATCHES,
    "shap_explain_rows_dense": "could not allocate the SHAP values (200000 rows x 10 features) or the call's "
                               "working buffers; explain fewer rows at a time",
    "JointPredictorHandle.predict_dense": "could not allocate the predictions (1200000 rows x 16 outputs) or the "
                                          "call's working buffers" + SCORE_IN_BATCHES,
}


@pytest.mark.parametrize("call", UNDER_A_LIMIT)
def test_a_call_short_of_memory_says_what_it_could_not_allocate(call):
    assert outcome(call, "12") == ("MemoryError", UNDER_A_LIMIT[call])


def test_a_fresh_thread_whose_allocations_fail_gets_memory_error(failing_malloc):
    # The thread's first C++ exception needs the C++ runtime's thread-local
    # state, which the C library allocates on that first use and, failing,
    # ends the process (exit code 127, "cannot allocate memory for
    # thread-local data"); the call sets it up before it allocates.
    assert outcome("predict_dense_float_bytes", "failing", failing_malloc) == (
        "MemoryError", "could not allocate the predictions (1000000 rows x 1 output) or the call's working buffers" +
        SCORE_IN_BATCHES)
