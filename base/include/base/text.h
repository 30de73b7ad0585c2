// Text comparisons that the service's packages and the floors below them share. Standard library
// only.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// True when a and b are equal without regard to ASCII letter case; other bytes must match exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace base
