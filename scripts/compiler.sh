# Sourced by the set-up scripts before scripts/apt_missing.sh: finds the C++
# compiler that CMake will use (CXX, else c++, else g++ on the PATH) and stops
# at once when it is older than g++ 12, which the C++20 core needs. When there
# is none, g++ joins the array need_apt, and the script calls check_compiler
# again once apt-get has installed it.

check_compiler() {
  local cxx=${CXX:-}
  if [ -n "$cxx" ] && ! command -v "${cxx%% *}" >/dev/null; then
    echo "$(basename "$0"): CXX names $cxx, which is not on the PATH" >&2
    exit 1
  fi
  [ -n "$cxx" ] || cxx=$(command -v c++ || command -v g++) || return 1
  # The preprocessor names the compiler: GCC fills in its major version and
  # leaves __clang__ as it is, clang fills in both.
  local ids
  ids=$(echo "__GNUC__ __clang__" | $cxx -E -P -x c++ - 2>/dev/null | tr -s ' \n' ' ') || ids=""
  case "$ids" in
    *" __clang__"*) ;;
    *) return 0 ;;  # clang, or a compiler that CMake will judge itself
  esac
  local major=${ids%% *}
  if [ "$major" -lt 12 ] 2>/dev/null; then
    local version
    version=$($cxx -dumpfullversion 2>/dev/null || echo "$major")
    cat >&2 <<EOF
$(basename "$0"): $cxx is g++ $version; quorlane's C++20 core needs g++ 12 or newer.
  Install a newer g++ and name it in CXX, for example on Ubuntu 22.04:
    sudo apt-get install g++-12
    CXX=g++-12 bash $0
  (Debian 12 and Ubuntu 24.04 ship g++ 12 and 13 as g++.) A build folder
  configured with the old compiler keeps it: remove the folder first.
EOF
    exit 1
  fi
}

if ! check_compiler; then
  need_apt+=(g++)
fi
