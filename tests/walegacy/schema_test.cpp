// The earlier generation's schema: its 48 members, its older media field names, and how it
// reads a message of the current generation.
#include <string>

#include <gtest/gtest.h>

#include "wa/messageJson.h"
#include "wa/messageKinds.h"
#include "wa/schema.h"

namespace {

using Json = nlohmann::ordered_json;

static_assert(wa::LegacySchema);

std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

TEST(LegacyMessageKind, FirstPresentMemberDecides) {
    kinds::ExpectKindTable(kinds::LegacyKindCount);
}

// The bytes the current generation's schema test pins down: a message whose only member is
// pollCreationMessageV3 (field 54) {name "Lunch?", options [{optionName "Noodles"}]}.
const std::string CurrentPollMessage = fromHex("b2031312064c756e63683f1a090a074e6f6f646c6573");

TEST(LegacyMessageSchema, LaterMemberOfCurrentMessageIsUnknown) {
    waproto::Message m;
    ASSERT_TRUE(m.ParseFromString(CurrentPollMessage));
    EXPECT_EQ(wa::FirstPresentMember(m), "");
    ASSERT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
    EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field(0).number(), 54);
    EXPECT_EQ(wa::MessageToJson(m).dump(), "{}");
    // Passed on unchanged: the unknown member survives re-encoding.
    EXPECT_EQ(m.SerializeAsString(), CurrentPollMessage);

    // With a member both generations know in front, that member is the kind.
    waproto::Message text;
    text.set_conversation("see poll");
    ASSERT_TRUE(m.ParseFromString(text.SerializeAsString() + CurrentPollMessage));
    EXPECT_EQ(wa::FirstPresentMember(m), "conversation");
    EXPECT_EQ(wa::MessageToJson(m).dump(), R"({"conversation":"see poll"})");
}

TEST(LegacyMessageJson, MediaMemberWithEarlierNames) {
    waproto::Message m;
    auto* video = m.mutable_videomessage();
    video->set_url("https://media.example/v/2");
    video->set_filesha256("abc");
    video->set_fileencsha256(std::string(1, '\xff'));
    video->set_filelength(42);
    video->set_seconds(7);
    EXPECT_EQ(wa::MessageToJson(m).dump(),
              R"({"videoMessage":{"url":"https://media.example/v/2","fileSha256":"YWJj",)"
              R"("fileLength":42,"seconds":7,"fileEncSha256":"/w=="}})");

    waproto::Message back;
    ASSERT_TRUE(wa::MessageFromJson(wa::MessageToJson(m), back));
    EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString());
    // The current generation's names are not this generation's.
    auto current = wa::MessageFromJson(Json::parse(R"({"videoMessage":{"URL":"x"}})"), back);
    ASSERT_FALSE(current.has_value());
    EXPECT_EQ(current.error(), "videoMessage.URL: unknown member");
}

TEST(LegacyHistorySchema, SystemMessageOfABatch) {
    waproto::HistorySync sync;
    ASSERT_TRUE(wa::MessageFromJson(Json::parse(R"({"syncType":0,"conversations":[{"id":"1-2@g.us",
        "messages":[{"message":{"key":{"remoteJid":"1-2@g.us","fromMe":true,"id":"M1"},
        "messageStubType":27,"messageStubParameters":["8613800000000@s.whatsapp.net"],
        "participant":"8613900000000@s.whatsapp.net"}}]}]})"),
                                    sync));
    ASSERT_EQ(sync.conversations_size(), 1);
    const auto& info = sync.conversations(0).messages(0).message();
    EXPECT_EQ(info.messagestubtype(), waproto::WebMessageInfo::GROUP_PARTICIPANT_ADD);
    EXPECT_TRUE(info.key().fromme());
    EXPECT_FALSE(info.has_message());
    EXPECT_FALSE(info.has_status());
}

}  // namespace
