// The chat list store: one row of whats_chat_list per chat per account, and the chat object in
// which a chat reaches the front end.
//
// Every operation may be called from any thread: each runs its statements on isqlLite::localDb
// without a lock of its own, each committed on its own unless the caller holds a WriteTransaction,
// and the statements tolerate interleaving (conflict clauses, guards in the WHERE clause). All JIDs
// are short JID texts; myJid and slfJid name the account.
//
// Error styles, per operation: most writes log and go on, and tell whether they stored (true) so
// that a caller whose work is not done without them can say so; AllRead also returns the error;
// DeleteChat, UpdateUnReadCount, QueryChatList (and the two queries built on it) and
// QueryAllUnReadCount raise the database error (iutils::RaisedError).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "isqlLite/sqlLiteUtil.h"
#include "itypes/whatsChat.h"
#include "iutils/jsonText.h"

namespace isqlLite {

// A chat object: "chatJid", "deletedTime", "headUrl", "isAnnounce", "isDel", "isGroup", "isLeave",
// "isOwn", "isReplay", ["lastMessage"], "lastSendTime", "myJid", "name", "readOnly",
// "unReadCount", held in that (ascending byte) order. A NULL column gives null; times are RFC 3339
// texts. "lastMessage" (a message object, or null for a chat without messages) is present only
// when it was asked for.
using ChatObject = nlohmann::ordered_json;

// Creates the chat's row or refreshes it: an existing chat is undeleted and gets the record's
// last-send time, read-only and left flags; its unread number grows by UnreadCount when
// incrUnReadCount, else becomes UnreadCount. A group the account is still in also gets the
// record's announcement and ownership flags. A new chat starts not deleted and not replied.
// Then hands name, push name and picture to the profile store. Logs failures and goes on; true
// when the chat and its profile were stored.
bool SaveOrUpdateChat(const itypes::WhatsChat& chat, bool incrUnReadCount);

// Marks the chat replied (never back). Logs a failure and goes on.
bool UpdateChatReply(const std::string& chatJid, const std::string& myJid);

// When the store does not know the chat as replied, asks the backend and marks it replied if the
// backend says so. Failures count as "not replied"; nothing is logged or returned.
void CheckReplayAndServer(const std::string& chatJid, const std::string& myJid);

// Whether the chat is stored as replied; false with the error on a database failure (no log).
std::expected<bool, Error> QueryChatReplay(const std::string& chatJid, const std::string& myJid);

// Sets the deleted flag (deleted_time stays). Logs a failure and goes on.
bool UpdateChatIsDel(const std::string& chatJid, const std::string& myJid, bool isDel);

// Marks the chat deleted with the local time. Logs and raises a database failure.
void DeleteChat(const std::string& chatJid, const std::string& myJid);

// Marks every chat of the account that is not in nowChatId deleted (all of them for an empty
// list). Logs a failure and goes on.
bool DeleteChats(const std::vector<std::string>& nowChatId, const std::string& slfJid);

// Sets the group's left flag. Logs a failure and goes on.
bool UpdateGroupLeave(const std::string& groupJid, const std::string& myJid, bool isLeave);

// Adds one unread message. Logs a failure and goes on.
bool IncrUnReadCount(const std::string& chatJid, const std::string& myJid);

// Adds one unread message for an incoming message that the message store passes over (no kind,
// a kind this build does not know, an undecodable record), once per message: its key is noted in
// whats_counted_message, and a message whose key is there already adds nothing. The note goes
// first, so a process killed between the two writes loses that count instead of counting the
// message again; a failed count takes its note back, so the message counts when it comes again.
// Logs a failure and returns false.
bool IncrUnReadCountOnce(const std::string& chatJid, const std::string& myJid,
                         const std::string& msgId, const std::string& senderJid);

// Sets the unread number to 0. Logs a failure and returns it.
std::expected<void, Error> AllRead(const std::string& chatJid, const std::string& myJid);

// Recounts the unread number from the stored messages (incoming, status below 4). Logs and
// raises a database failure.
void UpdateUnReadCount(const std::string& chatJid, const std::string& myJid);

// Moves the last-send time forward to lastSendTime; an earlier or equal time changes nothing.
// Logs a failure and goes on.
bool UpdateLastSendTime(const std::string& chatJid, const std::string& myJid,
                        const Time& lastSendTime);

// Whether the chat has a row (with the given deleted flag, when isDel is given). Logs a failure
// and returns it.
std::expected<bool, Error> QueryChatExists(const std::string& chatJid, const std::string& myJid,
                                           std::optional<bool> isDel);

// The account's chats, latest last-send time first (chats without one last), filtered by chat,
// replied flag and deleted flag where given; with their last message when queryLastMessage.
// Raises a database failure.
std::vector<ChatObject> QueryChatList(const std::string& myJid,
                                      const std::optional<std::string>& chatId,
                                      std::optional<int64_t> isReply, std::optional<int64_t> isdel,
                                      bool queryLastMessage);

// The chat object of one chat (deleted ones too), or none when it has no row. Raises a database
// failure.
std::optional<ChatObject> QueryOneChatWithLastMessage(const std::string& chatJid,
                                                      const std::string& myJid,
                                                      bool queryLastMessage);

// The chat-list object {"noReplayList": [...], "replayList": [...]}: the account's chats that are
// not deleted, not replied and replied, each newest first with last messages; an empty list is
// []. Raises a database failure.
nlohmann::ordered_json QuerySessionAndNoSession(const std::string& myJid);

// Writes the text of QuerySessionAndNoSession(myJid) as ToJson writes it, byte for byte, with
// the same statements, without building the JSON tree: the reply of /api/chatList. Raises a
// database failure; what was written before stays.
void WriteSessionAndNoSession(iutils::JsonText& out, const std::string& myJid);

// The sum of the unread numbers of the non-deleted chats of the given accounts; 0 for an empty
// list or no chats. Raises a database failure. The texts become the statement's parameters.
int32_t QueryAllUnReadCount(std::vector<std::string> jids);

}  // namespace isqlLite
