"""Two-dimensional NumPy input and new float32 arrays."""
import gc
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from notes import expected_notes, notes


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


BASE = np.arange(12, dtype=np.float32).reshape(3, 4)

LAYOUTS = [
    # (array, rows, cols, row-major)
    (BASE, 3, 4, True),
    (np.asfortranarray(BASE), 3, 4, False),
    (BASE[:, ::2], 3, 2, False),
    (BASE[::2], 2, 4, False),
    (BASE[:1], 1, 4, True),
    (BASE[::2][:1], 1, 4, True),  # one row: its stride does not matter
    (BASE[:, :1], 3, 1, False),  # one column, but rows are 4 apart
    (np.ascontiguousarray(BASE[:, :1]), 3, 1, True),
    (BASE.T[:1], 1, 3, False),  # one row, but its columns are 4 elements apart
    (np.zeros((0, 4), dtype=np.float32), 0, 4, True),
    (np.zeros((4, 0), dtype=np.float32).T, 0, 4, True),
]


@pytest.mark.parametrize("array,rows,cols,row_major", LAYOUTS)
def test_layout_check(probe, array, rows, cols, row_major):
    out_rows, out_cols, contiguous, values = probe.probe_matrix(array)
    assert (out_rows, out_cols) == (rows, cols)
    assert contiguous is row_major
    if row_major:
        assert values == [float(v) for v in array.reshape(-1)]
    else:
        assert values is None


def test_float64_matrix(probe):
    array = np.array([[0.1, 2.0]], dtype=np.float64)
    assert probe.probe_matrix64(array) == (1, 2, True, [0.1, 2.0])


def test_misaligned_data_is_read_correctly(probe):
    payload = struct.pack("<4f", 1.5, -2.0, 0.25, 8.0)
    buffer = np.frombuffer(b"\x00" + payload, dtype=np.uint8)[1:]
    array = buffer.view(np.float32).reshape(2, 2)
    assert not array.flags.aligned
    assert probe.probe_matrix(array) == (2, 2, True, [1.5, -2.0, 0.25, 8.0])


@pytest.mark.parametrize(
    "value,message",
    [
        (np.zeros((2, 2), dtype=np.float64), "float64"),
        (np.zeros((2, 2), dtype=">f4"), None),
        (np.zeros(3, dtype=np.float32), "dimensions"),
        (np.zeros((1, 2, 2), dtype=np.float32), "dimensions"),
        ([[1.0, 2.0]], "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
    ],
)
def test_matrix_refusals(probe, value, message):
    with pytest.raises(TypeError) as caught:
        probe.probe_matrix(value)
    if message is not None:
        assert message in str(caught.value)
    assert notes(caught.value) == expected_notes("array")


@pytest.mark.parametrize("values", [[], [0.1, 2.0, -3.5], list(range(1000))])
def test_new_float32_arrays(probe, values):
    owning, copy = probe.probe_new_arrays(values)
    expected = [f32(v) for v in values]
    for array in (owning, copy):
        assert isinstance(array, np.ndarray)
        assert array.dtype == np.float32 and array.ndim == 1
        assert array.tolist() == expected
    # The owning array keeps the native vector alive on its own.
    view = owning[1:]
    del owning
    gc.collect()
    assert view.tolist() == expected[1:]


def test_numpy_is_not_imported_by_checks_that_do_not_need_it(probe):
    # A value can only be a NumPy object when NumPy is loaded, so refusing a
    # plain int for a bool or a list for an array must not import it.
    script = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        import _quorlane_probe as p
        for call in (lambda: p.probe_scalars(1, 2, 3, 0.5, 0.5, 1, "n", b""), lambda: p.probe_matrix([[1.0]])):
            try:
                call()
            except TypeError as error:
                print(error)
        print("numpy" in sys.modules)
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(probe.__file__)],
        check=True, capture_output=True, text=True, timeout=60,
    )
    assert out.stdout.splitlines() == [
        "'int' object is not an instance of 'bool'",
        "'list' object is not an instance of 'ndarray'",
        "False",
    ]
