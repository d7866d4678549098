#!/usr/bin/env bash
# Runs every test: the native GoogleTest suites under ctest, then pytest over
# the installed _quorlane module. Installs what a fresh Debian machine lacks
# first (run as root, or with sudo available, for the apt step).
#
# One CMake build serves both: pip builds the package with the native tests
# and the test-only probe module switched on (build/ci), installs _quorlane,
# and ctest then runs the GoogleTest executables of that same build.
#
# QUORLANE_WERROR=ON in the environment (CI sets it) builds both the package
# and the sanitizer build below with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
werror=${QUORLANE_WERROR:-OFF}

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_BREAK_SYSTEM_PACKAGES=1

need_apt=()
[ -f /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
command -v g++ >/dev/null || need_apt+=(g++)
source scripts/apt_missing.sh

# Build tools and the test requirements; the package is then built without an
# isolated build environment, against these.
python3 -m pip install -q "cmake>=3.24" ninja "numpy>=2.0" "pytest>=7" "scikit-build-core>=0.10"

build_dir=build/ci
python3 -m pip install -q --no-build-isolation \
  --config-settings=build-dir="$build_dir" \
  --config-settings=cmake.define.QUORLANE_BUILD_TESTS=ON \
  --config-settings=cmake.define.QUORLANE_WERROR="$werror" \
  ".[test]"

jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs"

# Every native suite once more under AddressSanitizer and UndefinedBehaviorSanitizer:
# the artifact and predictor fuzz loops feed mutated bytes to every decoder and
# loader, the backend suites run the kernels on generated nodes, the binning
# suites the quantisers, and any out-of-bounds access or undefined operation
# fails the run.
san_dir=build/sanitize
cmake -S . -B "$san_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORLANE_SANITIZE=ON \
  -DQUORLANE_BUILD_TESTS=ON -DQUORLANE_BUILD_EXTENSION=OFF -DQUORLANE_WERROR="$werror" >/dev/null
mapfile -t san_targets < <(ctest --test-dir "$san_dir" -N | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build "$san_dir" -j "$jobs" --target "${san_targets[@]}"
ASAN_OPTIONS=detect_leaks=1:max_allocation_size_mb=2048 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$san_dir" --output-on-failure --no-tests=error -j "$jobs" -R "^($(IFS='|'; echo "${san_targets[*]}"))\$"

# pytest runs outside the source tree's import path, so `import _quorlane`
# finds the installed module; the probe module comes from the build folder.
cd "$root/tests/python"
status=0
QUORLANE_PROBE_DIR="$root/$build_dir/python_probe" QUORLANE_REQUIRE_PROBE=1 python3 -m pytest -q -p no:cacheprovider || status=$?
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests" >&2
  exit 1
fi
exit "$status"
