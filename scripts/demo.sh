#!/usr/bin/env bash
# Installs the package and runs the main job on a generated data set.
# Installs into the active virtual environment, else into the project's own
# .venv, created on first use (scripts/python_env.sh). Installs what a fresh
# Debian machine lacks first: g++, the Python headers and the venv module
# with apt-get (run as root, or with sudo available). The environment gets
# the build tools, then the package and its runtime requirement, NumPy; the
# build folder build/release is kept, so a rerun recompiles only what
# changed.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
source scripts/python_env.sh

say_build "building and installing quorlane" 160 10 1.5
install_package build/release .
say "running bench/demo.py ..."
cd bench
"$python" demo.py
