# Sourced by the set-up scripts: installs the Debian packages named in the
# array need_apt, if any, as root or through sudo.
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "$(basename "$0"): installing with apt-get: ${need_apt[*]} ..."
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need_apt[@]}"
fi
