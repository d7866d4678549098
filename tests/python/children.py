"""Child interpreters, for the tests that need a fresh process: the
environment that makes a child import the _quorlane under test, and the
first lines of a child that a test sends SIGINT."""
import os

import _quorlane

# A shell that starts a command in the background without job control
# (`command &` in a script, some CI runners) hands it SIGINT ignored, and
# Python keeps a SIGINT it finds ignored, as does every child it starts:
# under the SIGINT that a test sends, a child's call would run to its end. A
# child that a test interrupts starts with these lines, which put back
# Python's default handling (KeyboardInterrupt).
DEFAULT_SIGINT = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def child_env(**changes):
    """os.environ with `changes`, and the folder of the _quorlane under test
    first on PYTHONPATH."""
    module_dir = os.path.dirname(os.path.abspath(_quorlane.__file__))
    env = dict(os.environ, **changes)
    env["PYTHONPATH"] = os.pathsep.join([module_dir, env.get("PYTHONPATH", "")])
    return env
