# Sourced by the set-up scripts from the repository root, after they fill the
# array need_apt: picks the Python environment they install into, installs
# what a fresh Debian machine lacks (scripts/apt_missing.sh) and readies the
# environment. Then `python` is its interpreter and `python_env` its folder,
# whose bin folder comes first on PATH (the build tools and ctest that pip
# installs land there).
#
# The environment is the active virtual environment when one is active
# (VIRTUAL_ENV, or a python3 on the PATH that runs in one), else the
# project's own .venv at the repository root, created on first use. Nothing
# is installed into any other Python.
#
# The build needs the Python headers (Python.h) of the interpreter that
# builds, and a new .venv needs the venv module with ensurepip: Debian ships
# them as python3.X-dev and python3.X-venv, added to need_apt where missing.

say() { printf '%s: %s\n' "$(basename "$0")" "$*"; }

if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
  python_env=$VIRTUAL_ENV
elif python3 -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null; then
  python_env=$(python3 -c 'import sys; print(sys.prefix)')
else
  python_env=$PWD/.venv
fi
python=$python_env/bin/python

# A project .venv is reused while its interpreter runs and has pip; else it is
# made anew from python3, which must then be able to make it.
make_venv=0
base_python=$python
if [ "$python_env" = "$PWD/.venv" ] && ! "$python" -c 'import pip' 2>/dev/null; then
  make_venv=1
  base_python=python3
fi
python_version=$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
headers_present() {
  "$base_python" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}
headers_present || need_apt+=("python$python_version-dev")
[ "$make_venv" -eq 0 ] || "$base_python" -c 'import venv, ensurepip' 2>/dev/null || need_apt+=("python$python_version-venv")

source scripts/apt_missing.sh

if ! headers_present; then
  include=$("$base_python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  echo "Python.h is not in $include: install the Python headers of $($base_python -c 'import sys; print(sys.executable)')" >&2
  exit 1
fi
if [ "$make_venv" -eq 0 ] && ! "$python" -c 'import pip' 2>/dev/null; then
  echo "the virtual environment $python_env has no pip: run $python -m ensurepip" >&2
  exit 1
fi
if [ "$make_venv" -eq 1 ]; then
  say "creating the virtual environment $python_env (Python $python_version) ..."
  python3 -m venv --clear "$python_env"
fi
say "installing into the virtual environment $python_env"
export VIRTUAL_ENV=$python_env PATH=$python_env/bin:$PATH
