#!/usr/bin/env bash
# Benchmarks quorlane against LightGBM, XGBoost and scikit-learn.
#
#   bash bench/run.sh [--small] [run_bench.py options]
#
# Readies bench/.venv (bench/venv.sh: the peers from PyPI and the local
# quorlane package), then runs bench/run_bench.py, which prints the tables
# and writes bench/results/latest[-small].{md,json}.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/venv.sh
# One case of one library can fit for minutes without a line, so a line a
# minute says that the run goes on.
with_heartbeat "the benchmarks" "$bench_python" bench/run_bench.py "$@"
