"""The shared argument layer: binding messages, conversions, notes and order.

Exercised through the test-only module _quorlane_probe, whose functions take
one parameter of every kind and hand back what was converted.
"""
import collections
import math
import struct
import sys

import numpy as np
import pytest

from notes import HAS_NOTES, expected_notes, notes

SCALARS = dict(count_u16=1, count_u32=2, count_u64=3, ratio_f32=0.5, ratio_f64=0.25, flag=True, name="n", blob=b"b")
LISTS = dict(values=[1.0], rows=[[1.0]], constraints=[1], times=[1], artifact=b"", names=["a"])


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Index:
    def __init__(self, value, log=None, tag=None):
        self.value, self.log, self.tag = value, log, tag

    def __index__(self):
        if self.log is not None:
            self.log.append(self.tag)
        return self.value


class Real:
    def __init__(self, value, log=None, tag=None):
        self.value, self.log, self.tag = value, log, tag

    def __float__(self):
        if self.log is not None:
            self.log.append(self.tag)
        return self.value


# ----------------------------------------------------------------------------
# Binding: arity and keyword errors, before any conversion, without notes.

BINDING_CASES = [
    (
        lambda p: p.probe_scalars(*range(13)),
        "probe_scalars() takes from 8 to 12 positional arguments but 13 were given",
    ),
    (
        lambda p: p.probe_scalars(**SCALARS, bogus=1),
        "probe_scalars() got an unexpected keyword argument 'bogus'",
    ),
    (
        # An unknown keyword wins over a bad value.
        lambda p: p.probe_scalars(**{**SCALARS, "count_u16": -1}, bogus=1),
        "probe_scalars() got an unexpected keyword argument 'bogus'",
    ),
    (
        lambda p: p.probe_scalars(1, **SCALARS),
        "probe_scalars() got multiple values for argument 'count_u16'",
    ),
    (
        lambda p: p.probe_scalars(1, 2, 3, 0.5, 0.5, True, "n"),
        "probe_scalars() missing 1 required positional argument: 'blob'",
    ),
    (
        lambda p: p.probe_scalars(1, 2, 3, 0.5, 0.5, True),
        "probe_scalars() missing 2 required positional arguments: 'name' and 'blob'",
    ),
    (
        lambda p: p.probe_scalars(1, 2, 3, 0.5, blob=b""),
        "probe_scalars() missing 3 required positional arguments: 'ratio_f64', 'flag', and 'name'",
    ),
    (
        lambda p: p.probe_scalars(),
        "probe_scalars() missing 8 required positional arguments: 'count_u16', 'count_u32', 'count_u64', "
        "'ratio_f32', 'ratio_f64', 'flag', 'name', and 'blob'",
    ),
    (
        lambda p: p.probe_matrix(1, 2),
        "probe_matrix() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda p: p.ProbeCounter(),
        "ProbeCounter.__new__() missing 1 required positional argument: 'start'",
    ),
    (
        lambda p: p.ProbeCounter(1, step=2),
        "ProbeCounter.__new__() got an unexpected keyword argument 'step'",
    ),
    (
        lambda p: p.ProbeCounter(1).increment(1, 2),
        "ProbeCounter.increment() takes from 0 to 1 positional arguments but 2 were given",
    ),
]


@pytest.mark.parametrize("call,message", BINDING_CASES)
def test_binding_errors(probe, call, message):
    with pytest.raises(TypeError) as caught:
        call(probe)
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) is None


def test_binding_happens_before_conversion(probe):
    log = []
    with pytest.raises(TypeError, match="missing 1 required"):
        probe.probe_scalars(Index(1, log, "u16"), 2, 3, 0.5, 0.5, True, "n")
    assert log == []


# ----------------------------------------------------------------------------
# Conversion failures: the kind's exception and text, plus the note.

OUT_OF_RANGE = "out of range integral type conversion attempted"

SCALAR_FAILURES = [
    ("count_u16", -1, OverflowError, OUT_OF_RANGE),
    ("count_u16", 65536, OverflowError, OUT_OF_RANGE),
    ("count_u16", 2**70, OverflowError, None),
    ("count_u16", 1.0, TypeError, None),
    ("count_u16", "1", TypeError, None),
    ("count_u32", 2**32, OverflowError, OUT_OF_RANGE),
    ("count_u32", -5, OverflowError, OUT_OF_RANGE),
    ("count_u64", -1, OverflowError, None),
    ("count_u64", 2**64, OverflowError, None),
    ("count_u64", 2.0, TypeError, None),
    ("count_u64", None, TypeError, None),
    ("ratio_f32", "x", TypeError, None),
    ("ratio_f32", None, TypeError, None),
    ("ratio_f64", [1.0], TypeError, None),
    ("flag", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("flag", None, TypeError, "'None' is not an instance of 'bool'"),
    ("flag", "True", TypeError, "'str' object is not an instance of 'bool'"),
    ("name", None, TypeError, "'None' is not an instance of 'str'"),
    ("name", b"n", TypeError, "'bytes' object is not an instance of 'str'"),
    ("name", "\udc80", UnicodeEncodeError, None),
    ("blob", bytearray(b"b"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    ("blob", None, TypeError, "'None' is not an instance of 'bytes'"),
    ("rounds", None, TypeError, None),
    ("rounds", -1, OverflowError, None),
    ("limit", 70000, OverflowError, OUT_OF_RANGE),
    ("label", 3, TypeError, "'int' object is not an instance of 'str'"),
    ("scale", None, TypeError, None),
]


@pytest.mark.parametrize("param,value,error,message", SCALAR_FAILURES)
def test_scalar_conversion_failures(probe, param, value, error, message):
    with pytest.raises(error) as caught:
        probe.probe_scalars(**{**SCALARS, param: value})
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert notes(caught.value) == expected_notes(param)


LIST_FAILURES = [
    ("values", "abc", TypeError, "Can't extract `str` to `Vec`"),
    ("values", {1: 2.0}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("values", {1.0}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("values", (x for x in [1.0]), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ("values", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("values", 1.0, TypeError, "'float' object is not an instance of 'Sequence'"),
    ("values", [1.0, "x", None], TypeError, None),
    ("rows", [[1.0], "ab"], TypeError, "Can't extract `str` to `Vec`"),
    ("rows", "ab", TypeError, "Can't extract `str` to `Vec`"),
    ("rows", [1.0], TypeError, "'float' object is not an instance of 'Sequence'"),
    ("constraints", [1, 200], OverflowError, OUT_OF_RANGE),
    ("constraints", [-129], OverflowError, OUT_OF_RANGE),
    ("times", [2**63], OverflowError, None),
    ("artifact", "abc", TypeError, "Can't extract `str` to `Vec`"),
    ("artifact", [1, 300], OverflowError, OUT_OF_RANGE),
    ("artifact", [-1], OverflowError, OUT_OF_RANGE),
    ("artifact", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ("names", [1], TypeError, "'int' object is not an instance of 'str'"),
    ("names", ["a", None], TypeError, "'None' is not an instance of 'str'"),
    ("groups", [[1], [-1]], OverflowError, OUT_OF_RANGE),
    ("groups", ["ab"], TypeError, "Can't extract `str` to `Vec`"),
    ("per_feature", [None, "ab"], TypeError, "Can't extract `str` to `Vec`"),
    ("mapping", [1], TypeError, "'list' object is not an instance of 'dict'"),
    ("weights", None, TypeError, "'None' is not an instance of 'Sequence'"),
]


@pytest.mark.parametrize("param,value,error,message", LIST_FAILURES)
def test_list_conversion_failures(probe, param, value, error, message):
    with pytest.raises(error) as caught:
        probe.probe_lists(**{**LISTS, param: value})
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert notes(caught.value) == expected_notes(param)


def test_first_failing_element_is_reported(probe):
    with pytest.raises(TypeError) as caught:
        probe.probe_lists(**{**LISTS, "values": [1.0, "x", None]})
    assert "str" in str(caught.value)


# ----------------------------------------------------------------------------
# Accepted values.


def test_scalar_conversions(probe):
    (u16, u32, u64, r32, r64, flag, name, blob, rounds, limit, label, scale) = probe.probe_scalars(
        Index(65535), 2**32 - 1, 2**64 - 1, 0.1, 0.1, np.bool_(True), "näme", b"\x00\xff"
    )
    assert (u16, u32, u64) == (65535, 2**32 - 1, 2**64 - 1)
    assert r32 == f32(0.1) and r32 != 0.1
    assert r64 == 0.1
    assert flag is True
    assert name == "näme" and blob == b"\x00\xff"
    # Defaults: rounds=... is 6, optional kinds absent, scale the f32 nearest 0.05.
    assert (rounds, limit, label, scale) == (6, None, None, f32(0.05))


@pytest.mark.parametrize(
    "ratio,expected",
    [
        (1, 1.0),
        (Real(2.5), 2.5),
        (Index(3), 3.0),
        (True, 1.0),
        (1e300, math.inf),
        (-1e300, -math.inf),
        (np.float64(0.3), f32(0.3)),
    ],
)
def test_f32_reads_a_double_and_rounds(probe, ratio, expected):
    assert probe.probe_scalars(**{**SCALARS, "ratio_f32": ratio})[3] == expected


def test_f32_keeps_nan(probe):
    assert math.isnan(probe.probe_scalars(**{**SCALARS, "ratio_f32": float("nan")})[3])


@pytest.mark.parametrize("flag,expected", [(True, True), (False, False), (np.bool_(False), False), (np.True_, True)])
def test_bool_accepts_python_and_numpy_booleans(probe, flag, expected):
    assert probe.probe_scalars(**{**SCALARS, "flag": flag})[5] is expected


def test_optional_kinds_treat_none_as_absent(probe):
    given = probe.probe_scalars(**SCALARS, rounds=0, limit=None, label=None)
    omitted = probe.probe_scalars(**SCALARS)
    assert given[8] == 0 and omitted[8] == 6
    assert given[9:] == omitted[9:]
    assert probe.probe_scalars(**SCALARS, limit=7, label="x")[9:11] == (7, "x")


def test_bytes_accepts_subclasses(probe):
    class Blob(bytes):
        pass

    assert probe.probe_scalars(**{**SCALARS, "blob": Blob(b"xy")})[7] == b"xy"


def test_list_conversions(probe):
    ordered = collections.OrderedDict(a=1)
    marker = object()
    out = probe.probe_lists(
        values=range(3),
        rows=((1, 2.5), [np.float32(0.1)]),
        constraints=(-128, 127),
        times=[-(2**63), 2**63 - 1],
        artifact=bytearray(b"\x01\x02"),
        names=("a", "ß"),
        groups=[[0, 2**32 - 1], []],
        per_feature=[None, [1.0], []],
        mapping=ordered,
        anything=marker,
    )
    values, rows, constraints, times, artifact, names, groups, per_feature, mapping, anything, weights = out
    assert values == [0.0, 1.0, 2.0]
    assert rows == [[1.0, 2.5], [f32(0.1)]]
    assert constraints == [-128, 127]
    assert times == [-(2**63), 2**63 - 1]
    assert artifact == b"\x01\x02"
    assert names == ["a", "ß"]
    assert groups == [[0, 2**32 - 1], []]
    assert per_feature == [None, [1.0], []]
    assert mapping is ordered and anything is marker
    assert weights == []


@pytest.mark.parametrize(
    "artifact,expected",
    [(b"\x00\xff", b"\x00\xff"), (bytearray(b"ab"), b"ab"), ([1, 2, 255], b"\x01\x02\xff"), ((0,), b"\x00"), ([], b"")],
)
def test_artifact_bytes_sources(probe, artifact, expected):
    assert probe.probe_lists(**{**LISTS, "artifact": artifact})[4] == expected


def test_numpy_array_is_a_sequence_for_list_kinds(probe):
    out = probe.probe_lists(**{**LISTS, "values": np.array([0.5, 2.0], dtype=np.float32)})
    assert out[0] == [0.5, 2.0]


def test_lying_length_does_not_allocate_or_truncate(probe):
    class Lying:
        def __len__(self):
            return 10**15

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return float(i)

    assert probe.probe_lists(**{**LISTS, "values": Lying()})[0] == [0.0, 1.0, 2.0]


def test_broken_length_is_ignored(probe):
    class NoLength:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return 1.5

    assert probe.probe_lists(**{**LISTS, "values": NoLength()})[0] == [1.5, 1.5]


def test_list_mutated_during_conversion(probe):
    values = [1.0, 2.0, 3.0, 4.0]

    class Shrinking:
        def __float__(self):
            values.clear()
            return 9.0

    values.insert(1, Shrinking())
    # The walk re-reads the length, so it stops where the list now ends.
    assert probe.probe_lists(**{**LISTS, "values": values})[0] == [1.0, 9.0]


def test_iteration_error_propagates_with_note(probe):
    class Exploding:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError) as caught:
        probe.probe_lists(**{**LISTS, "rows": [[1.0], Exploding()]})
    assert notes(caught.value) == expected_notes("rows")


# ----------------------------------------------------------------------------
# Order: conversion runs in parameter order and stops at the first failure.


def test_conversion_runs_in_parameter_order(probe):
    log = []
    probe.probe_scalars(
        ratio_f64=Real(0.5, log, "ratio_f64"),
        ratio_f32=Real(0.5, log, "ratio_f32"),
        count_u64=Index(3, log, "count_u64"),
        count_u32=Index(2, log, "count_u32"),
        count_u16=Index(1, log, "count_u16"),
        flag=True,
        name="n",
        blob=b"",
        limit=Index(4, log, "limit"),
    )
    assert log == ["count_u16", "count_u32", "count_u64", "ratio_f32", "ratio_f64", "limit"]


def test_only_the_first_failing_parameter_is_reported(probe):
    log = []
    with pytest.raises(OverflowError) as caught:
        probe.probe_scalars(**{**SCALARS, "count_u32": 2**40, "count_u64": Index(1, log, "u64"), "flag": 1})
    assert notes(caught.value) == expected_notes("count_u32")
    assert log == []


@pytest.mark.skipif(not HAS_NOTES, reason="exception notes need Python 3.11")
@pytest.mark.parametrize(
    "call,message",
    [
        (lambda p: p.probe_out_of_order(1, 2), "parameters of probe_out_of_order converted out of order"),
        (lambda p: p.probe_out_of_order(1), "required parameter without an argument"),
    ],
)
def test_parser_misuse_is_a_system_error(probe, call, message):
    with pytest.raises(SystemError) as caught:
        call(probe)
    assert str(caught.value) == message


@pytest.mark.skipif(not HAS_NOTES, reason="exception notes need Python 3.11")
def test_existing_notes_are_kept(probe):
    class Noted:
        def __float__(self):
            error = ValueError("bad float")
            error.add_note("from user code")
            raise error

    with pytest.raises(ValueError) as caught:
        probe.probe_scalars(**{**SCALARS, "ratio_f64": Noted()})
    assert str(caught.value) == "bad float"
    assert caught.value.__notes__ == ["from user code", "while processing 'ratio_f64'"]


def test_text_signatures(probe):
    import inspect

    assert probe.probe_scalars.__text_signature__ == (
        "(count_u16, count_u32, count_u64, ratio_f32, ratio_f64, flag, name, blob, "
        "rounds=..., limit=None, label=None, scale=0.05)"
    )
    assert list(inspect.signature(probe.probe_lists).parameters) == [
        "values", "rows", "constraints", "times", "artifact", "names",
        "groups", "per_feature", "mapping", "anything", "weights",
    ]
    assert probe.probe_sealed.__text_signature__ == "()"


def test_conversions_do_not_leak_references(probe):
    marker = object()
    mapping = {"k": 1}
    row = [1.0, 2.0]
    rows = [row, row]
    label = "label-text"
    before = [sys.getrefcount(x) for x in (marker, mapping, row, rows, label)]
    for _ in range(50):
        probe.probe_lists(**{**LISTS, "rows": rows, "mapping": mapping, "anything": marker})
        with pytest.raises(TypeError):
            probe.probe_lists(**{**LISTS, "rows": rows, "mapping": mapping, "anything": marker, "weights": "x"})
        with pytest.raises(TypeError):
            probe.probe_lists(**{**LISTS, "rows": [row, "x"], "anything": marker})
        probe.probe_scalars(**SCALARS, label=label)
    after = [sys.getrefcount(x) for x in (marker, mapping, row, rows, label)]
    assert after == before
