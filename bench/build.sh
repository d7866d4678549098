#!/usr/bin/env bash
# Builds the native benchmark programs in build-bench: the Google Benchmark
# programs of bench/native/, the SHAP timer bench/shap/shap_bench that
# bench/shap_bench.py and bench/shap_python_bench.py run, and the region
# profile of bench/profile/. Installs what a fresh Debian machine lacks first:
# Google Benchmark (libbenchmark-dev) and g++ with apt-get (run as root, or
# with sudo available), CMake and Ninja from PyPI.
#
#   bash bench/build.sh [target ...]      # no target: every benchmark program
#
# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs, as for any CMake build.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_BREAK_SYSTEM_PACKAGES=1

need_apt=()
[ -f /usr/include/benchmark/benchmark.h ] || need_apt+=(libbenchmark-dev)
command -v g++ >/dev/null || need_apt+=(g++)
source scripts/apt_missing.sh
command -v cmake >/dev/null && command -v ninja >/dev/null || python3 -m pip install -q "cmake>=3.24" ninja

# The programs link the native libraries only: no Python extension here.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLANE_BUILD_BENCH=ON \
  -DQUORLANE_BUILD_EXTENSION=OFF -DQUORLANE_BUILD_TESTS=OFF >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build-bench "${targets[@]}"
