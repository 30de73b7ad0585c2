// Standard Base64 (the RFC 4648 alphabet, "=" padding) of a byte string, both ways: for the
// signatures, digests and media keys that several parts write as text, and the byte fields of the
// JSON form of records. Standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                     static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
        out += kBase64Alphabet[v >> 18 & 63];
        out += kBase64Alphabet[v >> 12 & 63];
        out += kBase64Alphabet[v >> 6 & 63];
        out += kBase64Alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        }
        out += kBase64Alphabet[v >> 18 & 63];
        out += kBase64Alphabet[v >> 12 & 63];
        out += rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Decodes standard Base64 with padding: a length that is a multiple of 4, the alphabet only, and
// "=" only as the last one or two characters. Any other text is an error that says why.
inline std::expected<std::string, std::string> Base64Decode(std::string_view text) {
    static constexpr std::array<int8_t, 256> values = [] {
        std::array<int8_t, 256> table{};
        table.fill(-1);
        for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
            table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
        }
        return table;
    }();
    if (text.size() % 4 != 0) {
        return std::unexpected("invalid base64: length is not a multiple of 4");
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    const std::size_t digits = text.size() - padding;
    for (std::size_t i = 0; i < digits; ++i) {
        const int8_t v = values[static_cast<uint8_t>(text[i])];
        if (v < 0) {
            return std::unexpected("invalid base64: unexpected character");
        }
        acc = acc << 6 | static_cast<uint32_t>(v);
        if (i % 4 == 3) {
            out += static_cast<char>(acc >> 16 & 0xff);
            out += static_cast<char>(acc >> 8 & 0xff);
            out += static_cast<char>(acc & 0xff);
            acc = 0;
        }
    }
    if (padding == 1) {
        out += static_cast<char>(acc >> 10 & 0xff);
        out += static_cast<char>(acc >> 2 & 0xff);
    } else if (padding == 2) {
        out += static_cast<char>(acc >> 4 & 0xff);
    }
    return out;
}

}  // namespace base
