# shellcheck shell=bash
# Shared by scripts/test-browser and scripts/screenshot: installs what they need, the pinned
# playwright-core from tests/browser/package-lock.json into $KIV_BROWSER_BUILD/npm, and builds
# kivdiag into $KIV_BROWSER_BUILD. Source it after scripts/lib.sh; it defines functions only.

# kiv_browser_setup ROOT BUILD: on success NODE_PATH and KIVDIAG are set.
kiv_browser_setup() {
  local root=$1 build=$2 packages=(chromium cmake g++ make nlohmann-json3-dev)
  # Node.js may come from elsewhere than Debian's packages; ask for it only when it is missing.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  kiv_ensure_packages "${packages[@]}" || return 1
  if ! command -v chromium >/dev/null 2>&1 && [ -z "${KIV_CHROMIUM:-}" ]; then
    echo "no chromium on PATH; install Debian's chromium or set KIV_CHROMIUM" >&2
    return 1
  fi

  # The checker's own dependencies, exactly as locked, in a folder of the build.
  local npm_dir=$build/npm src=$root/tests/browser
  mkdir -p "$npm_dir"
  if ! cmp -s "$src/package-lock.json" "$npm_dir/package-lock.json" ||
    [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
    cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$npm_dir/" || return 1
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error) || {
      rm -f "$npm_dir/package-lock.json"
      echo "npm ci failed in $npm_dir" >&2
      return 1
    }
  fi
  export NODE_PATH=$npm_dir/node_modules

  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_TESTS=OFF \
    -DKIV_BUILD_BENCHMARKS=OFF -DKIV_BUILD_TOOLS=ON >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    return 1
  }
  cmake --build "$build" -j "$(( $(kiv_jobs) > 8 ? 8 : $(kiv_jobs) ))" --target kivdiag \
    >"$build/build.log" 2>&1 || {
    tail -n 40 "$build/build.log" >&2
    return 1
  }
  KIVDIAG=$build/tools/kivdiag/kivdiag
  [ -x "$KIVDIAG" ] || { echo "kivdiag was not built at $KIVDIAG" >&2; return 1; }
}
