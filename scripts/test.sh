#!/usr/bin/env bash
# Runs every test: the native GoogleTest suites under ctest, then pytest over
# the installed _quorlane module. Installs into the active virtual
# environment, else into the project's own .venv, created on first use
# (scripts/python_env.sh). Installs what a fresh Debian machine lacks first:
# g++, GoogleTest, the Python headers and the venv module with apt-get (run
# as root, or with sudo available).
#
# One CMake build serves both: pip builds the package with the native tests
# and the test-only probe module switched on (build/ci), with the build tools
# of the environment, and installs _quorlane with its test requirements;
# ctest then runs the GoogleTest executables of that same build. Both build
# folders are kept, so a rerun recompiles only what changed.
#
# QUORLANE_WERROR=ON in the environment (CI sets it) builds both the package
# and the sanitizer build below with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
werror=${QUORLANE_WERROR:-OFF}

need_apt=()
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
source scripts/python_env.sh

build_dir=build/ci
say_build "building quorlane with its native tests and installing it" 290 30 4
install_package "$build_dir" \
  --config-settings=cmake.define.QUORLANE_BUILD_TESTS=ON \
  --config-settings=cmake.define.QUORLANE_WERROR="$werror" \
  ".[test]"

jobs=$(nproc 2>/dev/null || echo 2)
say "running the native test suites ..."
with_heartbeat "the native test suites" ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs"

# Every native suite once more under AddressSanitizer and UndefinedBehaviorSanitizer:
# the artifact and predictor fuzz loops feed mutated bytes to every decoder and
# loader, the backend suites run the kernels on generated nodes, the binning
# suites the quantisers, and any out-of-bounds access or undefined operation
# fails the run.
san_dir=build/sanitize
say_build "building the native test suites under the sanitizers" 260 75 9
cmake -S . -B "$san_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_SANITIZE=ON \
  -DQUORLANE_BUILD_TESTS=ON -DQUORLANE_BUILD_EXTENSION=OFF -DQUORLANE_WERROR="$werror" \
  -DPython_EXECUTABLE="$python" >/dev/null
mapfile -t san_targets < <(ctest --test-dir "$san_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build "$san_dir" -j "$jobs" --target "${san_targets[@]}"
say "running them: ctest prints each suite as it ends, and the longest run for minutes, longer on busy cores ..."
ASAN_OPTIONS=detect_leaks=1:max_allocation_size_mb=2048 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  with_heartbeat "the sanitizer test suites" ctest --test-dir "$san_dir" --output-on-failure --no-tests=error -j "$jobs" -R "^($(IFS='|'; echo "${san_targets[*]}"))\$"

# pytest runs outside the source tree's import path, so `import _quorlane`
# finds the installed module; the probe module comes from the build folder.
cd "$root/tests/python"
say "running pytest: its fits use every core, so it takes several minutes on 8 idle cores and several times"
say "that when other work shares the cores; pytest prints a dot a test ..."
status=0
QUORLANE_PROBE_DIR="$root/$build_dir/python_probe" QUORLANE_REQUIRE_PROBE=1 "$python" -m pytest -q -p no:cacheprovider || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit "$status"
