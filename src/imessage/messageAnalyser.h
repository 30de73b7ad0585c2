// Message analysis: turns the messages of the WhatsApp network, live ones and those of a history
// sync, into the service's message records. A record keeps the whole message as JSON text, its
// kind, chat, sender and account, its time and status, and the path of its media file, which is
// downloaded on the way.
//
// Everything runs on the calling thread (a session's event thread); a message with media holds it
// until the download has finished. Records are plain values.
#pragma once

#include <string>
#include <vector>

#include "itypes/whatsChat.h"
#include "itypes/whatsMessage.h"
#include "wa/client.h"
#include "wa/events.h"
#include "wa/schema.h"

namespace imessage {

// The message's kind: the name of its first present member in the schema's declaration order, with
// the first letter capitalised ("ImageMessage"); a present text member counts even when empty.
// Members a generation does not know are not seen. Empty when no member is present.
std::string AnalysisMessageType(const waproto::Message& message);

// The message's JSON text: every present member under its schema name, in declaration order, in
// the service's JSON form. Throws iutils::RaisedError when the record cannot be written.
std::string AnalysisMessageContent(const waproto::Message& message);

// The record of a live message: none for the skipped kinds (protocol messages and sender-key
// distributions, for which nothing is downloaded either), otherwise exactly one, with status 3 and
// the path of its downloaded media file (empty without media or when the download failed). Throws
// what the JSON writer or the store's lookup throws; the caller's catch point drops the event.
std::vector<itypes::WhatsMessage> AnalysisNewMessage(const wa::events::Message& event,
                                                     wa::Client& client);

using HistoryMessages = google::protobuf::RepeatedPtrField<waproto::HistorySyncMsg>;

// Analyses and stores one history conversation's messages (AnalysisHisMessage), then removes the
// service's own "custom" notices of the account myjid (the other accounts keep theirs). False when
// a message could not be stored (AnalysisHisMessage). Throws isqlLite::WriteError when removing
// the notices fails.
bool AnalysisAndSaveHisMessage(const HistoryMessages& historMessages, const std::string& myjid,
                               wa::Client& client, const itypes::WhatsChat& chat);

// Stores each history message in list order as soon as it is analysed: messages with content as
// records (the skipped kinds passed over), and two system messages as readable notices: a group
// created ("GROUP_CREATE") and the account added to a group ("GROUP_PARTICIPANT_ADD", one second
// after the system message). Other system messages are passed over. A member's message in a group
// has as sender the participant named beside its key, else the one in its key, where the phone
// names it: the sender its live copy had, so that both are one record. The first failure (a
// message without key, from-me flag or timestamp, a participant that is no JID, a store failure)
// is logged ("解析历史消息异常%s") and ends the analysis; what came before it stays stored. The
// chat record is not read. Throws nothing; false when a message could not be stored (a store
// write failed), true when all were stored or passed over, or the analysis ended at a message it
// cannot read.
bool AnalysisHisMessage(const HistoryMessages& historMessages, const std::string& myjid,
                        wa::Client& client, const itypes::WhatsChat& chat);

// The sender of a history message: the account for its own messages, else the participant when
// there is one (groups), else the chat (a chat of two).
std::string decideSendJid(bool fromMe, const std::string& myjid, const std::string* participant,
                          const std::string& chatJid);

// The file name of the message's media: the message ID with ".ogg" for audio, ".mp4" for video,
// ".jpg" for an image, and for a document "." and the extension of its file name (the whole name
// when it has no "."; ".bin" for a document without a file name). Empty without a message and for
// any other kind, stickers included.
std::string ParseMediaName(const waproto::Message* message, const std::string& messageId);

}  // namespace imessage
