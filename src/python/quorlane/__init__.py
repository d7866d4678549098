"""The package of the distribution quorlane: the extension module _quorlane's
functions and classes under the distribution's name.

Each name is the same object as in _quorlane (quorlane.NativePredictorHandle
is _quorlane.NativePredictorHandle), so either import serves.
"""
from _quorlane import *  # noqa: F401,F403
from _quorlane import __all__  # noqa: F401
