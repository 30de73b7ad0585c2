// Small text helpers that several packages share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace iutils {

// A size for an error text: "16 MiB" for a whole number of MiB, otherwise "1000 bytes".
std::string SizeText(std::size_t bytes);

// Writes text and a line break on standard output and flushes it: the few diagnostic lines that
// go there rather than to the log.
void PrintLine(std::string_view text);

}  // namespace iutils
