#!/usr/bin/env bash
# Builds the native benchmark programs in build-bench: the Google Benchmark
# programs of bench/native/, the SHAP timer bench/shap/shap_bench that
# bench/shap_bench.py and bench/shap_python_bench.py run, and the region
# profile of bench/profile/. Installs what a fresh Debian machine lacks first:
# Google Benchmark (libbenchmark-dev), g++, the Python headers and the venv
# module with apt-get (run as root, or with sudo available); CMake and Ninja
# come from PyPI into the benchmark environment bench/.venv, readied as
# scripts/python_env.sh readies it for bench/venv.sh.
#
#   bash bench/build.sh [target ...]      # no target: every benchmark program
#
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs, as for any CMake build.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
[ -f /usr/include/benchmark/benchmark.h ] || need_apt+=(libbenchmark-dev)
python_env_folder=bench/.venv
source scripts/python_env.sh

# The programs link the native libraries only: no Python extension here.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLANE_BUILD_BENCH=ON \
  -DQUORLANE_BUILD_EXTENSION=OFF -DQUORLANE_BUILD_TESTS=OFF >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build-bench "${targets[@]}"
