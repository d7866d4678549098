#!/usr/bin/env bash
# The benchmark environment bench/.venv: created on first use, then given the
# peers of bench/requirements-bench.txt from PyPI and quorlane built from the
# working tree (the peers never enter quorlane's own dependencies). Installs
# what a fresh Debian machine lacks to build it first: g++ and the venv
# module with apt-get (run as root, or with sudo available).
#
#   bash bench/venv.sh                                   # readies it
#   bash bench/venv.sh bench/joint_bench.py --pairs 3    # readies it and runs a script in it
#   source bench/venv.sh                                 # from the repository root, in a
#                                                        # script: readies it, sets bench_python
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  cd "$(dirname "$0")/.."
fi
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

bench_python=bench/.venv/bin/python
need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
[ -x "$bench_python" ] || python3 -c "import ensurepip" 2>/dev/null || need_apt+=(python3-venv)
source scripts/apt_missing.sh
[ -x "$bench_python" ] || python3 -m venv bench/.venv
"$bench_python" -m pip install -q -r bench/requirements-bench.txt
# The package is rebuilt from the working tree in a build folder of its own.
"$bench_python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
  --config-settings=build-dir=build-bench/wheel .

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ $# -gt 0 ]; then
  exec "$bench_python" "$@"
fi
