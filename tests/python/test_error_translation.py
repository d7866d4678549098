"""Translation of native errors into Python exceptions at the entry points."""
import pytest

TRANSLATIONS = [
    # engine errors: bare message, except Core which shows the wrapped core error
    ("engine", "invalid_config", "rounds must be greater than 0", ValueError, "rounds must be greater than 0"),
    ("engine", "contract_violation", "gradients length 3 does not match row_count 4", ValueError,
     "gradients length 3 does not match row_count 4"),
    ("engine", "backend_unavailable", "no gpu", RuntimeError, "no gpu"),
    ("engine", "not_implemented", "later", RuntimeError, "later"),
    ("engine", "validation", "x", RuntimeError, "validation error: x"),
    ("engine", "serialization", "bad magic", RuntimeError, "serialization error: bad magic"),
    ("engine_core", "invalid_config", "bad", RuntimeError, "invalid config: bad"),
    ("engine", "io", "disk", RuntimeError, "io error: disk"),
    ("engine_core", "not_implemented", "later", RuntimeError, "not implemented: later"),
    # predictor errors
    ("predictor", "invalid_input", "rows cannot be empty", ValueError, "rows cannot be empty"),
    ("predictor", "invalid_model", "use predict_batch_multiclass for multi-class models", RuntimeError,
     "use predict_batch_multiclass for multi-class models"),
    ("predictor", "serialization", "truncated", RuntimeError, "serialization error: truncated"),
    # a core error escaping on its own shows its display text
    ("core", "invalid_config", "bad", RuntimeError, "invalid config: bad"),
    ("core", "not_implemented", "nope", RuntimeError, "not implemented: nope"),
    # anything else
    ("std", "", "boom", SystemError, "boom"),
    ("translated", "", "already a Python error", ValueError, "already a Python error"),
    # an interrupt leaves the exception the check raised
    ("interrupted", "", "stop", KeyboardInterrupt, "stop"),
    # a NUL inside a message does not cut it short
    ("engine", "invalid_config", "unknown 'a\0b', expected one of: x", ValueError, "unknown 'a\0b', expected one of: x"),
    ("engine", "validation", "a\0b", RuntimeError, "validation error: a\0b"),
    ("core", "invalid_config", "a\0b", RuntimeError, "invalid config: a\0b"),
]


@pytest.mark.parametrize("source,variant,message,error,text", TRANSLATIONS)
def test_translation(probe, source, variant, message, error, text):
    with pytest.raises(error) as caught:
        probe.probe_raise(source, variant, message)
    assert type(caught.value) is error
    assert caught.value.args == (text,)
    assert getattr(caught.value, "__notes__", None) is None


def test_bad_alloc_becomes_memory_error(probe):
    with pytest.raises(MemoryError):
        probe.probe_raise("bad_alloc", "", "")


def test_foreign_exception_becomes_system_error(probe):
    with pytest.raises(SystemError, match="unknown native exception"):
        probe.probe_raise("int", "", "")


class Outer:
    class InnerError(Exception):
        pass


@pytest.mark.parametrize(
    "exception,text",
    [
        (TypeError("must be real number, not str"), "TypeError: must be real number, not str"),
        (Outer.InnerError("deep"), "Outer.InnerError: deep"),
        (ValueError(), "ValueError: "),
    ],
)
def test_python_exception_description(probe, exception, text):
    assert probe.probe_describe_exception(exception) == text
