# Sourced by the set-up scripts from the repository root, after they fill the
# array need_apt: checks the C++ compiler (scripts/compiler.sh), picks the
# Python environment they install into, installs what a fresh Debian machine
# lacks (scripts/apt_missing.sh) and readies the environment. Then `python`
# is its interpreter and `python_env` its folder, whose bin folder comes first
# on PATH (the build tools and ctest that pip installs land there).
#
# The environment is the folder named by python_env_folder when the script
# sets it (bench/.venv for the benchmarks), else the active virtual
# environment when one is active (VIRTUAL_ENV, or a python3 on the PATH that
# runs in one), else the project's own .venv at the repository root. The
# scripts' own folders are created on first use. Nothing is installed into
# any other Python.
#
# The build needs the Python headers (Python.h) of the interpreter that
# builds, and a new environment needs the venv module with ensurepip: Debian
# ships them as python3.X-dev and python3.X-venv, added to need_apt where
# missing.
#
# The environment gets the build requirements of pyproject.toml (the build
# backend and NumPy 2, whose headers the module is built against) with CMake
# and Ninja, and install_package builds without pip's isolated build
# environment: every run then hands CMake the same paths (NumPy's headers
# among them), so a rerun recompiles only what changed.

say() { printf '%s: %s\n' "$(basename "$0")" "$*"; }

# with_heartbeat <what> <command ...>: runs the command and, while it runs,
# says once a minute that <what> is still under way, so that a step that
# prints nothing for minutes (a test suite that ctest reports only when it
# ends, pip unpacking a large wheel) does not look hung. Returns the
# command's status.
with_heartbeat() {
  local what=$1 start
  shift
  start=$(date +%s)
  # Should the script be killed on its own (not with its process group),
  # the loop ends by itself at its next look instead of printing on.
  local script=$$
  (
    # The sleep runs in the background, so that the kill below ends the
    # loop at once rather than after the sleep under way.
    local nap=
    trap 'kill $nap 2>/dev/null; exit 0' TERM
    while :; do
      sleep 60 </dev/null >/dev/null 2>&1 &
      nap=$!
      wait "$nap" || true
      kill -0 "$script" 2>/dev/null || exit 0
      say "$what: still running after $((($(date +%s) - start) / 60)) min ..."
    done
  ) &
  local beat=$! status=0
  "$@" || status=$?
  kill "$beat" 2>/dev/null || true
  wait "$beat" 2>/dev/null || true
  return "$status"
}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

source scripts/compiler.sh

if [ -n "${python_env_folder:-}" ]; then
  python_env=$PWD/$python_env_folder
elif [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
  python_env=$VIRTUAL_ENV
elif python3 -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null; then
  python_env=$(python3 -c 'import sys; print(sys.prefix)')
else
  python_env=$PWD/.venv
fi
python=$python_env/bin/python

# An environment of the scripts' own is reused while its interpreter runs and
# has pip; else it is made anew from python3, which must then be able to make
# it.
make_venv=0
base_python=$python
if [ "$python_env" = "$PWD/${python_env_folder:-.venv}" ] && ! "$python" -c 'import pip' 2>/dev/null; then
  make_venv=1
  base_python=python3
fi
python_version=$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
headers_present() {
  "$base_python" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}
headers_present || need_apt+=("python$python_version-dev")
[ "$make_venv" -eq 0 ] || "$base_python" -c 'import venv, ensurepip' 2>/dev/null || need_apt+=("python$python_version-venv")

source scripts/apt_missing.sh
if ! check_compiler; then
  echo "$(basename "$0"): no C++ compiler on the PATH (c++ or g++; CXX may name another)" >&2
  exit 1
fi

if ! headers_present; then
  include=$("$base_python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  echo "Python.h is not in $include: install the Python headers of $($base_python -c 'import sys; print(sys.executable)')" >&2
  exit 1
fi
if [ "$make_venv" -eq 0 ] && ! "$python" -c 'import pip' 2>/dev/null; then
  echo "the virtual environment $python_env has no pip: run $python -m ensurepip" >&2
  exit 1
fi
if [ "$make_venv" -eq 1 ]; then
  say "creating the virtual environment $python_env (Python $python_version) ..."
  python3 -m venv --clear "$python_env"
fi
say "installing into the virtual environment $python_env"
export VIRTUAL_ENV=$python_env PATH=$python_env/bin:$PATH

mapfile -t build_requirements < <("$python" - <<'EOF'
import re
text = open("pyproject.toml").read()
requires = re.search(r"^\[build-system\][^\[]*^requires\s*=\s*\[([^\]]*)\]", text, re.M).group(1)
print("\n".join(re.findall(r'"([^"]+)"', requires)))
EOF
)
if [ ${#build_requirements[@]} -eq 0 ]; then
  echo "$(basename "$0"): found no build requirements in pyproject.toml" >&2
  exit 1
fi
say "installing the build tools: ${build_requirements[*]}, CMake and Ninja ..."
"$python" -m pip install -q "${build_requirements[@]}" "cmake>=3.24" ninja

# say_build <what> <files> <CPU minutes> <minutes on 8 idle cores>: says
# what a build does and how long it takes. Compiling is work spread over the
# cores, so the time of a first build is its CPU time divided by the cores
# free for it.
say_build() {
  say "$1: a first build compiles about $2 files, some $3 minutes of CPU time, so it takes that divided"
  say "by the cores free for it (about $4 minutes on 8 idle cores); a rerun compiles only what changed ..."
}

# install_package <build folder> <pip install arguments ...>: builds the
# package in the build folder and installs it. ninja's [n/N] progress lines
# and the compiler's warnings and errors are printed as they come; pip's whole
# output goes to <build folder>.log. When pip fails, the part of it that says
# why follows: from ninja's first failed step on, else its last lines.
install_package() {
  local build_dir=$1 log=$1.log
  shift
  mkdir -p "$(dirname "$log")"
  if ! "$python" -m pip install -v --no-build-isolation --config-settings=build-dir="$build_dir" "$@" 2>&1 |
    tee "$log" | sed -u -n -E 's/^ *(\[[0-9]+\/[0-9]+\] .*|FAILED: .*|.*(warning|error): .*|CMake (Error|Warning).*)$/\1/p'; then
    echo "$(basename "$0"): the build or the installation failed (pip's whole output is in $log):" >&2
    if grep -q '^ *FAILED: ' "$log"; then
      sed -n '/^ *FAILED: /,$p' "$log" | head -n 100 >&2
    else
      tail -n 60 "$log" >&2
    fi
    exit 1
  fi
}
