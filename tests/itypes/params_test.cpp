#include "itypes/params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace itypes {
namespace {

using namespace std::chrono;

// The fields of a send without its check of the Type: the rules of binding alone.
struct LooseSend {
    std::string Jid;
    std::string To_jid;
    int64_t Type = 0;
    std::string Text;
    std::string File_url;
};

}  // namespace

template <>
struct ParamFields<LooseSend> {
    using P = LooseSend;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid},
                                         {"To_jid", &P::To_jid},
                                         {"Type", &P::Type},
                                         {"Text", &P::Text},
                                         {"File_url", &P::File_url}};
};

namespace {

// Member names bind whatever their letter case; missing members stay empty, unknown ones are
// ignored and null leaves a field as it is.
TEST(BindTest, MatchesMemberNamesWithoutRegardToCase) {
    struct Case {
        const char* body;
        LooseSend want;
    };
    const Case cases[] = {
        {R"({"Jid":"a@s","To_jid":"b@s","Type":2,"Text":"hi","File_url":"/f"})",
         {"a@s", "b@s", 2, "hi", "/f"}},
        {R"({"jid":"a@s","to_jid":"b@s","type":2,"text":"hi","file_url":"/f"})",
         {"a@s", "b@s", 2, "hi", "/f"}},
        {R"({"JID":"a@s","TO_JID":"b@s","tYpE":-7})", {"a@s", "b@s", -7, "", ""}},
        {R"({"Jid":"a@s","unknown":[1,2],"Text":null,"Type":null})", {"a@s", "", 0, "", ""}},
        {R"({})", {"", "", 0, "", ""}},
        // Two members for one field: the later one wins.
        {R"({"jid":"first","Jid":"second"})", {"second", "", 0, "", ""}},
        {R"({"Text":"<b>&\u00e9\u4e2d"})", {"", "", 0, "<b>&é中", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = Bind<LooseSend>(c.body);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->Jid, c.want.Jid);
        EXPECT_EQ(got->To_jid, c.want.To_jid);
        EXPECT_EQ(got->Type, c.want.Type);
        EXPECT_EQ(got->Text, c.want.Text);
        EXPECT_EQ(got->File_url, c.want.File_url);
    }
}

TEST(BindTest, EveryRecordBindsItsOwnFields) {
    auto send = Bind<SendMessageParam>(
        R"({"jid":"j","to_jid":"t","type":3,"text":"x","file_url":"/f","other":1})");
    ASSERT_TRUE(send.has_value()) << send.error();
    EXPECT_EQ(send->To_jid, "t");
    EXPECT_EQ(send->Type, 3);
    EXPECT_EQ(send->File_url, "/f");
    EXPECT_EQ(Bind<ValidateAccountParam>(R"({"jid":"j","phone":"86"})")->Phone, "86");
    EXPECT_EQ(Bind<JoinGroupParam>(R"({"jid":"j","link":"l"})")->Link, "l");
    EXPECT_EQ(Bind<GroupInfoParam>(R"({"jid":"j","gid":"g"})")->Gid, "g");
    EXPECT_EQ(Bind<MarkReadParam>(R"({"jid":"j","chatjid":"c"})")->ChatJid, "c");
    EXPECT_EQ(Bind<ChatListParam>(R"({"JID":"j"})")->Jid, "j");
    EXPECT_EQ(Bind<LoginOutParam>(R"({"jid":"j"})")->Jid, "j");
    EXPECT_EQ(Bind<TokenParam>(R"({"token":"t"})")->Token, "t");
    auto list = Bind<MessageListParam>(R"({"jid":"j","chatJid":"c","num":20})");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->ChatJid, "c");
    EXPECT_EQ(list->Num, 20);
    EXPECT_FALSE(list->LastTime.has_value());
}

TEST(BindTest, RejectsBodiesThatAreNotAnObjectOrHaveWrongTypes) {
    const char* bodies[] = {
        "",
        "  \n",
        "[]",
        R"([{"Jid":"a"}])",
        R"("text")",
        "42",
        "null",
        "{",
        R"({"Jid":"a",})",
        R"({"Jid":5})",
        R"({"Jid":true})",
        R"({"Jid":{"x":1}})",
        R"({"Text":["a"]})",
        R"({"Type":1.5})",
        R"({"Type":1.0})",
        R"({"Type":1e3})",
        R"({"Type":"3"})",
        R"({"Type":false})",
        R"({"Type":9223372036854775808})",
        // Numbers beyond a double are malformed bodies too, in a field or in any other member.
        R"({"Type":1e400})",
        R"({"Other":[1,-1e400]})",
        R"({"Jid":"a"} {"Jid":"b"})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        auto got = Bind<LooseSend>(body);
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().empty());
    }
    // The largest and smallest 64-bit integers still fit.
    EXPECT_EQ(Bind<LooseSend>(R"({"Type":9223372036854775807})")->Type, INT64_MAX);
    EXPECT_EQ(Bind<LooseSend>(R"({"Type":-9223372036854775808})")->Type, INT64_MIN);
}

// A send names one of the four kinds: any other Type, a null or none at all is a malformed body,
// so that no message without content goes out.
TEST(BindTest, ASendNamesOneOfTheFourKinds) {
    for (int64_t type = 1; type <= 4; ++type) {
        auto got = Bind<SendMessageParam>(R"({"Type":)" + std::to_string(type) + "}");
        ASSERT_TRUE(got.has_value()) << type << ": " << got.error();
        EXPECT_EQ(got->Type, type);
    }
    for (const char* body :
         {R"({"Type":9})", R"({"Type":0})", R"({"Type":5})", R"({"Type":-1})",
          R"({"Type":9223372036854775807})", R"({"Type":null})", R"({"Jid":"j","Text":"no kind"})",
          // The later member wins, here too.
          R"({"Type":1,"type":7})"}) {
        auto got = Bind<SendMessageParam>(body);
        ASSERT_FALSE(got.has_value()) << body;
        EXPECT_EQ(got.error(), "field Type: expected a message kind from 1 to 4") << body;
    }
    // A member of the wrong JSON type is told as such, before the kind is looked at.
    auto wrong = Bind<SendMessageParam>(R"({"Type":"1"})");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "field Type: expected an integer, got string");
}

TEST(BindTest, ErrorTextsNameTheFieldButNeverQuoteTheBody) {
    auto wrongType = Bind<SendMessageParam>(R"({"jid":12})");
    ASSERT_FALSE(wrongType.has_value());
    EXPECT_NE(wrongType.error().find("Jid"), std::string::npos) << wrongType.error();

    // A broken body that carries a token must not bring the token into the error (it is logged).
    for (const char* body : {R"({"Token":"s3cr3t-token)", R"({"Token":"s3cr3t-token" x})",
                             R"({"Token":["s3cr3t-token"]})"}) {
        auto got = Bind<TokenParam>(body);
        ASSERT_FALSE(got.has_value()) << body;
        EXPECT_EQ(got.error().find("s3cr3t"), std::string::npos) << got.error();
    }
}

TEST(BindTest, LastTimeKeepsTheInstantAndTheOffset) {
    auto got = Bind<MessageListParam>(R"({"lastTime":"2024-05-01T09:30:00.25+08:00"})");
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->LastTime.has_value());
    EXPECT_EQ(got->LastTime->Seconds, sys_days(2024y / May / 1) + 1h + 30min);
    EXPECT_EQ(got->LastTime->Nanosecond, 250000000);
    EXPECT_EQ(got->LastTime->Offset, 8h);
    EXPECT_EQ(got->LastTime->String(), "2024-05-01T09:30:00.25+08:00");

    auto null = Bind<MessageListParam>(R"({"LastTime":null})");
    ASSERT_TRUE(null.has_value());
    EXPECT_FALSE(null->LastTime.has_value());

    for (const char* body : {R"({"LastTime":"yesterday"})", R"({"LastTime":"2024-05-01"})",
                             R"({"LastTime":1714527000})", R"({"LastTime":{}})"}) {
        EXPECT_FALSE(Bind<MessageListParam>(body).has_value()) << body;
    }
}

// An optional integer: absent and null are none, and 0 is a value of its own.
TEST(BindTest, LastIdIsAnOptionalInteger) {
    EXPECT_FALSE(Bind<MessageListParam>(R"({"Num":2})")->LastId.has_value());
    EXPECT_FALSE(Bind<MessageListParam>(R"({"LastId":null})")->LastId.has_value());
    EXPECT_EQ(Bind<MessageListParam>(R"({"lastId":0})")->LastId, std::optional<int64_t>(0));
    EXPECT_EQ(Bind<MessageListParam>(R"({"LASTID":9223372036854775807})")->LastId,
              std::optional<int64_t>(INT64_MAX));
    for (const char* body : {R"({"LastId":"42"})", R"({"LastId":4.5})", R"({"LastId":true})",
                             R"({"LastId":9223372036854775808})", R"({"LastId":[1]})"}) {
        auto got = Bind<MessageListParam>(body);
        ASSERT_FALSE(got.has_value()) << body;
        EXPECT_NE(got.error().find("LastId"), std::string::npos) << got.error();
    }
}

TEST(DateTimeTest, ParsesRfc3339AndWritesItBack) {
    struct Case {
        const char* text;
        sys_seconds seconds;
        int32_t nanos;
        minutes offset;
        const char* written;
    };
    const sys_days may1 = 2024y / May / 1;
    const Case cases[] = {
        {"2024-05-01T09:30:00Z", may1 + 9h + 30min, 0, 0min, "2024-05-01T09:30:00Z"},
        {"2024-05-01t09:30:00z", may1 + 9h + 30min, 0, 0min, "2024-05-01T09:30:00Z"},
        {"2024-05-01T09:30:00-05:30", may1 + 15h, 0, -330min, "2024-05-01T09:30:00-05:30"},
        {"2024-05-01T00:10:00+08:00", may1 - 8h + 10min, 0, 480min, "2024-05-01T00:10:00+08:00"},
        {"2024-05-01T09:30:00.123456789Z", may1 + 9h + 30min, 123456789, 0min,
         "2024-05-01T09:30:00.123456789Z"},
        {"2024-05-01T09:30:00.1234567891Z", may1 + 9h + 30min, 123456789, 0min,
         "2024-05-01T09:30:00.123456789Z"},
        {"2024-02-29T23:59:59.500Z", sys_days(2024y / February / 29) + 23h + 59min + 59s, 500000000,
         0min, "2024-02-29T23:59:59.5Z"},
        {"0001-01-01T00:00:00Z", sys_days(year(1) / January / 1), 0, 0min, "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = ParseRFC3339(c.text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Seconds, c.seconds);
        EXPECT_EQ(got->Nanosecond, c.nanos);
        EXPECT_EQ(got->Offset, c.offset);
        EXPECT_EQ(got->String(), c.written);
    }
}

TEST(DateTimeTest, RejectsTextsThatAreNotRfc3339) {
    for (const char* text : {"",
                             "2024-05-01",
                             "2024-05-01T09:30:00",
                             "2024-05-01 09:30:00Z",
                             "2024-05-01T09:30Z",
                             "2024-5-01T09:30:00Z",
                             "2024-05-01T09:30:00+0800",
                             "2024-05-01T09:30:00+08",
                             "2024-05-01T09:30:00.Z",
                             "2024-05-01T09:30:00ZZ",
                             "2024-13-01T09:30:00Z",
                             "2023-02-29T09:30:00Z",
                             "2024-04-31T09:30:00Z",
                             "2024-05-01T24:00:00Z",
                             "2024-05-01T09:60:00Z",
                             "2024-05-01T09:30:60Z",
                             "2024-05-01T09:30:00+24:00",
                             "2024-05-01T09:30:00+08:60",
                             "x024-05-01T09:30:00Z",
                             "2024-05-01T09:30:00Z ",
                             " 2024-05-01T09:30:00Z"}) {
        EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace itypes
