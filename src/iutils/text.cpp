#include "iutils/text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

namespace iutils {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string withoutBrackets(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

}  // namespace

bool IsLoopbackAddress(std::string_view text) {
    in_addr v4{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, withoutBrackets(text).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsIpAddress(std::string_view text) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, std::string(text).c_str(), buf) == 1 ||
           inet_pton(AF_INET6, withoutBrackets(text).c_str(), buf) == 1;
}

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
