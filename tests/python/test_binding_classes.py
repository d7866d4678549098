"""Native classes: construction, read-only getters, borrow flags, registration."""
import inspect
import sys

import pytest


def test_constructor_and_methods(probe):
    counter = probe.ProbeCounter(5)
    assert counter.value == 5
    assert counter.increment() == 6
    assert counter.increment(by=-2) == 4
    assert counter.value == 4
    assert probe.ProbeCounter(start=-3).value == -3
    assert type(counter) is probe.ProbeCounter
    assert probe.ProbeCounter.__module__ == "_quorlane_probe"


def test_signatures_and_docs(probe):
    assert probe.ProbeCounter.__text_signature__ == "(start)"
    assert str(inspect.signature(probe.ProbeCounter)) == "(start)"
    assert str(inspect.signature(probe.ProbeCounter.increment)) == "(self, /, by=1)"
    assert probe.ProbeCounter.value.__doc__ == "The current count."


def test_getters_are_read_only(probe):
    counter = probe.ProbeCounter(1)
    with pytest.raises(AttributeError):
        counter.value = 3
    with pytest.raises(AttributeError):
        counter.other = 3
    assert counter.value == 1


@pytest.mark.skipif(sys.version_info < (3, 10), reason="immutable heap types need Python 3.10")
def test_class_attributes_cannot_be_replaced(probe):
    with pytest.raises(TypeError):
        probe.ProbeCounter.value = property(lambda self: 0)
    with pytest.raises(TypeError):
        del probe.ProbeCounter.increment
    assert probe.ProbeCounter(3).value == 3


def test_class_without_constructor_refuses_calls(probe):
    for args in [(), (1,)]:
        with pytest.raises(TypeError):
            probe.ProbeSealed(*args)
    sealed = probe.probe_sealed()
    assert type(sealed) is probe.ProbeSealed


def test_getters_build_new_values(probe):
    sealed = probe.probe_sealed()
    first = sealed.values
    first.append(7.0)
    second = sealed.values
    assert first is not second
    assert second == [0.5, pytest.approx(0.1, rel=1e-7)]


def test_shared_borrows_nest(probe):
    counter = probe.ProbeCounter(2)
    assert counter.read_during(lambda: counter.read_during(lambda: counter.value)) == 2


@pytest.mark.parametrize(
    "outer,inner,message",
    [
        ("read_during", lambda c: c.increment(), "Already borrowed"),
        ("mutate_during", lambda c: c.value, "Already mutably borrowed"),
        ("mutate_during", lambda c: c.read_during(lambda: None), "Already mutably borrowed"),
        ("mutate_during", lambda c: c.increment(), "Already borrowed"),
    ],
)
def test_refused_borrows(probe, outer, inner, message):
    counter = probe.ProbeCounter(0)
    with pytest.raises(RuntimeError) as caught:
        getattr(counter, outer)(lambda: inner(counter))
    assert str(caught.value) == message
    # Every borrow is released on the error path: the instance stays usable.
    assert counter.increment() == 1
    assert counter.value == 1


def test_registration_stops_at_first_failure(probe):
    module, error = probe.probe_registration_failure()
    assert error == "type creation failed"
    assert module.__all__ == ["ProbeCounter"]
    assert module.ProbeCounter is probe.ProbeCounter
    assert not hasattr(module, "Broken")
    assert not hasattr(module, "ProbeSealed")
    assert not hasattr(module, "probe_sealed")


def test_probe_registration_order(probe):
    assert probe.__all__[:2] == ["ProbeCounter", "ProbeSealed"]
    assert probe.__all__[2:] == [
        "probe_scalars", "probe_lists", "probe_matrix", "probe_matrix64", "probe_new_arrays",
        "probe_raise", "probe_describe_exception", "probe_pool", "probe_out_of_order", "probe_sealed", "probe_registration_failure",
    ]
