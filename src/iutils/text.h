// Small text helpers that several packages share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace iutils {

// True when text is an IPv4 address in 127.0.0.0/8 or the IPv6 loopback ::1 (also in brackets).
bool IsLoopbackAddress(std::string_view text);

// True when text is an IPv4 or IPv6 address (IPv6 also in brackets).
bool IsIpAddress(std::string_view text);

// A size for an error text: "16 MiB" for a whole number of MiB, otherwise "1000 bytes".
std::string SizeText(std::size_t bytes);

// Writes text and a line break on standard output and flushes it: the few diagnostic lines that
// go there rather than to the log.
void PrintLine(std::string_view text);

}  // namespace iutils
