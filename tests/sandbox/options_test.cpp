// The command line: pairing durations take fractions of a second, the code count stays whole.
#include <gtest/gtest.h>

#include "sandbox/options.h"

namespace {

// Feeds sandbox::ParseOptions one option and its value at a time, as two separate arguments, and
// compares either the field it sets or the error it returns. A second test uses the name=value
// form for one option and leaves the others out, which shows their defaults. The parser runs
// alone; no sandbox process is started.
struct QrCase {
    std::string option;
    std::string value;
    bool ok;
    double seconds = 0;  // what the option holds when accepted
};

class QrOptionTest : public ::testing::TestWithParam<QrCase> {};

TEST_P(QrOptionTest, AcceptsOnlyPositiveAmounts) {
    const auto& c = GetParam();
    auto parsed = sandbox::ParseOptions({"--" + c.option, c.value});
    ASSERT_EQ(parsed.has_value(), c.ok) << c.option << " " << c.value;
    if (!parsed) {
        EXPECT_NE(parsed.error().find("--" + c.option), std::string::npos) << parsed.error();
        return;
    }
    // seconds also carries the expected code count, so 3 is stored as 3.0 and cast back to int. An
    // option name without a branch of its own would be compared with QrCodes.
    if (c.option == "qr-first-seconds")
        EXPECT_DOUBLE_EQ(parsed->QrFirstSeconds, c.seconds);
    else if (c.option == "qr-next-seconds")
        EXPECT_DOUBLE_EQ(parsed->QrNextSeconds, c.seconds);
    else
        EXPECT_EQ(parsed->QrCodes, static_cast<int>(c.seconds));
}

// 86400 is still taken and 86400.5 is not. 1e2, inf and nan are refused too, although number
// parsers commonly read them.
INSTANTIATE_TEST_SUITE_P(
    Table, QrOptionTest,
    ::testing::Values(
        QrCase{"qr-first-seconds", "0.5", true, 0.5}, QrCase{"qr-first-seconds", "60", true, 60},
        QrCase{"qr-next-seconds", ".25", true, 0.25},
        QrCase{"qr-next-seconds", "86400", true, 86400}, QrCase{"qr-first-seconds", "0", false},
        QrCase{"qr-first-seconds", "0.0", false}, QrCase{"qr-first-seconds", "-1", false},
        QrCase{"qr-next-seconds", "abc", false}, QrCase{"qr-next-seconds", "", false},
        QrCase{"qr-next-seconds", "1.5s", false}, QrCase{"qr-next-seconds", "1e2", false},
        QrCase{"qr-next-seconds", "inf", false}, QrCase{"qr-next-seconds", "nan", false},
        QrCase{"qr-first-seconds", "86400.5", false}, QrCase{"qr-codes", "3", true, 3},
        QrCase{"qr-codes", "1.5", false}, QrCase{"qr-codes", "0", false}));

TEST(QrOption, EqualsFormAndDefaults) {
    auto parsed = sandbox::ParseOptions({"--qr-first-seconds=0.3"});
    ASSERT_TRUE(parsed);
    EXPECT_DOUBLE_EQ(parsed->QrFirstSeconds, 0.3);
    EXPECT_DOUBLE_EQ(parsed->QrNextSeconds, 20);
    EXPECT_EQ(parsed->QrCodes, 6);
}

}  // namespace
