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

# Prints the foreign architectures named by packages among "$@" (name:arch) that dpkg does not
# know yet, each once.
kiv_missing_architectures() {
  local pkg arch native missing=()
  native=$(dpkg --print-architecture)
  for pkg in "$@"; do
    case $pkg in *:*) arch=${pkg##*:} ;; *) continue ;; esac
    [ "$arch" = "$native" ] && continue
    case " ${missing[*]:-} " in *" $arch "*) continue ;; esac
    dpkg --print-foreign-architectures | grep -qx "$arch" || missing+=("$arch")
  done
  echo "${missing[@]:-}"
}

# Installs the missing ones among "$@" as root with apt-get, adding first the foreign
# architectures that packages named name:arch need; as another user prints the commands to run
# and fails.
kiv_ensure_packages() {
  local missing arches arch
  missing=$(kiv_missing_packages "$@")
  [ -z "$missing" ] && return 0
  arches=$(kiv_missing_architectures "$@")
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run:" >&2
    for arch in $arches; do echo "  sudo dpkg --add-architecture $arch" >&2; done
    echo "  sudo apt-get update && sudo apt-get install -y $missing" >&2
    return 1
  fi
  echo "installing: $missing" >&2
  # Holding a lock so that scripts started side by side do not run apt-get at the same time.
  (
    flock 9
    missing=$(kiv_missing_packages "$@")
    [ -z "$missing" ] && exit 0
    # A new architecture's packages are unknown until the update below, so the first install
    # attempt fails and the update runs.
    for arch in $(kiv_missing_architectures "$@"); do dpkg --add-architecture "$arch" || exit 1; done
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

# The version of the tree at $1 (README.md, "Versioning"): kiv_version prints the number of the
# release it is or leads to (1.1.0), kiv_version_label "dev" until that release is made and
# nothing in it, kiv_package_version the version the packages carry (1.1.0~dev, then 1.1.0).
kiv_version() { sed -n 's/^project(kivdiagnostics VERSION \([0-9][0-9.]*\).*/\1/p' "$1/CMakeLists.txt"; }
kiv_version_label() {
  sed -n 's/^set(KIV_VERSION_LABEL *\([^) ]*\) *)$/\1/p' "$1/CMakeLists.txt" | tr -d '"'
}
kiv_package_version() {
  local label
  label=$(kiv_version_label "$1")
  echo "$(kiv_version "$1")${label:+~$label}"
}
