# Writes OUTPUT, a C++ file that holds the console's files as ConsoleFiles() returns them.
#   cmake -DOUTPUT=<file.cpp> -DFILES=<file;file;...> -P embed.cmake
# Each file becomes a byte array, so that any text (quotes, backslashes, long lines) is kept as is.
set(arrays "")
set(entries "")
set(index 0)
list(SORT FILES)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND entries
    "    {\"${name}\", {reinterpret_cast<const char*>(kFile${index}), sizeof kFile${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Made from sandbox/console/ at build time by embed.cmake.
#include \"sandbox/network/consoleRoutes.h\"

namespace sandbox {

namespace {

${arrays}
const ConsoleFile kFiles[] = {
${entries}};

}  // namespace

std::span<const ConsoleFile> ConsoleFiles() {
    return kFiles;
}

}  // namespace sandbox
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
