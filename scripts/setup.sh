# Shared by scripts/run and scripts/test: installs the Debian packages the build needs when they are
# missing, then configures and builds into a build folder. Sourced, not run.

KESTRUNE_PACKAGES=(
  g++ cmake ninja-build pkg-config ca-certificates tzdata
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
)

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

# configure_and_build BUILD_DIR [extra cmake arguments...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$KESTRUNE_ROOT" -B "$KESTRUNE_ROOT/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$KESTRUNE_ROOT/$dir" -j "$(nproc)"
}
