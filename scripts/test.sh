#!/usr/bin/env bash
# Runs every test: the native GoogleTest suites under ctest, then pytest over
# the installed module. Installs what a fresh Debian machine lacks first.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
command -v g++ >/dev/null || need_apt+=(g++)
if [ ${#need_apt[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
fi

python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
python3 -m pip install -q cmake ninja numpy pytest scikit-build-core
python3 -m pip install -q ".[test]"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_BUILD_TESTS=ON
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

# pytest exits 5 when it collects nothing; that is a failure here too.
cd tests/python
python3 -m pytest -q
