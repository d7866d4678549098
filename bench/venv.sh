#!/usr/bin/env bash
# The benchmark environment bench/.venv: created on first use, then given the
# peers of bench/requirements-bench.txt from PyPI and quorlane built from the
# working tree (the peers never enter quorlane's own dependencies).
# scripts/python_env.sh creates and readies it as it does the project's .venv,
# with the build tools, after installing what a fresh Debian machine lacks to
# build: g++, the Python headers and the venv module with apt-get (run as
# root, or with sudo available).
#
#   bash bench/venv.sh                                   # readies it
#   bash bench/venv.sh bench/joint_bench.py --pairs 3    # readies it and runs a script in it
#   source bench/venv.sh                                 # from the repository root, in a
#                                                        # script: readies it, sets bench_python
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  cd "$(dirname "$0")/.."
fi

need_apt=()
python_env_folder=bench/.venv
source scripts/python_env.sh
bench_python=$python

say "installing the peers of bench/requirements-bench.txt ..."
with_heartbeat "installing the peers" "$python" -m pip install --progress-bar off -r bench/requirements-bench.txt | sed -u '/^Requirement already satisfied/d'
# The package is rebuilt from the working tree in a build folder of its own.
say_build "building and installing quorlane" 160 10 1.5
install_package build-bench/wheel --force-reinstall --no-deps .

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ $# -gt 0 ]; then
  exec "$bench_python" "$@"
fi
