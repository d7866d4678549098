# Sourced by the set-up scripts: installs the Debian packages named in the
# array need_apt, if any, as root or through sudo. env sets the variable
# that keeps apt-get from asking after sudo, whose env_reset drops the
# variables set before it.
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "$(basename "$0"): installing with apt-get: ${need_apt[*]} ..."
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
fi
