// The members of the message record in the order in which they decide a message's kind, and the
// kind checks that hold for both generations (each test program compiles them against its own).
#pragma once

#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "wa/messageJson.h"
#include "wa/schema.h"

namespace kinds {

inline constexpr std::array<std::string_view, 73> MessageKinds = {
    "Conversation",
    "SenderKeyDistributionMessage",
    "ImageMessage",
    "ContactMessage",
    "LocationMessage",
    "ExtendedTextMessage",
    "DocumentMessage",
    "AudioMessage",
    "VideoMessage",
    "Call",
    "Chat",
    "ProtocolMessage",
    "ContactsArrayMessage",
    "HighlyStructuredMessage",
    "FastRatchetKeySenderKeyDistributionMessage",
    "SendPaymentMessage",
    "LiveLocationMessage",
    "RequestPaymentMessage",
    "DeclinePaymentRequestMessage",
    "CancelPaymentRequestMessage",
    "TemplateMessage",
    "StickerMessage",
    "GroupInviteMessage",
    "TemplateButtonReplyMessage",
    "ProductMessage",
    "DeviceSentMessage",
    "MessageContextInfo",
    "ListMessage",
    "ViewOnceMessage",
    "OrderMessage",
    "ListResponseMessage",
    "EphemeralMessage",
    "InvoiceMessage",
    "ButtonsMessage",
    "ButtonsResponseMessage",
    "PaymentInviteMessage",
    "InteractiveMessage",
    "ReactionMessage",
    "StickerSyncRmrMessage",
    "InteractiveResponseMessage",
    "PollCreationMessage",
    "PollUpdateMessage",
    "KeepInChatMessage",
    "DocumentWithCaptionMessage",
    "RequestPhoneNumberMessage",
    "ViewOnceMessageV2",
    "EncReactionMessage",
    "EditedMessage",
    "ViewOnceMessageV2Extension",
    "PollCreationMessageV2",
    "ScheduledCallCreationMessage",
    "GroupMentionedMessage",
    "PinInChatMessage",
    "PollCreationMessageV3",
    "ScheduledCallEditMessage",
    "PtvMessage",
    "BotInvokeMessage",
    "CallLogMesssage",
    "MessageHistoryBundle",
    "EncCommentMessage",
    "BcallMessage",
    "LottieStickerMessage",
    "EventMessage",
    "EncEventResponseMessage",
    "CommentMessage",
    "NewsletterAdminInviteMessage",
    "PlaceholderMessage",
    "SecretEncryptedMessage",
    "AlbumMessage",
    "EventCoverImage",
    "StickerPackMessage",
    "StatusMentionMessage",
    "PollResultSnapshotMessage",
};

inline constexpr size_t LegacyKindCount = 48;

// A member name as a kind: its first letter capitalised.
inline std::string AsKind(std::string name) {
    if (!name.empty()) {
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return name;
}

// Makes `f` present in `m` with an empty value: an empty text or an empty record.
inline void SetPresent(google::protobuf::Message& m, const google::protobuf::FieldDescriptor& f) {
    const auto& r = *m.GetReflection();
    if (f.cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        r.MutableMessage(&m, &f);
    } else {
        r.SetString(&m, &f, "");
    }
}

// The schema's members are the first `count` kinds, in order, numbered 1, 2, ... (so the numbers
// agree between the generations); the first present member decides the kind, whatever follows.
inline void ExpectKindTable(size_t count) {
    const auto& d = *waproto::Message::descriptor();
    ASSERT_EQ(static_cast<size_t>(d.field_count()), count);
    for (size_t i = 0; i < count; ++i) {
        const auto& f = *d.field(static_cast<int>(i));
        EXPECT_EQ(AsKind(std::string(f.name())), MessageKinds[i]);
        EXPECT_EQ(f.number(), static_cast<int>(i + 1)) << f.name();
        EXPECT_FALSE(f.is_repeated()) << f.name();
    }
    for (size_t i = 0; i < count; ++i) {
        waproto::Message only;
        waproto::Message withLater;
        SetPresent(only, *d.field(static_cast<int>(i)));
        for (size_t k = i; k < count; ++k) {
            SetPresent(withLater, *d.field(static_cast<int>(k)));
        }
        EXPECT_EQ(AsKind(wa::FirstPresentMember(only)), MessageKinds[i]);
        EXPECT_EQ(AsKind(wa::FirstPresentMember(withLater)), MessageKinds[i]);
    }
    EXPECT_EQ(wa::FirstPresentMember(waproto::Message()), "");
}

}  // namespace kinds
