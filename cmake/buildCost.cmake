# What keeps a full build cheap beyond the unity batches: the headers that nearly every file
# includes (the standard library, nlohmann json and, in the tests, gtest and gmock) are parsed once
# into a precompiled header that the targets share. g++ takes a precompiled header only when the
# options that shape code are the same as when it was made, so there are two: one with the build's
# own options for the libraries, programs and benchmarks, and one with the test programs' options
# (tests/CMakeLists.txt). A target that sets its own precompiled headers, or compile options that
# differ from the build's, keeps its own.

set(KESTRUNE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector> <nlohmann/json.hpp>)

# kestrune_pch_donor(NAME [compile options...]): an object library that only makes the precompiled
# header for the targets that reuse it; the libraries it links give the same definitions (threads,
# json and whatever else is listed with LINK) as the targets that reuse it get.
function(kestrune_pch_donor name)
  cmake_parse_arguments(D "" "" "OPTIONS;LINK;HEADERS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Makes the precompiled header of ${name}.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json Threads::Threads ${D_LINK})
  target_compile_options(${name} PRIVATE ${D_OPTIONS})
  target_precompile_headers(${name} PRIVATE ${KESTRUNE_PCH_HEADERS} ${D_HEADERS})
endfunction()

# The build's targets in a folder and the folders below it.
function(kestrune_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kestrune_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Whether a target compiles C++ with the build's own options and has no precompiled header yet.
function(kestrune_takes_shared_pch target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(own OR reused)
    return()
  endif()
  # Every target starts with the options of the top folder; warnings do not shape code.
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_property(common DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  if(options)
    list(REMOVE_ITEM options ${common} -w)
  endif()
  if(options)
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(kestrune_share_precompiled_headers)
  if(NOT KESTRUNE_PCH)
    return()
  endif()
  kestrune_targets_below(${PROJECT_SOURCE_DIR} targets)
  kestrune_pch_donor(kestrune-pch)
  foreach(target ${targets})
    kestrune_takes_shared_pch(${target} takes)
    if(takes)
      target_precompile_headers(${target} REUSE_FROM kestrune-pch)
    endif()
  endforeach()
endfunction()
