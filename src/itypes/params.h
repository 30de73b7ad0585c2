// The request records of the action endpoints, one per endpoint, each with its field table. They
// are bound from the JSON body with itypes::Bind<Record>(body) (see bind.h for the rules).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "itypes/bind.h"

namespace itypes {

struct ValidateAccountParam {
    std::string Jid;
    std::string Phone;
};

struct JoinGroupParam {
    std::string Jid;
    std::string Link;
};

struct GroupInfoParam {
    std::string Jid;
    std::string Gid;
};

// The kinds of message a SendMessageParam asks for (its Type). A body with any other Type, or
// with none, does not bind: a message without content is never sent.
inline constexpr int64_t WA_TXT_MESSAGE = 1;
inline constexpr int64_t WA_DOCUMENT_MESSAGE = 2;
inline constexpr int64_t WA_IMAGE_MESSAGE = 3;
inline constexpr int64_t WA_VIDEO_MESSAGE = 4;

// One message to send: from the account Jid (a device JID; the account is its short form) to the
// chat To_jid (stored as given, so short form). Text is the text of a text message and the
// caption of an image or video; File_url the media file, a local path or an "http:" or "https:"
// URL.
struct SendMessageParam {
    std::string Jid;
    std::string To_jid;
    int64_t Type = 0;
    std::string Text;
    std::string File_url;
};

struct MarkReadParam {
    std::string Jid;
    std::string ChatJid;
};

struct ChatListParam {
    std::string Jid;
};

// A page of a chat's messages, newest first. LastTime is the "sendTime" of the oldest message the
// front end holds, LastId that message's "id": with both the page starts right after that message
// and holds exactly Num; with LastTime alone it holds those sent before LastTime, its last second
// complete. LastId without LastTime is not used.
struct MessageListParam {
    std::string Jid;
    std::string ChatJid;
    int64_t Num = 0;
    std::optional<DateTime> LastTime;  // none: no time bound
    std::optional<int64_t> LastId;     // none: pages end at second boundaries
};

struct LoginOutParam {
    std::string Jid;
};

struct TokenParam {
    std::string Token;
};

template <>
struct ParamFields<ValidateAccountParam> {
    using P = ValidateAccountParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid}, {"Phone", &P::Phone}};
};

template <>
struct ParamFields<JoinGroupParam> {
    using P = JoinGroupParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid}, {"Link", &P::Link}};
};

template <>
struct ParamFields<GroupInfoParam> {
    using P = GroupInfoParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid}, {"Gid", &P::Gid}};
};

template <>
struct ParamFields<SendMessageParam> {
    using P = SendMessageParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid},
                                         {"To_jid", &P::To_jid},
                                         {"Type", &P::Type},
                                         {"Text", &P::Text},
                                         {"File_url", &P::File_url}};
    // Type names one of the kinds above.
    static std::expected<void, std::string> Check(const P& param);
};

template <>
struct ParamFields<MarkReadParam> {
    using P = MarkReadParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid}, {"ChatJid", &P::ChatJid}};
};

template <>
struct ParamFields<ChatListParam> {
    using P = ChatListParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid}};
};

template <>
struct ParamFields<MessageListParam> {
    using P = MessageListParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid},
                                         {"ChatJid", &P::ChatJid},
                                         {"Num", &P::Num},
                                         {"LastTime", &P::LastTime},
                                         {"LastId", &P::LastId}};
};

template <>
struct ParamFields<LoginOutParam> {
    using P = LoginOutParam;
    static constexpr Field<P> value[] = {{"Jid", &P::Jid}};
};

template <>
struct ParamFields<TokenParam> {
    using P = TokenParam;
    static constexpr Field<P> value[] = {{"Token", &P::Token}};
};

}  // namespace itypes
