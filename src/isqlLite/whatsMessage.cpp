// whatsMessage: the store statements of whats_chat_message.
#include "isqlLite/whatsMessage.h"

#include <exception>
#include <iterator>
#include <set>
#include <utility>

#include "ilog/ilog.h"
#include "isqlLite/rowJson.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsTaskQuene.h"
#include "iutils/metrics.h"
#include "iutils/raise.h"

namespace isqlLite {

namespace {

// Every query that produces message objects starts with this selection; AnalysisOneMessage reads
// its eleven columns by position.
constexpr std::string_view kMessageSelect =
    "select id,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,file_url,status "
    "from whats_chat_message where chat_jid=? and my_jid=?";

// The chat's newest message.
const std::string kLastMessageSql =
    std::string(kMessageSelect) + " order by send_time desc limit 1";

// The members of a message object, in ascending byte order of their keys, as the front end has
// always received them.
constexpr JsonField kMessageFields[] = {
    {"chatJid", 2, ColumnKind::Text},  {"fileUrl", 9, ColumnKind::Text},
    {"fromMe", 5, ColumnKind::Bool},   {"id", 0, ColumnKind::Int},
    {"msg", 4, ColumnKind::Text},      {"msgId", 1, ColumnKind::Text},
    {"msgType", 7, ColumnKind::Text},  {"myJid", 8, ColumnKind::Text},
    {"sendTime", 6, ColumnKind::Time}, {"senderJid", 3, ColumnKind::Text},
    {"status", 10, ColumnKind::Int},
};

void appendTexts(Params& params, const std::vector<std::string>& texts) {
    for (const auto& text : texts)
        params.emplace_back(text);
}

// Runs a query with the eleven-column selection and collects its message objects in row order.
std::expected<std::vector<nlohmann::ordered_json>, Error> queryMessages(std::string_view sql,
                                                                        const Params& params) {
    std::vector<nlohmann::ordered_json> list;
    auto done = localDb->Query(sql, params, [&](const Row& row) -> std::expected<void, Error> {
        list.push_back(AnalysisOneMessage(row));
        return {};
    });
    if (!done)
        return std::unexpected(done.error());
    return list;
}

// Messages that exist only in the local store, or WhatsApp system notices, are never sent to the
// backend.
bool isQueued(const itypes::WhatsMessage& record) {
    return record.MsgType != "custom" && record.MsgType != "GROUP_PARTICIPANT_ADD" &&
           record.MsgType != "GROUP_CREATE";
}

// Queues a stored record for the backend; its task's id, none when the task could not be written.
std::optional<int32_t> pushTask(const itypes::WhatsMessage& record) {
    try {
        return PushNewMessageTask(record);
    } catch (const std::exception& e) {
        ilog::Error("消息加入同步队列失败,%s", e.what());
        return std::nullopt;
    }
}

// The bound of a page in the store's text form. send_time is compared as text, and messages are
// stored with the machine's local offset: a bound given in another offset ("Z" from some clients)
// is written in the local one so that the text comparison is the comparison of instants. A sendTime
// handed back from a message object keeps its exact text.
std::string storeText(const Time& t) {
    const auto at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            t.Seconds.time_since_epoch() + std::chrono::nanoseconds(t.Nanosecond)));
    return itypes::DateTime::FromLocal(at).SqlText();
}

// A message of a page: its "id" and "sendTime" as its message object holds them, and the
// object itself, as a JSON tree or as its text.
template <class Item>
struct PageMessage {
    std::optional<int64_t> id;
    std::optional<std::string> sendTime;
    Item item;
};

template <class Item>
using MakeItem = Item (*)(const Row&);

template <class Item>
std::vector<PageMessage<Item>> queryPage(std::string_view sql, const Params& params,
                                         MakeItem<Item> make) {
    std::vector<PageMessage<Item>> page;
    auto done = localDb->Query(sql, params, [&](const Row& row) -> std::expected<void, Error> {
        PageMessage<Item> message;
        if (!row.IsNull(0))
            message.id = row.Int(0);
        if (const auto sendTime = row.GetTime(6))
            message.sendTime = sendTime->String();
        message.item = make(row);
        page.push_back(std::move(message));
        return {};
    });
    if (!done)
        iutils::Raise(done.error());
    return page;
}

// A full page ends inside a second only by chance, and WhatsApp's times have whole seconds: the
// next page, "strictly before" the last sendTime, could never reach the rest of that second. So a
// full page takes the whole of its last second (below the page's own bound), and may hold more than
// num.
template <class Item>
void completeLastSecond(std::vector<PageMessage<Item>>& page, const std::string& chatJid,
                        const std::string& myJid, const std::optional<std::string>& bound,
                        MakeItem<Item> make) {
    const auto& sendTime = page.back().sendTime;
    const auto last = sendTime ? itypes::ParseRFC3339(*sendTime) : std::nullopt;
    if (!last)
        return;
    const itypes::DateTime from{last->Seconds, 0, last->Offset};
    const itypes::DateTime to{last->Seconds + std::chrono::seconds(1), 0, last->Offset};
    std::string sql(kMessageSelect);
    sql += " and send_time >= ? and send_time < ?";
    Params params{chatJid, myJid, from.SqlText(), to.SqlText()};
    if (bound) {
        sql += " and send_time < ?";
        params.emplace_back(*bound);
    }
    sql += " order by send_time desc";
    auto second = queryPage(sql, params, make);
    // The rows of that second already on the page are replaced by the whole second, in order.
    std::set<int64_t> ofSecond;
    for (const auto& m : second) {
        if (m.id)
            ofSecond.insert(*m.id);
    }
    std::erase_if(page,
                  [&](const PageMessage<Item>& m) { return m.id && ofSecond.contains(*m.id); });
    page.insert(page.end(), std::make_move_iterator(second.begin()),
                std::make_move_iterator(second.end()));
}

// Messages of one send_time follow each other by falling id, so that the send_time and id of a
// page's last message say exactly where the next page starts: pages of exactly num however many
// messages share a second. The bound on send_time alone keeps to message_multi_index, whose
// entries end with the row id.
const std::string kPageAfterMessageSql =
    std::string(kMessageSelect) +
    " and send_time <= ? and (send_time < ? or id < ?) order by send_time desc, id desc limit ?";

// The page of QueryChatMessageList, its messages made by make.
template <class Item>
std::vector<PageMessage<Item>> messagePage(const std::string& jid, const std::string& chatJid,
                                           int64_t num, const std::optional<Time>& lastTime,
                                           const std::optional<int64_t>& lastId,
                                           MakeItem<Item> make) {
    if (lastTime && lastId) {
        const std::string bound = storeText(*lastTime);
        return queryPage(kPageAfterMessageSql, {chatJid, jid, bound, bound, *lastId, num}, make);
    }
    std::string sql(kMessageSelect);
    sql += "  ";
    Params params{chatJid, jid};
    std::optional<std::string> bound;
    if (lastTime) {
        sql += " and send_time < ?";
        bound = storeText(*lastTime);
        params.emplace_back(*bound);
    }
    sql += " order by send_time desc limit ?";
    params.emplace_back(num);
    auto page = queryPage(sql, params, make);
    if (num > 0 && static_cast<int64_t>(page.size()) == num)
        completeLastSecond(page, chatJid, jid, bound, make);
    return page;
}

std::string messageText(const Row& row) {
    iutils::JsonText text;
    // A message object of an ordinary text is about 300 bytes: one allocation instead of growing.
    text.Reserve(512);
    WriteMessageObject(text, row);
    return text.Take();
}

}  // namespace

nlohmann::ordered_json AnalysisOneMessage(const Row& row) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    AddFields(object, row, kMessageFields);
    return object;
}

void WriteMessageObject(iutils::JsonText& out, const Row& row) {
    out.Raw("{");
    WriteFields(out, row, kMessageFields, true);
    out.Raw("}");
}

SavedMessages SaveOrUpdateMessage(const std::vector<itypes::WhatsMessage>& records) {
    SavedMessages saved;
    auto& queued = saved.Queued;
    for (itypes::WhatsMessage record : records) {
        if (record.SenderJid.empty() || record.MyJid.empty() || record.MsgType.empty()) {
            ++saved.Skipped;
            continue;
        }
        auto stored = QueryOneMessage(record.MsgId, record.ChatJid, record.SenderJid, record.MyJid);
        if (!stored) {
            ilog::Log("查询一条消息失败%s", stored.error());
            saved.Stored = false;
            continue;
        }
        if (stored->Exists) {
            if (record.Status < stored->Status)
                record.Status = stored->Status;
            std::string sql = "update whats_chat_message set status=? ";
            Params params{record.Status};
            if (!record.FileUrl.empty()) {
                sql += ",file_url=? ";
                params.emplace_back(record.FileUrl);
            }
            sql += " where msg_id=? and chat_jid=? and sender_jid=? and my_jid=?";
            params.insert(params.end(),
                          {record.MsgId, record.ChatJid, record.SenderJid, record.MyJid});
            if (auto updated = localDb->Exec(sql, params); !updated) {
                ilog::Error("更新消息失败,%s", updated.error());
                RaiseWriteError(updated.error());
            }
            // The first media reference of a known message: the backend must hear of it again.
            if (stored->FileUrl.empty() && !record.FileUrl.empty()) {
                saved.Stored = pushTask(record).has_value() && saved.Stored;
                queued.push_back(record);
            }
        } else {
            // The tasks are written on the caller's thread, each with its record: the process ends
            // only by being killed, so tasks held back in memory would be lost with it. A new
            // record's task goes before the record, since a message already stored is not queued
            // again when the network delivers it again: a kill between the two writes must leave
            // a task without its message (the message comes again and is stored then; the
            // backend takes its record twice as one) rather than a message the backend never
            // hears of. For the same reason a record whose task could not be written is not
            // inserted: it is stored with its task when it comes again.
            std::optional<int32_t> task;
            if (isQueued(record)) {
                task = pushTask(record);
                if (!task) {
                    saved.Stored = false;
                    continue;
                }
                queued.push_back(record);
            }
            auto inserted = localDb->Exec(
                "insert into whats_chat_message "
                "(created_time,msg_id,chat_jid,sender_jid,msg,from_me,send_time,msg_type,my_jid,"
                "file_url,download_status,status,original_url)VALUES(datetime('now','localtime'),"
                "?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(msg_id,chat_jid,sender_jid,my_jid) DO UPDATE "
                "SET updated_time=datetime('now','localtime'),status=? where status<? ",
                {record.MsgId, record.ChatJid, record.SenderJid, record.Msg, record.FromMe,
                 record.SendTime, record.MsgType, record.MyJid, record.FileUrl,
                 record.DownloadStatus, record.Status, record.OriginalUrl, record.Status,
                 record.Status});
            if (!inserted) {
                ilog::Error("插入消息失败,%s", inserted.error());
                // The record comes again with its task; this one goes, where the store lets it
                // (else the backend takes the record twice as one).
                if (task)
                    UpdateServered({*task});
                saved.Stored = false;
                continue;
            }
            ++saved.Inserted;
            iutils::ServiceMetrics().MessagesStored(1);
        }
        if (!record.FromMe)
            saved.Stored = UpdateChatReply(record.ChatJid, record.MyJid) && saved.Stored;
    }
    return saved;
}

std::expected<StoredMessage, Error> QueryOneMessage(const std::string& msgId,
                                                    const std::string& chatJid,
                                                    const std::string& sendJid,
                                                    const std::string& myJid) {
    StoredMessage stored;
    auto done = localDb->Query(
        "select msg_id,file_url,status from whats_chat_message where msg_id=? and chat_jid=? and "
        "sender_jid=? and my_jid=? ",
        {msgId, chatJid, sendJid, myJid}, [&](const Row& row) -> std::expected<void, Error> {
            stored.Exists = !row.IsNull(0);
            stored.FileUrl = row.Text(1);
            stored.Status = row.Int(2);
            return {};
        });
    if (!done) {
        ilog::Error("查询消息失败%s", done.error());
        return std::unexpected(done.error());
    }
    return stored;
}

void UpdateMessageStatus(int64_t status, const std::vector<std::string>& messageIds,
                         const std::string& chatJid, const std::string& myJid) {
    if (messageIds.empty())
        return;
    const std::string sql =
        "update whats_chat_message set status=? where chat_jid=? and my_jid=? and  msg_id in(" +
        Placeholders(messageIds.size()) + " )" + " and status<? ";
    Params params{status, chatJid, myJid};
    appendTexts(params, messageIds);
    params.emplace_back(status);
    if (auto updated = localDb->Exec(sql, params); !updated) {
        ilog::Log("更新消息状态失败,%s", updated.error());
        RaiseWriteError(updated.error());
    }
    UpdateUnReadCount(chatJid, myJid);
}

std::vector<nlohmann::ordered_json> QueryMessageStatus(const std::string& myJid,
                                                       const std::vector<std::string>& messageIds) {
    std::vector<nlohmann::ordered_json> list;
    if (messageIds.empty())
        return list;
    const std::string sql =
        "select chat_jid,msg_id,status from whats_chat_message where my_jid=? and msg_id in(" +
        Placeholders(messageIds.size()) + " )";
    Params params{myJid};
    appendTexts(params, messageIds);
    auto done = localDb->Query(sql, params, [&](const Row& row) -> std::expected<void, Error> {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["chatJid"] =
            row.IsNull(0) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.Text(0));
        object["msgId"] =
            row.IsNull(1) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.Text(1));
        object["myJid"] = myJid;
        object["status"] =
            row.IsNull(2) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(row.Int(2));
        list.push_back(std::move(object));
        return {};
    });
    if (!done) {
        ilog::Log("查询消息状态失败,%s", done.error());
        iutils::Raise(done.error());
    }
    return list;
}

std::vector<nlohmann::ordered_json> QueryChatMessageList(const std::string& jid,
                                                         const std::string& chatJid, int64_t num,
                                                         const std::optional<Time>& lastTime,
                                                         const std::optional<int64_t>& lastId) {
    auto page = messagePage<nlohmann::ordered_json>(jid, chatJid, num, lastTime, lastId,
                                                    AnalysisOneMessage);
    std::vector<nlohmann::ordered_json> list;
    list.reserve(page.size());
    for (auto& m : page)
        list.push_back(std::move(m.item));
    return list;
}

void WriteChatMessageList(iutils::JsonText& out, const std::string& jid, const std::string& chatJid,
                          int64_t num, const std::optional<Time>& lastTime,
                          const std::optional<int64_t>& lastId) {
    const auto page = messagePage<std::string>(jid, chatJid, num, lastTime, lastId, messageText);
    out.Raw("[");
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (i != 0)
            out.Raw(",");
        out.Raw(page[i].item);
    }
    out.Raw("]");
}

std::optional<nlohmann::ordered_json> QueryChatLastMessage(const std::string& chatJid,
                                                           const std::string& myJid) {
    auto list = queryMessages(kLastMessageSql, {chatJid, myJid});
    if (!list)
        iutils::Raise(list.error());
    if (list->empty())
        return std::nullopt;
    return std::move(list->front());
}

void WriteChatLastMessage(iutils::JsonText& out, const std::string& chatJid,
                          const std::string& myJid) {
    LastMessageWriter(myJid).Write(out, chatJid);
}

LastMessageWriter::LastMessageWriter(const std::string& myJid) : params_{std::string(), myJid} {}

void LastMessageWriter::Write(iutils::JsonText& out, std::string_view chatJid) {
    // The chat's text takes the room of the one before: no allocation per chat.
    std::get<std::string>(params_[0]).assign(chatJid);
    bool found = false;
    auto done =
        localDb->Query(kLastMessageSql, params_, [&](const Row& row) -> std::expected<void, Error> {
            WriteMessageObject(out, row);
            found = true;
            return {};
        });
    if (!done)
        iutils::Raise(done.error());
    if (!found)
        out.Null();
}

std::optional<nlohmann::ordered_json> QueryOneMessageById(const std::string& chatJid,
                                                          const std::string& myJid,
                                                          const std::string& messageId) {
    auto list = queryMessages(std::string(kMessageSelect) + " and msg_id=?  limit 1",
                              {chatJid, myJid, messageId});
    if (!list)
        iutils::Raise(list.error());
    if (list->empty())
        return std::nullopt;
    return std::move(list->front());
}

std::vector<itypes::MarkMessageReadDto> QueryUnReadMessage(const std::string& chatJid,
                                                           const std::string& myJid) {
    std::vector<itypes::MarkMessageReadDto> groups;
    auto done = localDb->Query(
        "select  msg_id ,chat_jid,sender_jid from whats_chat_message where msg_type!='custom' and "
        "chat_jid=? and my_jid=? and from_me=0 and status<4",
        {chatJid, myJid}, [&](const Row& row) -> std::expected<void, Error> {
            if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2))
                return {};
            std::string msgId = row.Text(0);
            std::string rowChat = row.Text(1);
            std::string sender = row.Text(2);
            for (auto& group : groups) {
                if (group.ChatJid == rowChat && group.SenderJid == sender) {
                    group.MessageIds.push_back(std::move(msgId));
                    return {};
                }
            }
            groups.push_back({std::move(rowChat), std::move(sender), {std::move(msgId)}});
            return {};
        });
    if (!done)
        iutils::Raise(done.error());
    return groups;
}

std::expected<void, Error> UpdateMessageRead(const std::string& chatJid,
                                             const std::string& senderJid,
                                             const std::vector<std::string>& messageIds,
                                             const std::string& myJid) {
    // Restricted to the account: the same group message is stored once per account on this
    // machine, and marking it read on one account must leave the others' copies unread.
    const std::string sql =
        "update whats_chat_message set status=4 where chat_jid=? and sender_jid=? and msg_id in(" +
        Placeholders(messageIds.size()) + ")" + " and my_jid=?";
    Params params{chatJid, senderJid};
    appendTexts(params, messageIds);
    params.emplace_back(myJid);
    if (auto updated = localDb->Exec(sql, params); !updated) {
        ilog::Log("更新消息已读失败%s", updated.error());
        return std::unexpected(updated.error());
    }
    return {};
}

void DeleteCustomMessage(const std::string& myJid) {
    if (auto deleted = localDb->Exec(
            "delete from whats_chat_message where  msg_type = 'custom' and my_jid=?", {myJid});
        !deleted) {
        ilog::Log("删除custom 消息失败%v", deleted.error());
        RaiseWriteError(deleted.error());
    }
}

}  // namespace isqlLite
