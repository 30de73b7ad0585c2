// The input form of the wire-frame targets: a connection's frames one after another, each the
// two-byte little-endian length of its bytes and the bytes. An incomplete last frame is dropped.
// scripts/fuzz-corpus writes the seeds in this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::vector<std::string_view> SplitFrames(const uint8_t* data, std::size_t size) {
    std::vector<std::string_view> frames;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = data[at] | std::size_t(data[at + 1]) << 8;
        at += 2;
        if (length > size - at)
            break;
        frames.emplace_back(reinterpret_cast<const char*>(data) + at, length);
        at += length;
    }
    return frames;
}

}  // namespace fuzz
