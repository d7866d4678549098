#!/usr/bin/env bash
# Installs the package and runs the main job on a generated data set.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q numpy scikit-build-core
python3 -m pip install -q .
python3 bench/demo.py
