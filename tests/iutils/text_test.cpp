#include "iutils/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A text from outside shows in a log line exactly and on one line, however odd its bytes.
TEST(Quote, EscapesWhatWouldHideOrBreakTheLine) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"pic.jpg", R"("pic.jpg")"},
        {"..", R"("..")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"("a\\b")"},
        {"one\ntwo\r\tend", R"("one\ntwo\r\tend")"},
        {std::string("nul\0bell\a\x7f", 10), R"("nul\x00bell\x07\x7f")"},
        // Bytes beyond ASCII pass as they are: names in any script stay readable.
        {"头像.jpg", R"("头像.jpg")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(iutils::Quote(c.text), c.quoted);
}

}  // namespace
