# protobuf: its own CMake package where it has one (it brings the Abseil targets that protobuf 22
# and later link), else CMake's FindProtobuf module (Debian's 3.21 ships no package). Found once
# here, so that every folder uses the same protobuf::libprotobuf, protobuf::protoc and
# protobuf_generate().
find_package(Protobuf CONFIG QUIET)
if(Protobuf_FOUND)
  message(STATUS "Found protobuf ${Protobuf_VERSION} (CMake package in ${Protobuf_DIR})")
  return()
endif()
find_package(Protobuf MODULE REQUIRED)
# The module's protobuf::libprotobuf names the library alone. Since protobuf 22 the headers include
# Abseil's, and the library needs Abseil's (and utf8_range's) at link time: the pkg-config file
# that protobuf installs beside the library lists them.
file(STRINGS "${Protobuf_INCLUDE_DIR}/google/protobuf/stubs/common.h" kestrune_protobuf_absl
  REGEX "#include \"absl/")
if(kestrune_protobuf_absl)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(kestrune_protobuf_pc REQUIRED IMPORTED_TARGET protobuf)
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    PkgConfig::kestrune_protobuf_pc)
endif()
unset(kestrune_protobuf_absl)
