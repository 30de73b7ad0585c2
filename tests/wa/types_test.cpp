#include "wa/types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct ParseCase {
    std::string text;
    // Expected parse; empty when the text must be refused.
    std::optional<wa::JID> jid;
    std::string full;    // String()
    std::string short_;  // ShortString()
};

wa::JID J(std::string user, uint8_t agent, uint16_t device, std::string server) {
    wa::JID j;
    j.User = std::move(user);
    j.RawAgent = agent;
    j.Device = device;
    j.Server = std::move(server);
    return j;
}

class ParseJIDTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseJIDTest, ParsesAndFormats) {
    const ParseCase& c = GetParam();
    auto parsed = wa::ParseJID(c.text);
    if (!c.jid) {
        ASSERT_FALSE(parsed.has_value()) << "parsed as " << parsed->String();
        EXPECT_NE(parsed.error().find(c.text), std::string::npos)
            << "the error should name the text: " << parsed.error();
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, *c.jid);
    EXPECT_EQ(parsed->String(), c.full);
    EXPECT_EQ(parsed->ShortString(), c.short_);
}

const ParseCase parseCases[] = {
    // Plain, device, agent and agent+device forms.
    {"8613800000000@s.whatsapp.net", J("8613800000000", 0, 0, "s.whatsapp.net"),
     "8613800000000@s.whatsapp.net", "8613800000000@s.whatsapp.net"},
    {"8613800000000:12@s.whatsapp.net", J("8613800000000", 0, 12, "s.whatsapp.net"),
     "8613800000000:12@s.whatsapp.net", "8613800000000@s.whatsapp.net"},
    {"86138.1:3@lid", J("86138", 1, 3, "lid"), "86138.1:3@lid", "86138@lid"},
    {"86138.2@s.whatsapp.net", J("86138", 2, 0, "s.whatsapp.net"), "86138.2:0@s.whatsapp.net",
     "86138@s.whatsapp.net"},
    // An agent of 0 is no agent: the full form falls back to the device form.
    {"86138.0:4@s.whatsapp.net", J("86138", 0, 4, "s.whatsapp.net"), "86138:4@s.whatsapp.net",
     "86138@s.whatsapp.net"},
    {"120363-99@g.us", J("120363-99", 0, 0, "g.us"), "120363-99@g.us", "120363-99@g.us"},
    // Without "@" the whole text is the server; the short form starts with "@".
    {"g.us", J("", 0, 0, "g.us"), "g.us", "@g.us"},
    {"", J("", 0, 0, ""), "", "@"},
    // Text after a second "@" is ignored.
    {"1@s.whatsapp.net@junk", J("1", 0, 0, "s.whatsapp.net"), "1@s.whatsapp.net",
     "1@s.whatsapp.net"},
    // Bounds of the numbers.
    {"1.255:65535@s", J("1", 255, 65535, "s"), "1.255:65535@s", "1@s"},
    {"007:0009@s", J("007", 0, 9, "s"), "007:9@s", "007@s"},
    // Refused shapes.
    {"1.2.3@s.whatsapp.net", std::nullopt, "", ""},
    {"1.2:3:4@s", std::nullopt, "", ""},
    {"1:2:3@s", std::nullopt, "", ""},
    {"1:x@s", std::nullopt, "", ""},
    {"1:@s", std::nullopt, "", ""},
    {"1.@s", std::nullopt, "", ""},
    {"1.a@s", std::nullopt, "", ""},
    {"1.1:b@s", std::nullopt, "", ""},
    {"1:-1@s", std::nullopt, "", ""},
    {"1:+1@s", std::nullopt, "", ""},
    {"1: 1@s", std::nullopt, "", ""},
    {"1.256@s", std::nullopt, "", ""},
    {"1:65536@s", std::nullopt, "", ""},
    {"1.1:65536@s", std::nullopt, "", ""},
    {"1:99999999999999999999999@s", std::nullopt, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseJIDTest, testing::ValuesIn(parseCases));

TEST(JIDTest, FormsOfBuiltValues) {
    // Without agent and device both forms agree.
    EXPECT_EQ(J("1", 0, 0, "s").String(), J("1", 0, 0, "s").ShortString());
    // An empty user: the full form is the server alone, the short form keeps the "@".
    EXPECT_EQ(J("", 0, 0, "s").String(), "s");
    EXPECT_EQ(J("", 0, 0, "s").ShortString(), "@s");
    // The integrator takes no part in any text form.
    wa::JID withIntegrator = J("1", 0, 2, "s");
    withIntegrator.Integrator = 7;
    EXPECT_EQ(withIntegrator.String(), "1:2@s");

    const wa::JID plain = J("1", 3, 4, "s").ToNonAD();
    EXPECT_EQ(plain, J("1", 0, 0, "s"));
}

TEST(JIDTest, FullFormParsesBackToTheSameValue) {
    for (const wa::JID& jid : {J("1", 0, 0, "s.whatsapp.net"), J("1", 0, 9, "s.whatsapp.net"),
                               J("1", 5, 0, "lid"), J("1", 5, 9, "lid"), J("", 0, 0, "g.us")}) {
        auto back = wa::ParseJID(jid.String());
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, jid) << jid.String();
    }
}

}  // namespace
