"""Exception notes as the argument layer attaches them.

The layer adds "while processing '{name}'" through add_note, which exists
from Python 3.11 on; on older interpreters the note is silently left out.
"""
import sys

HAS_NOTES = sys.version_info >= (3, 11)


def notes(exception):
    return getattr(exception, "__notes__", None)


def expected_notes(param):
    return [f"while processing '{param}'"] if HAS_NOTES else None
