#!/usr/bin/env bash
# Benchmarks quorlane against LightGBM, XGBoost and scikit-learn.
#
#   bash bench/run.sh [--small] [run_bench.py options]
#
# Creates bench/.venv on first use, installs the peers from PyPI and the local
# quorlane package into it (the peers never enter quorlane's own dependencies),
# then runs bench/run_bench.py, which prints the tables and writes
# bench/results/latest[-small].{md,json}.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
venv=bench/.venv
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q -r bench/requirements-bench.txt
# The package is rebuilt from the working tree in a build folder of its own.
"$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
  --config-settings=build-dir=build-bench/wheel .
exec "$venv/bin/python" bench/run_bench.py "$@"
