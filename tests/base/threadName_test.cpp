#include "base/threadName.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Linux refuses a name of more than 15 bytes outright, and a cut inside a UTF-8 sequence would
// leave a name that is not text.
TEST(TruncatedThreadName, KeepsFifteenBytesAndWholeCharacters) {
    struct Case {
        std::string name, kept;
    };
    const Case cases[] = {
        {"", ""},
        {"sse", "sse"},
        {"fifteen-bytes-x", "fifteen-bytes-x"},
        {"sixteen-bytes-xy", "sixteen-bytes-x"},
        // A two-byte character that would end at byte 16 goes whole.
        {"fourteen-bytes\xc3\xa9", "fourteen-bytes"},
        // One that ends at byte 15 stays.
        {"thirteen-byte\xc3\xa9x", "thirteen-byte\xc3\xa9"},
        // A three-byte character across the bound, and four-byte ones.
        {"twelve-bytes\xe4\xb8\xad\xe4\xb8\xad", "twelve-bytes\xe4\xb8\xad"},
        {"abcd\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
         "abcd\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::TruncatedThreadName(c.name), c.kept);
    }
}

// Every role of up to 6 characters keeps all the digits it is given.
TEST(AccountThreadName, CarriesTheLastDigitsOfTheAccount) {
    struct Case {
        std::string role, account, name;
    };
    const Case cases[] = {
        {"wa-io", "8613800138000", "wa-io/00138000"},
        {"sse-ka", "8613800138000", "sse-ka/00138000"},
        {"wa-ev", "12345", "wa-ev/12345"},
        {"sse", "", "sse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role + " " + c.account);
        const std::string name = base::AccountThreadName(c.role, c.account);
        EXPECT_EQ(name, c.name);
        EXPECT_LE(name.size(), base::kThreadNameBytes);
    }
}

#if defined(__linux__) || defined(__APPLE__)
// The name reaches the system, cut to what it keeps; a scope's name goes once the scope ends.
TEST(NameThisThread, NamesTheCallingThreadAndAScopeGivesItsNameBack) {
    std::string named, withAccount, afterScope;
    std::thread([&] {
        base::NameThisThread("a-long-name-of-twenty");
        named = base::ThisThreadName();
        {
            base::AccountThread scope("sse");
            scope.SetAccount("8613800138000");
            // The account of a session never changes: a second one is not taken.
            scope.SetAccount("8613911112222");
            withAccount = base::ThisThreadName();
        }
        afterScope = base::ThisThreadName();
    }).join();
    EXPECT_EQ(named, "a-long-name-of-");
    EXPECT_EQ(withAccount, "sse/00138000");
    EXPECT_EQ(afterScope, "a-long-name-of-");
}
#endif

}  // namespace
