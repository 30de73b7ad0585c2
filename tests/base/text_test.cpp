#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Member names of request bodies and backend replies are matched with it, and the store's
// connection options: only ASCII letters fold, everything else must match byte for byte.
TEST(EqualFold, FoldsAsciiLettersOnly) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Code", "code", true},
        {"SHOULDSYNC", "shouldSync", true},
        {"", "", true},
        {"code", "codes", false},
        {"co de", "co_de", false},
        // '@' and '`' sit next to the letters in ASCII; folding by arithmetic would match them.
        {"@", "`", false},
        {"[", "{", false},
        // Bytes beyond ASCII are compared as they are.
        {"\xc3\x84", "\xc3\xa4", false},
        {"É", "É", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(base::EqualFold(c.a, c.b), c.equal);
        EXPECT_EQ(base::EqualFold(c.b, c.a), c.equal);
    }
}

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
        EXPECT_EQ(base::Quote(c.text), c.quoted);
}

}  // namespace
