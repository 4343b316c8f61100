# Sourced by the tools: install_missing WHO PACKAGE... installs the missing Debian packages (as root) or
# says which are missing and ends the script.
install_missing() {
  local who=$1
  shift
  [ $# -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  else
    echo "$who: missing $*; install them (Debian: apt-get install $*) or run as root" >&2
    exit 1
  fi
}
