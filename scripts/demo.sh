#!/usr/bin/env bash
# Installs the package and runs the main job on a generated data set.
# Installs into the active virtual environment, else into the project's own
# .venv, created on first use (scripts/python_env.sh). Installs what a fresh
# Debian machine lacks first: g++, the Python headers and the venv module
# with apt-get (run as root, or with sudo available). pip builds the package
# as `pip install .` does, in an isolated build environment with the build
# requirements of pyproject.toml; the environment gets the package and its
# runtime requirement, NumPy.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
source scripts/python_env.sh

say "building and installing quorlane (about 1 to 5 minutes) ..."
"$python" -m pip install -q --config-settings=build-dir=build/release .
say "running bench/demo.py ..."
cd bench
"$python" demo.py
