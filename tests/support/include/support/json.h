// JSON for the tests' checks.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace support {

// The JSON value of text, or a discarded value (is_discarded()) when text is not JSON, so that
// a check on it fails with the text rather than throwing.
inline nlohmann::json ParseJson(std::string_view text) {
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace support
