// The message store: every message of every account in whats_chat_message, one row per message
// per account (unique by msg_id, chat_jid, sender_jid, my_jid).
//
// Messages are stored idempotently (the same message may arrive live and again in history) and a
// stored status only ever rises. Newly stored messages are handed to the sync task queue.
//
// Every function runs on the calling thread and may be called from any thread at the same time;
// each statement commits on its own unless the caller holds a WriteTransaction. "Throws" below
// means iutils::RaisedError with the database's error text, meant for the caller's catch point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "isqlLite/sqlLiteUtil.h"
#include "itypes/whatsMessage.h"
#include "iutils/jsonText.h"

namespace isqlLite {

// What the store holds about one message (QueryOneMessage).
struct StoredMessage {
    bool Exists = false;
    std::string FileUrl;  // empty for NULL
    int64_t Status = 0;   // 0 for NULL
};

// What SaveOrUpdateMessage did: the records handed to the sync queue, how many records were new
// and are stored now, how many it passed over (those without SenderJid, MyJid or MsgType), and
// whether every record that was to be stored is stored with its task (and its chat marked
// replied).
struct SavedMessages {
    std::vector<itypes::WhatsMessage> Queued;
    std::size_t Inserted = 0;
    std::size_t Skipped = 0;
    bool Stored = true;
};

// Stores the records in list order and tells which were handed to the sync queue: the newly
// inserted ones (except "custom" notices and the system types "GROUP_PARTICIPANT_ADD" and
// "GROUP_CREATE") and the stored ones whose first media reference arrives now. Records without
// SenderJid, MyJid or MsgType are skipped. A stored message keeps the higher of both statuses. Each
// received record (not FromMe) marks its chat replied. The returned records are queued as sync
// tasks as they are handled: a new record's task just before the record is inserted (so that a
// process killed between the two leaves a task, never a stored message that the backend would not
// hear of), a known record's just after its update. A new record whose task cannot be written is
// not inserted either, and a failed insertion takes its task back where the store lets it, so that
// the record is stored with one task when it comes again. Throws WriteError when updating an
// already stored message fails (that record and the later ones are then neither stored nor queued);
// other failures are logged, the record is passed over and Stored is false.
SavedMessages SaveOrUpdateMessage(const std::vector<itypes::WhatsMessage>& records);

// The stored lookup of one message. A failure is logged and returned.
std::expected<StoredMessage, Error> QueryOneMessage(const std::string& msgId,
                                                    const std::string& chatJid,
                                                    const std::string& sendJid,
                                                    const std::string& myJid);

// Raises the status of the given messages of a chat (never lowers it) and then recounts the chat's
// unread number. An empty list does nothing. Throws WriteError on failure.
void UpdateMessageStatus(int64_t status, const std::vector<std::string>& messageIds,
                         const std::string& chatJid, const std::string& myJid);

// The message status objects {"chatJid","msgId","myJid","status"} of the given IDs in every chat of
// the account. An empty list gives an empty list. Throws on failure.
std::vector<nlohmann::ordered_json> QueryMessageStatus(const std::string& myJid,
                                                       const std::vector<std::string>& messageIds);

// The num newest message objects of a chat of account jid, newest first; with lastTime only those
// sent strictly before it. num 0 gives none, a negative num no limit. A page ends only at a second
// boundary: when the num-th message shares its second with older ones, those come too, so that the
// next page (before the last sendTime) misses none of them; such a page holds more than num.
// With lastId as well (the id of the message whose sendTime lastTime is), the page is the num
// messages after that one, messages of one sendTime by falling id: exactly num, fewer only at the
// chat's oldest. lastId without lastTime is not used. Throws on failure.
std::vector<nlohmann::ordered_json> QueryChatMessageList(
    const std::string& jid, const std::string& chatJid, int64_t num,
    const std::optional<Time>& lastTime, const std::optional<int64_t>& lastId = std::nullopt);

// Writes the text of QueryChatMessageList's answer as a JSON list, as ToJson writes it, with the
// same statements but without building JSON trees: the reply of /api/chatMessages. Throws on
// failure; what was written before stays.
void WriteChatMessageList(iutils::JsonText& out, const std::string& jid, const std::string& chatJid,
                          int64_t num, const std::optional<Time>& lastTime,
                          const std::optional<int64_t>& lastId = std::nullopt);

// The newest message object of a chat, none when it has no message. Throws on failure.
std::optional<nlohmann::ordered_json> QueryChatLastMessage(const std::string& chatJid,
                                                           const std::string& myJid);

// Writes the text of QueryChatLastMessage's answer: the message object, or null. Throws on
// failure; what was written before stays.
void WriteChatLastMessage(iutils::JsonText& out, const std::string& chatJid,
                          const std::string& myJid);

// WriteChatLastMessage for many chats of one account, one after the other (a chat list), with one
// set of statement parameters that every lookup reuses.
class LastMessageWriter {
  public:
    explicit LastMessageWriter(const std::string& myJid);
    void Write(iutils::JsonText& out, std::string_view chatJid);

  private:
    Params params_;
};

// The message object of one message, none when it is not stored. Throws on failure.
std::optional<nlohmann::ordered_json> QueryOneMessageById(const std::string& chatJid,
                                                          const std::string& myJid,
                                                          const std::string& messageId);

// The unread messages of a chat (received, status below 4, not "custom"), grouped by sender in the
// order the groups were first made. Throws on failure.
std::vector<itypes::MarkMessageReadDto> QueryUnReadMessage(const std::string& chatJid,
                                                           const std::string& myJid);

// Marks the given messages of one sender in a chat of account myJid read (status 4). The unread
// number is not touched. A failure is logged and returned.
std::expected<void, Error> UpdateMessageRead(const std::string& chatJid,
                                             const std::string& senderJid,
                                             const std::vector<std::string>& messageIds,
                                             const std::string& myJid);

// Removes the service-made "custom" notices of the account myJid; those of the other accounts
// stay. Throws WriteError on failure.
void DeleteCustomMessage(const std::string& myJid);

// The message object of a row read with the eleven-column selection
// id,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,file_url,status: keys in
// ascending byte order, NULL columns as null, "sendTime" as RFC 3339 text.
nlohmann::ordered_json AnalysisOneMessage(const Row& row);

// Writes the text of AnalysisOneMessage(row), as ToJson writes it.
void WriteMessageObject(iutils::JsonText& out, const Row& row);

}  // namespace isqlLite
