#include "iutils/text.h"

#include <cstdio>
#include <string>

namespace iutils {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace

void PrintLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string SizeText(std::size_t bytes) {
    if (bytes != 0 && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace iutils
