# Shared by the start-up scripts of bench/ (sourced, not run).

# require NAME...: each named variable must hold the path of an executable
# of the build; it is replaced by its absolute path.
require() {
  local name
  for name in "$@"; do
    [ -x "${!name}" ] || { echo "missing ${!name}: build the target $(basename "${!name}")" >&2; exit 2; }
    printf -v "$name" '%s' "$(realpath "${!name}")"
  done
}
