# Shared by scripts/demo, scripts/test and scripts/test-windows: installing what a fresh Debian
# machine lacks. Source it; it defines functions only.

# Prints the Debian packages among "$@" that are not installed.
kiv_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  echo "${missing[@]:-}"
}

# Installs the missing ones among "$@" as root with apt-get; as another user prints the command
# to run and fails.
kiv_ensure_packages() {
  local missing
  missing=$(kiv_missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run: sudo apt-get update && sudo apt-get install -y $missing" >&2
    return 1
  fi
  echo "installing: $missing" >&2
  # Holding a lock so that scripts started side by side do not run apt-get at the same time.
  (
    flock 9
    missing=$(kiv_missing_packages "$@")
    [ -z "$missing" ] && exit 0
    export DEBIAN_FRONTEND=noninteractive
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing >/dev/null 2>&1 || {
      apt-get update -q >/dev/null 2>&1
      # shellcheck disable=SC2086
      apt-get install -y -q --no-install-recommends $missing
    }
  ) 9>/tmp/kiv-apt.lock
}

# Number of parallel jobs for builds and ctest.
kiv_jobs() { nproc 2>/dev/null || echo 2; }
