#!/usr/bin/env bash
# Installs the package and runs the main job on a generated data set.
# Installs what a fresh Debian machine lacks first: g++ with apt-get (run as
# root, or with sudo available), the build tools and NumPy from PyPI.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_BREAK_SYSTEM_PACKAGES=1

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
source scripts/apt_missing.sh

python3 -m pip install -q "cmake>=3.24" ninja "numpy>=2.0" "scikit-build-core>=0.10"
python3 -m pip install -q --no-build-isolation --config-settings=build-dir=build/release .
cd bench
python3 demo.py
