#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// The vectors of RFC 4648 and both ends of the alphabet, there and back.
TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base::Base64Encode(bytes), text);
        auto back = base::Base64Decode(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes);
    }
}

// Only the padded standard form reads: no URL-safe alphabet, no blanks, no padding in the middle.
TEST(Base64, RefusesEveryOtherText) {
    for (const char* bad :
         {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v!A==", "-_8=", "Zm 9", "Zm9v\n"}) {
        EXPECT_FALSE(base::Base64Decode(bad).has_value()) << bad;
    }
    EXPECT_EQ(base::Base64Decode("Zm9").error(), "invalid base64: length is not a multiple of 4");
    EXPECT_EQ(base::Base64Decode("Zm9*").error(), "invalid base64: unexpected character");
}

// Every byte value survives the way there and back.
TEST(Base64, EveryByteRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    for (std::size_t length = 0; length <= 4; ++length) {
        const std::string part = bytes.substr(0, bytes.size() - length);
        EXPECT_EQ(base::Base64Decode(base::Base64Encode(part)).value_or("?"), part);
    }
}

}  // namespace
