# Sourced by scripts/test and scripts/bench, each with its own package list.
#
#   install_missing_packages PACKAGE...
#
# Installs the Debian packages not yet installed, when run as root; otherwise
# names them on standard error and carries on, so that a run without root
# still uses what is there.
install_missing_packages() {
  local script="scripts/${0##*/}" missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: missing Debian packages: ${missing[*]} (run as root to install them)" >&2
    return 0
  fi
  echo "$script: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
