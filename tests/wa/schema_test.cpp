// The current generation's schema and the JSON form of its records.
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "wa/messageJson.h"
#include "wa/messageKinds.h"
#include "wa/schema.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using Json = nlohmann::ordered_json;

// Stops the build if these tests are compiled against the legacy schema, as the names and bytes
// expected below hold for the current one.
static_assert(!wa::LegacySchema);

// Two digits per byte, high half first: 0xb2 gives digits[11] and digits[2], "b2". The loop
// variable is unsigned because a plain char may be signed, and a byte above 0x7f would then give a
// negative index.
std::string hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(MessageKind, FirstPresentMemberDecides) {
    kinds::ExpectKindTable(kinds::MessageKinds.size());
}

TEST(MessageKind, CasesTheAnalysisReliesOn) {
    waproto::Message image;
    image.mutable_imagemessage()->set_caption("x");
    image.mutable_messagecontextinfo();
    // Both members are present; the image wins because it comes before the context information in
    // the schema, not because it was set first.
    EXPECT_EQ(wa::FirstPresentMember(image), "imageMessage");

    // The context-information member comes before the reaction member.
    waproto::Message reaction;
    // The reverse of the image case: the reaction is set first here too, yet the other member
    // decides.
    reaction.mutable_reactionmessage()->set_text("+1");
    reaction.mutable_messagecontextinfo();
    EXPECT_EQ(wa::FirstPresentMember(reaction), "messageContextInfo");

    waproto::Message emptyText;
    // Set to an empty text, the member still counts as present: presence decides, not content.
    emptyText.set_conversation("");
    EXPECT_EQ(wa::FirstPresentMember(emptyText), "conversation");

    waproto::Message later;
    later.mutable_pollcreationmessagev3()->set_name("Lunch?");
    EXPECT_EQ(wa::FirstPresentMember(later), "pollCreationMessageV3");
}

// The earlier generation's test decodes exactly these bytes (a message whose only member is
// pollCreationMessageV3) and must find the member unknown.
TEST(MessageSchema, LaterMemberEncoding) {
    waproto::Message m;
    auto* poll = m.mutable_pollcreationmessagev3();
    poll->set_name("Lunch?");
    poll->add_options()->set_optionname("Noodles");
    // Pins the wire bytes, not just the decoded content. The earlier generation's test holds the
    // same bytes, so the two have to be changed together.
    EXPECT_EQ(hex(m.SerializeAsString()), "b2031312064c756e63683f1a090a074e6f6f646c6573");
}

TEST(MessageJson, MediaMemberWithCurrentNames) {
    waproto::Message m;
    auto* image = m.mutable_imagemessage();
    image->set_url("https://media.example/d/1");
    image->set_mimetype("image/jpeg");
    image->set_caption("");
    // The explicit length is needed: the data starts with a zero byte, and a string built from the
    // bare literal would end there and be empty.
    image->set_filesha256(std::string("\x00\xff\x10", 3));
    // More than 32 bits can hold, so a narrowing anywhere on the way would show. It is expected as
    // a plain JSON number, unlike protobuf's own JSON form, which writes 64-bit integers as
    // strings.
    image->set_filelength(5'000'000'000ULL);
    image->set_mediakey("k");
    image->set_fileencsha256("ab");
    image->set_directpath("/d/1");
    image->set_mediakeytimestamp(-2);
    auto* context = image->mutable_contextinfo();
    context->set_stanzaid("Q1");
    context->mutable_quotedmessage()->set_conversation("hi");
    context->add_mentionedjid("1@s.whatsapp.net");
    context->add_mentionedjid("2@s.whatsapp.net");
    // The dumped text is compared, so the order of the members counts as well as their values.
    // Bytes fields come out as base64 ("k" becomes "aw=="), the empty caption stays because it was
    // set, and a repeated field becomes an array.
    EXPECT_EQ(wa::MessageToJson(m).dump(),
              R"({"imageMessage":{"URL":"https://media.example/d/1","mimetype":"image/jpeg",)"
              R"("caption":"","fileSHA256":"AP8Q","fileLength":5000000000,"mediaKey":"aw==",)"
              R"("fileEncSHA256":"YWI=","directPath":"/d/1","mediaKeyTimestamp":-2,)"
              R"("contextInfo":{"stanzaId":"Q1","quotedMessage":{"conversation":"hi"},)"
              R"("mentionedJid":["1@s.whatsapp.net","2@s.whatsapp.net"]}}})");
}

TEST(MessageJson, EnumsAsNumbersAndPresenceKept) {
    waproto::Message m;
    auto* revoke = m.mutable_protocolmessage();
    revoke->set_type(waproto::ProtocolMessage::REVOKE);  // the default value, but present
    revoke->mutable_key()->set_fromme(false);
    // The key comes before the type although the type was set first, so the order of the set calls
    // does not matter. False and 0 are written because the fields are present.
    EXPECT_EQ(wa::MessageToJson(m).dump(),
              R"({"protocolMessage":{"key":{"fromMe":false},"type":0}})");
    EXPECT_EQ(wa::MessageToJson(waproto::Message()).dump(), "{}");
}

TEST(MessageJson, HistoryBatch) {
    waproto::HistorySync sync;
    sync.set_synctype(waproto::HistorySync::RECENT);
    auto* conversation = sync.add_conversations();
    conversation->set_id("123-456@g.us");
    conversation->set_unreadcount(2);
    // Each entry of messages is a wrapper whose own message member holds the record, hence the two
    // levels "messages" and "message" in the expected text.
    auto* info = conversation->add_messages()->mutable_message();
    info->mutable_key()->set_remotejid("123-456@g.us");
    info->set_messagetimestamp(1700000000);
    info->set_messagestubtype(waproto::WebMessageInfo::GROUP_CREATE);
    info->add_messagestubparameters("Team");
    sync.add_pushnames()->set_id("8613800000000@s.whatsapp.net");
    // Enum values appear as their numbers, RECENT as 3 and GROUP_CREATE as 20. Fields that were
    // not set, such as the name of the push name entry, are left out rather than written as null.
    EXPECT_EQ(wa::MessageToJson(sync).dump(),
              R"({"syncType":3,"conversations":[{"id":"123-456@g.us","unreadCount":2,)"
              R"("messages":[{"message":{"key":{"remoteJid":"123-456@g.us"},)"
              R"("messageTimestamp":1700000000,"messageStubType":20,)"
              R"("messageStubParameters":["Team"]}}]}],)"
              R"("pushnames":[{"id":"8613800000000@s.whatsapp.net"}]})");
}

TEST(MessageJson, RoundTripThroughReader) {
    waproto::HistorySync sync;
    sync.set_synctype(waproto::HistorySync::INITIAL_BOOTSTRAP);  // present with the default
    auto* conversation = sync.add_conversations();
    conversation->set_id("8613800000000@s.whatsapp.net");
    conversation->set_readonly(false);
    // The largest unsigned 64-bit value: it survives only if neither side passes it through a
    // signed integer or a double, which would round it up to 2^64.
    conversation->set_conversationtimestamp(UINT64_MAX);
    auto* info = conversation->add_messages()->mutable_message();
    info->set_status(waproto::WebMessageInfo::READ);
    auto* document = info->mutable_message()->mutable_documentmessage();
    document->set_filename("report.final.pdf");
    document->set_mediakey(std::string("\x00\x01\x02\xfe\xff", 5));
    document->set_filelength(0);
    auto* location = info->mutable_message()->mutable_locationmessage();
    // -33.5 has an exact binary form, so the comparison for equality below is sound.
    location->set_degreeslatitude(-33.5);
    auto* contacts = info->mutable_message()->mutable_contactsarraymessage();
    contacts->add_contacts()->set_displayname("A");
    // A contact without any field must come back as an element of its own, as an empty object in
    // the array; dropping it would leave one contact instead of two.
    contacts->add_contacts();

    Json json = wa::MessageToJson(sync);
    waproto::HistorySync back;
    back.set_chunkorder(9);  // cleared by the reader
    ASSERT_TRUE(wa::MessageFromJson(json, back).has_value());
    // Equals also compares presence: a field set to its default differs from one that is absent.
    // So the sync type, the false flag and the zero length above must all come back as set.
    EXPECT_TRUE(MessageDifferencer::Equals(sync, back)) << json.dump();
    // Also from the text, as a control request carries it.
    ASSERT_TRUE(wa::MessageFromJson(Json::parse(json.dump()), back).has_value());
    // The target still held the result of the first read. Had the reader added to it instead of
    // starting afresh, there would now be two conversations.
    EXPECT_TRUE(MessageDifferencer::Equals(sync, back));
}

TEST(MessageJson, ReaderAcceptsNamesForEnumsAndNullAsAbsent) {
    waproto::WebMessageInfo info;
    ASSERT_TRUE(wa::MessageFromJson(
        Json::parse(R"({"messageStubType":"GROUP_PARTICIPANT_ADD","participant":null})"), info));
    // The writer gives enums as numbers, but the reader takes the value's name too.
    EXPECT_EQ(info.messagestubtype(), waproto::WebMessageInfo::GROUP_PARTICIPANT_ADD);
    EXPECT_FALSE(info.has_participant());
}

TEST(MessageJson, ReaderRejectsWhatTheSchemaCannotHold) {
    // The error is the expected beginning of the message, not the whole of it.
    struct Case {
        const char* json;
        const char* error;
    };
    // Errors start with the path to the offending member: names joined by dots, array elements by
    // index, so the second contact is contacts[1]. The numbers lie just outside their types:
    // 4294967296 is 2^32, one more than an unsigned 32-bit field holds, and 9223372036854775808 is
    // 2^63, one more than a signed 64-bit field holds. "url" is refused because the current schema
    // spells this member "URL".
    const Case cases[] = {
        {R"([])", "expected an object"},
        {R"({"nosuch":1})", "nosuch: unknown member"},
        {R"({"imageMessage":{"url":"x"}})", "imageMessage.url: unknown member"},
        {R"({"conversation":5})", "conversation: expected a text"},
        {R"({"imageMessage":{"fileLength":-1}})", "imageMessage.fileLength: expected an unsigned"},
        {R"({"imageMessage":{"height":4294967296}})", "imageMessage.height: expected an unsigned"},
        {R"({"imageMessage":{"width":1.5}})", "imageMessage.width: expected an unsigned"},
        {R"({"imageMessage":{"mediaKeyTimestamp":9223372036854775808}})",
         "imageMessage.mediaKeyTimestamp: expected a 64-bit"},
        {R"({"imageMessage":{"viewOnce":1}})", "imageMessage.viewOnce: expected true or false"},
        {R"({"imageMessage":{"mediaKey":"abc"}})", "imageMessage.mediaKey: invalid base64"},
        {R"({"imageMessage":{"contextInfo":{"mentionedJid":"x"}}})",
         "imageMessage.contextInfo.mentionedJid: expected an array"},
        {R"({"contactsArrayMessage":{"contacts":[{},{"vcard":[]}]}})",
         "contactsArrayMessage.contacts[1].vcard: expected a text"},
        {R"({"protocolMessage":{"type":99}})", "protocolMessage.type: not a value of Type"},
        {R"({"protocolMessage":{"type":"NOPE"}})", "protocolMessage.type: not a value of Type"},
        {R"({"protocolMessage":{"key":"k"}})", "protocolMessage.key: expected an object"},
    };
    for (const auto& c : cases) {
        waproto::Message m;
        auto result = wa::MessageFromJson(Json::parse(c.json), m);
        ASSERT_FALSE(result.has_value()) << c.json;
        // rfind with start position 0 can match only at the very beginning, so this is a test for
        // a prefix.
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << c.json << " -> " << result.error();
        // A size of 0 means that no field is set. This matters where the reader had already
        // entered nested members, or read a first good contact, before it met the error.
        EXPECT_EQ(m.ByteSizeLong(), 0u) << "left half-filled by " << c.json;
    }
}

TEST(MessageJson, ReaderBoundsNesting) {
    // A reply quoting a reply quoting ... 100 levels deep.
    Json json = {{"conversation", "bottom"}};
    for (int i = 0; i < 100; ++i) {
        // Each round wraps the value so far in three more objects, about 300 levels in the end.
        // The double braces matter: a list of pairs becomes an object, while a single pair of
        // braces around a name and a value would make an array of two elements.
        json = {{"extendedTextMessage", {{"contextInfo", {{"quotedMessage", json}}}}}};
    }
    waproto::Message m;
    auto result = wa::MessageFromJson(json, m);
    ASSERT_FALSE(result.has_value());
    // Searched anywhere in the text, since the path to the member may stand before the reason.
    EXPECT_NE(result.error().find("nested too deeply"), std::string::npos);
}

}  // namespace
