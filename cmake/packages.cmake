# The packages of the service (src/<folder>/): each is a static library named after its folder,
# and the programs link them together. A package exports its own headers only, as
# "<folder>/<header>.h": its include folder in the build tree holds nothing but a link of that name
# to the package's sources, so that a package can include another's headers only when it links
# that package. Which package may include which is checked by tests/layering.

# kestrune_package(NAME SOURCES files... DEPS targets...): the package of the calling folder.
function(kestrune_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  kestrune_export_folder(${name} PUBLIC)
  target_link_libraries(${name} PUBLIC ${P_DEPS})
endfunction()

# kestrune_generation_package(NAME SOURCES files... DEPS targets... [GENERATION_DEPS packages...]):
# a package that drives the WhatsApp client, built once per client generation: NAME against
# wa-client-current, NAME-legacy against wa-client-legacy (which brings WA_LEGACY). DEPS are
# linked by both; GENERATION_DEPS name other generation packages, each linked in its own
# generation (imessage: imessage in NAME, imessage-legacy in NAME-legacy).
function(kestrune_generation_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;GENERATION_DEPS" ${ARGN})
  foreach(gen current legacy)
    kestrune_generation_suffix(${gen} suffix)
    list(TRANSFORM P_GENERATION_DEPS APPEND "${suffix}" OUTPUT_VARIABLE own)
    kestrune_package(${name}${suffix} SOURCES ${P_SOURCES} DEPS ${own} ${P_DEPS} wa-client-${gen})
  endforeach()
endfunction()

# The suffix of a generation's targets: none for the current one, "-legacy" for the earlier one.
function(kestrune_generation_suffix gen out)
  if(gen STREQUAL "current")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "-${gen}" PARENT_SCOPE)
  endif()
endfunction()

# Adds the include folder that exposes the calling folder as "<folder>/" to a target.
function(kestrune_export_folder target scope)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(exported ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${exported})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${exported}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${exported})
endfunction()
