# Sourced by scripts/test --libcxx: the build with clang-19 and libc++ (the toolchain kind that
# macOS has), on Debian. The C++ libraries the tree links (protobuf, yaml-cpp, GoogleTest) are
# built from Debian's own sources with libc++ into build-libcxx/deps once, since Debian's binaries
# of them are built against libstdc++; the C libraries (SQLite, curl, OpenSSL) are Debian's.

KESTRUNE_LIBCXX_PACKAGES=(clang-19 libc++-19-dev libc++abi-19-dev lld-19 xz-utils)
KESTRUNE_LIBCXX_SOURCES=(protobuf yaml-cpp)

install_libcxx_packages() {
  local missing=() p
  for p in "${KESTRUNE_LIBCXX_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# fetch_debian_source PACKAGE DIR: the upstream tarball of Debian's source package, unpacked into
# DIR, through an apt configuration of its own (the machine's sources list is left as it is).
fetch_debian_source() {
  local package=$1 into=$2 apt="$into.apt"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$into"
  . /etc/os-release
  echo "deb-src http://deb.debian.org/debian ${VERSION_CODENAME:-bookworm} main" > "$apt/sources.list"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  apt-get "${options[@]}" update -qq
  (cd "$apt" && apt-get "${options[@]}" source --download-only -qq "$package")
  tar -xf "$(ls "$apt"/*.orig.tar.* | head -n 1)" -C "$into" --strip-components=1
}

# libcxx_cmake SOURCE BUILD PREFIX [cmake arguments...]: configure, build and install one library.
libcxx_cmake() {
  local source=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_CXX_FLAGS="-stdlib=libc++" -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++ -fuse-ld=lld-19" \
    -DCMAKE_SHARED_LINKER_FLAGS="-stdlib=libc++ -fuse-ld=lld-19" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  cmake --install "$build" >/dev/null
}

# build_libcxx_deps PREFIX: protobuf, yaml-cpp and GoogleTest built with libc++ into PREFIX, unless
# they are there already.
build_libcxx_deps() {
  local prefix=$1 work="$1.work"
  [ -f "$prefix/.complete" ] && return 0
  rm -rf "$prefix" "$work"
  mkdir -p "$work"
  local p
  for p in "${KESTRUNE_LIBCXX_SOURCES[@]}"; do
    echo "building $p with libc++"
    fetch_debian_source "$p" "$work/$p"
  done
  libcxx_cmake "$work/protobuf" "$work/protobuf-build" "$prefix" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF
  libcxx_cmake "$work/yaml-cpp" "$work/yaml-cpp-build" "$prefix" \
    -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  echo "building googletest with libc++"
  libcxx_cmake /usr/src/googletest "$work/googletest-build" "$prefix"
  rm -rf "$work"
  touch "$prefix/.complete"
}
