"""Test set-up: finds the test-only extension _quorlane_probe and the
test-only library libquorlane_failing_malloc.so.

The real module, _quorlane, is imported from the installed package. The probe
module is built with the native tests (QUORLANE_BUILD_TESTS=ON) into
<build>/python_probe and never installed; QUORLANE_PROBE_DIR names that
folder; without it, the folder of the test script's build (build/ci) is used. When
QUORLANE_REQUIRE_PROBE=1 (the test script sets it), a missing probe is an
error instead of a skip. The failing malloc (tests/python/probe/failing_malloc.c)
is built beside the probe module.
"""
import glob
import importlib
import os
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _probe_dirs():
    explicit = os.environ.get("QUORLANE_PROBE_DIR")
    if explicit:
        return [explicit]
    return [os.path.join(REPO, "build", "ci", "python_probe")]


def _missing(what):
    if os.environ.get("QUORLANE_REQUIRE_PROBE") == "1":
        pytest.fail(f"the test-only {what} was not found; build with QUORLANE_BUILD_TESTS=ON")
    pytest.skip(f"{what} is not built (configure with QUORLANE_BUILD_TESTS=ON)")


@pytest.fixture(scope="session")
def probe():
    for folder in _probe_dirs():
        if glob.glob(os.path.join(folder, "_quorlane_probe*.so")):
            if folder not in sys.path:
                sys.path.insert(0, folder)
            return importlib.import_module("_quorlane_probe")
    _missing("module _quorlane_probe")


@pytest.fixture(scope="session")
def failing_malloc():
    """The path of the failing malloc, to preload into a child interpreter."""
    for folder in _probe_dirs():
        path = os.path.join(folder, "libquorlane_failing_malloc.so")
        if os.path.exists(path):
            return path
    _missing("library libquorlane_failing_malloc.so")
