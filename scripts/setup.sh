# Shared by scripts/run and scripts/test: installs the Debian packages the build needs when they are
# missing, then configures and builds into a build folder. Sourced, not run.

KESTRUNE_PACKAGES=(
  g++ cmake make ninja-build lld pkg-config ca-certificates tzdata git clang-format
  libboost1.81-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev
  libprotobuf-dev protobuf-compiler libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev libyaml-cpp-dev
  # the console's tests: a QR decoder and the browser
  zbar-tools chromium
)
# What scripts/fuzz and the clang build add: clang with libFuzzer and the sanitizer runtimes.
KESTRUNE_FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev lld-19)

install_missing_packages() {
  local missing=()
  local p
  for p in "${KESTRUNE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The browser test's npm modules (tests/browser/package-lock.json), installed with npm ci when
# node_modules does not hold that lock file's versions yet. Node and npm come from the machine;
# where they are missing, from Debian.
install_browser_test_modules() {
  local dir="$KESTRUNE_ROOT/tests/browser"
  local stamp="$dir/node_modules/.installed-lock.json"
  if ! command -v npm >/dev/null; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  cmp -s "$dir/package-lock.json" "$stamp" && return 0
  echo "installing the browser test's npm modules"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}

# configure_and_build BUILD_DIR GENERATOR [extra cmake arguments...]
# GENERATOR is a CMake generator name, or "default" for CMake's own choice (Unix Makefiles here). A
# build folder made with another generator is made anew, since CMake cannot switch one.
configure_and_build() {
  local dir=$1 generator=$2
  shift 2
  local cache="$KESTRUNE_ROOT/$dir/CMakeCache.txt"
  local wanted="$generator"
  [ "$generator" = default ] && wanted="${CMAKE_GENERATOR:-Unix Makefiles}"
  if [ -f "$cache" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$wanted" "$cache"; then
    rm -rf "${KESTRUNE_ROOT:?}/$dir"
  fi
  local choice=()
  [ "$generator" = default ] || choice=(-G "$generator")
  cmake -S "$KESTRUNE_ROOT" -B "$KESTRUNE_ROOT/$dir" "${choice[@]}" "$@" >/dev/null
  cmake --build "$KESTRUNE_ROOT/$dir" -j "$(nproc)"
}
