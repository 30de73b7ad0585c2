// The chat list store on whats_chat_list. Statement texts are kept byte for byte as the table's
// other readers (and older files) expect; variable parts are assembled from fixed pieces with one
// "?" per value.
#include "isqlLite/whatsChat.h"

#include <iterator>
#include <limits>
#include <utility>

#include "ilog/ilog.h"
#include "isqlLite/rowJson.h"
#include "isqlLite/whatsMessage.h"
#include "isqlLite/whatsProfile.h"
#include "iutils/raise.h"
#include "serverApi/serverApi.h"

namespace isqlLite {

namespace {

using RowResult = std::expected<void, Error>;

// localDb is set once at start-up; a call before that fails like a database error instead of
// dereferencing nothing.
std::expected<ExecResult, Error> exec(std::string_view sql, const Params& params) {
    if (localDb == nullptr)
        return std::unexpected(Error("database is not open"));
    return localDb->Exec(sql, params);
}

std::expected<void, Error> query(std::string_view sql, const Params& params,
                                 const std::function<RowResult(const Row&)>& onRow) {
    if (localDb == nullptr)
        return std::unexpected(Error("database is not open"));
    return localDb->Query(sql, params, onRow);
}

// Columns of the chat-list selection, in the order the statement names them.
enum ChatCol {
    kChatJid,
    kName,
    kReadOnly,
    kMyJid,
    kHeadUrl,
    kIsGroup,
    kIsAnnounce,
    kIsOwn,
    kIsReplay,
    kIsLeave,
    kUnreadCount,
    kIsDel,
    kDeletedTime,
    kLastSendTime,
    kChatColumns
};

// The members of a chat object in ascending byte order of their keys, so that the encoder writes
// them sorted: those before "lastMessage" and those after it.
constexpr JsonField kChatHead[] = {
    {"chatJid", kChatJid, ColumnKind::Text},   {"deletedTime", kDeletedTime, ColumnKind::Time},
    {"headUrl", kHeadUrl, ColumnKind::Text},   {"isAnnounce", kIsAnnounce, ColumnKind::Bool},
    {"isDel", kIsDel, ColumnKind::Bool},       {"isGroup", kIsGroup, ColumnKind::Bool},
    {"isLeave", kIsLeave, ColumnKind::Bool},   {"isOwn", kIsOwn, ColumnKind::Bool},
    {"isReplay", kIsReplay, ColumnKind::Bool},
};
constexpr JsonField kChatTail[] = {
    {"lastSendTime", kLastSendTime, ColumnKind::Time},
    {"myJid", kMyJid, ColumnKind::Text},
    {"name", kName, ColumnKind::Text},
    {"readOnly", kReadOnly, ColumnKind::Bool},
    {"unReadCount", kUnreadCount, ColumnKind::Int},
};

// One chat object from a row. "lastMessage" is filled in afterwards, at its sorted place.
ChatObject chatObject(const Row& row, bool withLastMessage) {
    ChatObject chat = ChatObject::object();
    AddFields(chat, row, kChatHead);
    if (withLastMessage)
        chat["lastMessage"] = nullptr;
    AddFields(chat, row, kChatTail);
    return chat;
}

RowResult checkChatRow(const Row& row) {
    if (row.Columns() < kChatColumns)
        return std::unexpected(Error("chat row has too few columns"));
    return {};
}

// The chat-list selection with the filters that are given, in this order, newest first.
std::pair<std::string, Params> chatListStatement(const std::string& myJid,
                                                 const std::optional<std::string>& chatId,
                                                 std::optional<int64_t> isReply,
                                                 std::optional<int64_t> isdel) {
    std::string sql =
        "select c.chat_jid,p.name,c.read_only,c.my_jid,p.head_url,c.is_group,c.is_announce,"
        "c.is_own,c.is_replay,c.is_leave,c.unread_count,c.is_del,c.deleted_time,c.last_send_time "
        "from whats_chat_list c left join whats_profile p on c.chat_jid=p.jid and "
        "c.my_jid=p.my_jid  where  c.my_jid=?";
    Params params{myJid};
    if (chatId) {
        sql += " and c.chat_jid =?";
        params.emplace_back(*chatId);
    }
    if (isReply) {
        sql += " and c.is_replay =?";
        params.emplace_back(*isReply);
    }
    if (isdel) {
        sql += " and c.is_del =?";
        params.emplace_back(*isdel);
    }
    sql += " order by last_send_time desc ";
    return {std::move(sql), std::move(params)};
}

// The chats of the lists as text, their last messages still to come: the members before
// "lastMessage" and those after it lie in one buffer, one chat after the other, and the chats'
// JIDs in another, so that a list of thousands of chats takes no allocation per chat.
struct WrittenChats {
    struct Chat {
        bool hasJid = false;  // false for a NULL chat_jid: no last message then
        std::size_t jidEnd = 0;
        std::size_t headEnd = 0;
        std::size_t tailEnd = 0;
    };
    iutils::JsonText pieces;
    std::string jids;
    std::vector<Chat> chats;
};

// Reads the chats of QueryChatList(myJid, none, isReply, isdel, true) into written, after those
// already there; gives how many there were.
std::size_t readChatList(WrittenChats& written, const std::string& myJid, int64_t isReply,
                         int64_t isdel) {
    const auto [sql, params] = chatListStatement(myJid, std::nullopt, isReply, isdel);
    const std::size_t before = written.chats.size();
    auto& pieces = written.pieces;
    auto done = query(sql, params, [&](const Row& row) -> RowResult {
        if (auto checked = checkChatRow(row); !checked)
            return checked;
        WrittenChats::Chat chat;
        chat.hasJid = !row.IsNull(kChatJid);
        if (chat.hasJid)
            written.jids += row.TextView(kChatJid);
        chat.jidEnd = written.jids.size();
        pieces.Raw("{");
        WriteFields(pieces, row, kChatHead, true);
        chat.headEnd = pieces.Size();
        WriteFields(pieces, row, kChatTail, false);
        pieces.Raw("}");
        chat.tailEnd = pieces.Size();
        written.chats.push_back(chat);
        return {};
    });
    if (!done)
        iutils::Raise(done.error());
    return written.chats.size() - before;
}

// Where the next chat of WrittenChats starts: its index and its places in the two buffers.
struct ChatCursor {
    std::size_t chat = 0;
    std::size_t text = 0;
    std::size_t jid = 0;
};

// Writes the next count chats of written as a JSON list, each with its last message, read now.
void writeChatList(iutils::JsonText& out, const WrittenChats& written, std::size_t count,
                   ChatCursor& from, LastMessageWriter& last) {
    const std::string_view text = written.pieces.View();
    const std::string_view jids = written.jids;
    out.Raw("[");
    for (const std::size_t first = from.chat; from.chat < first + count; ++from.chat) {
        const auto& chat = written.chats[from.chat];
        if (from.chat != first)
            out.Raw(",");
        out.Raw(text.substr(from.text, chat.headEnd - from.text));
        out.Raw(",");
        out.Key("lastMessage");
        if (chat.hasJid)
            last.Write(out, jids.substr(from.jid, chat.jidEnd - from.jid));
        else
            out.Null();
        out.Raw(text.substr(chat.headEnd, chat.tailEnd - chat.headEnd));
        from.text = chat.tailEnd;
        from.jid = chat.jidEnd;
    }
    out.Raw("]");
}

}  // namespace

bool SaveOrUpdateChat(const itypes::WhatsChat& chat, bool incrUnReadCount) {
    const auto exists = QueryChatExists(chat.ChatJid, chat.MyJid, std::nullopt);
    if (!exists) {
        ilog::Log("查询会话是否存在失败%s", exists.error());
        return false;
    }

    const auto unread = static_cast<int64_t>(chat.UnreadCount);
    std::string sql;
    Params params;
    if (*exists) {
        sql =
            "update whats_chat_list  SET updated_time=datetime('now','localtime'),is_del=0,"
            "last_send_time=?,read_only=?,unread_count=?,is_leave=? ";
        params = {chat.LastSendTime, chat.ReadOnly, unread, chat.IsLeave};
    } else {
        sql =
            "insert into whats_chat_list (chat_jid,read_only,unread_count,my_jid,is_group,"
            "is_announce,is_leave,is_own,last_send_time,created_time,updated_time,is_del,"
            "is_replay)VALUES(?,?,?,?,?,?,?,?,?,datetime('now','localtime'),"
            "datetime('now','localtime'),0,0) ON CONFLICT(chat_jid,my_jid) DO UPDATE SET "
            "updated_time=datetime('now','localtime'),is_del=0,last_send_time=?,read_only=?,"
            "is_leave=? ";
        params = {chat.ChatJid,      chat.ReadOnly,     unread,        chat.MyJid,
                  chat.IsGroup,      chat.IsAnnounce,   chat.IsLeave,  chat.IsOwn,
                  chat.LastSendTime, chat.LastSendTime, chat.ReadOnly, chat.IsLeave};
    }

    // SQLite keeps only the rightmost assignment of a column, so in the update this one decides
    // the unread number; in the insertion it applies on the conflict path only.
    sql += incrUnReadCount ? " ,unread_count=unread_count+?" : " ,unread_count=?";
    params.emplace_back(unread);

    // The flags of a group the account has left are kept as they were when it left.
    if (chat.IsGroup && !chat.IsLeave) {
        sql += " ,is_announce=?, is_own=?";
        params.emplace_back(chat.IsAnnounce);
        params.emplace_back(chat.IsOwn);
    }

    if (*exists) {
        sql += " where chat_jid=? and my_jid=?";
        params.emplace_back(chat.ChatJid);
        params.emplace_back(chat.MyJid);
    }

    auto done = exec(sql, params);
    if (!done)
        ilog::Log("插入或更新会话失败%s", done.error());

    const bool profile =
        UpsertWhatsProfile(chat.Name, chat.PushName, chat.HeadUrl, chat.ChatJid, chat.MyJid);
    return done.has_value() && profile;
}

bool UpdateChatReply(const std::string& chatJid, const std::string& myJid) {
    auto done = exec(
        "update whats_chat_list set is_replay = 1  where chat_jid =? and my_jid=? and "
        "is_replay=0 ",
        {chatJid, myJid});
    if (!done)
        ilog::Log("更新会话回复状态失败%s", done.error());
    return done.has_value();
}

std::expected<bool, Error> QueryChatReplay(const std::string& chatJid, const std::string& myJid) {
    bool found = false;
    auto done = query(
        "select is_replay from whats_chat_list where chat_jid=? and my_jid=? and is_replay=1 ",
        {chatJid, myJid}, [&](const Row&) -> RowResult {
            found = true;
            return {};
        });
    if (!done)
        return std::unexpected(done.error());
    return found;
}

void CheckReplayAndServer(const std::string& chatJid, const std::string& myJid) {
    if (QueryChatReplay(chatJid, myJid).value_or(false))
        return;
    if (serverApi::QueryChatIsReplay(chatJid, myJid).value_or(false))
        UpdateChatReply(chatJid, myJid);
}

bool UpdateChatIsDel(const std::string& chatJid, const std::string& myJid, bool isDel) {
    auto done = exec("update whats_chat_list set is_del=? where chat_jid=? and my_jid=? ",
                     {isDel, chatJid, myJid});
    if (!done)
        ilog::Log("更新会话删除状态失败%s", done.error());
    return done.has_value();
}

void DeleteChat(const std::string& chatJid, const std::string& myJid) {
    auto done = exec(
        "update whats_chat_list set is_del=1,deleted_time=datetime('now','localtime') "
        "where chat_jid=? and my_jid=?",
        {chatJid, myJid});
    if (!done) {
        ilog::Error("删除会话失败%s,会话id为%s", done.error(), chatJid);
        RaiseWriteError(done.error());
    }
}

bool DeleteChats(const std::vector<std::string>& nowChatId, const std::string& slfJid) {
    std::string sql =
        "update whats_chat_list  set is_del=1 , "
        "deleted_time=datetime('now','localtime') where my_jid=?";
    Params params{slfJid};
    if (!nowChatId.empty()) {
        sql += " and chat_jid not in(" + Placeholders(nowChatId.size()) + ")";
        params.insert(params.end(), nowChatId.begin(), nowChatId.end());
    }
    auto done = exec(sql, params);
    if (!done)
        ilog::Log("删除会话失败%s", done.error());
    return done.has_value();
}

bool UpdateGroupLeave(const std::string& groupJid, const std::string& myJid, bool isLeave) {
    auto done = exec("update whats_chat_list set is_leave=? where chat_jid=? and my_jid = ?",
                     {isLeave, groupJid, myJid});
    if (!done)
        ilog::Log("更新会话isLeave失败,%s", done.error());
    return done.has_value();
}

bool IncrUnReadCount(const std::string& chatJid, const std::string& myJid) {
    auto done = exec(
        "update whats_chat_list set unread_count=unread_count+1 where chat_jid=? and my_jid=? ",
        {chatJid, myJid});
    if (!done)
        ilog::Error("增加会话未读数量失败%s,会话id为%s", done.error(), chatJid);
    return done.has_value();
}

bool IncrUnReadCountOnce(const std::string& chatJid, const std::string& myJid,
                         const std::string& msgId, const std::string& senderJid) {
    const Params key{msgId, chatJid, senderJid, myJid};
    auto noted = exec(
        "insert into whats_counted_message (msg_id,chat_jid,sender_jid,my_jid,created_time)"
        "VALUES(?,?,?,?,datetime('now','localtime')) ON CONFLICT DO NOTHING",
        key);
    if (!noted) {
        ilog::Error("记录已计数消息失败%s,会话id为%s", noted.error(), chatJid);
        return false;
    }
    if (noted->Changes == 0)
        return true;
    if (IncrUnReadCount(chatJid, myJid))
        return true;
    if (auto undone = exec("delete from whats_counted_message where msg_id=? and chat_jid=? and "
                           "sender_jid=? and my_jid=?",
                           key);
        !undone)
        ilog::Error("撤回已计数消息失败%s,会话id为%s", undone.error(), chatJid);
    return false;
}

std::expected<void, Error> AllRead(const std::string& chatJid, const std::string& myJid) {
    auto done = exec("update whats_chat_list set unread_count=0 where chat_jid=? and my_jid=? ",
                     {chatJid, myJid});
    if (!done) {
        ilog::Error("修改会话全部已读失败%s,会话id为%s,登录用户id为%s", done.error(), chatJid,
                    myJid);
        return std::unexpected(done.error());
    }
    return {};
}

void UpdateUnReadCount(const std::string& chatJid, const std::string& myJid) {
    auto done = exec(
        "update whats_chat_list set unread_count = (select count(1) from "
        "whats_chat_message where chat_jid = ? and my_jid = ? and from_me = 0 and "
        "status<4) where chat_jid = ? and my_jid = ? ",
        {chatJid, myJid, chatJid, myJid});
    if (!done) {
        ilog::Log("update unread count 失败%s", done.error());
        RaiseWriteError(done.error());
    }
}

bool UpdateLastSendTime(const std::string& chatJid, const std::string& myJid,
                        const Time& lastSendTime) {
    auto done = exec(
        "update whats_chat_list set last_send_time = ?  where chat_jid=? and my_jid=? "
        "and (last_send_time is null or last_send_time<?) ",
        {lastSendTime, chatJid, myJid, lastSendTime});
    if (!done)
        ilog::Error("%s,会话id为%s", done.error(), chatJid);
    return done.has_value();
}

std::expected<bool, Error> QueryChatExists(const std::string& chatJid, const std::string& myJid,
                                           std::optional<bool> isDel) {
    std::string sql = "select count(1) from whats_chat_list where chat_jid =? and my_jid=?";
    Params params{chatJid, myJid};
    if (isDel) {
        sql += " and is_del=?";
        params.emplace_back(*isDel);
    }
    int64_t count = 0;
    auto done = query(sql, params, [&](const Row& row) -> RowResult {
        count = row.Int(0);
        return {};
    });
    if (!done) {
        ilog::Log("查询会话列表是否存在出错%s", done.error());
        return std::unexpected(done.error());
    }
    return count != 0;
}

std::vector<ChatObject> QueryChatList(const std::string& myJid,
                                      const std::optional<std::string>& chatId,
                                      std::optional<int64_t> isReply, std::optional<int64_t> isdel,
                                      bool queryLastMessage) {
    const auto [sql, params] = chatListStatement(myJid, chatId, isReply, isdel);

    std::vector<ChatObject> chats;
    auto done = query(sql, params, [&](const Row& row) -> RowResult {
        if (auto checked = checkChatRow(row); !checked)
            return checked;
        chats.push_back(chatObject(row, queryLastMessage));
        return {};
    });
    if (!done)
        iutils::Raise(done.error());

    // The last messages are read after the list query has ended, so that no connection is held
    // open by one query while the next one runs.
    if (queryLastMessage) {
        for (auto& chat : chats) {
            if (!chat["chatJid"].is_string())
                continue;
            if (auto last = QueryChatLastMessage(chat["chatJid"].get<std::string>(), myJid))
                chat["lastMessage"] = std::move(*last);
        }
    }
    return chats;
}

std::optional<ChatObject> QueryOneChatWithLastMessage(const std::string& chatJid,
                                                      const std::string& myJid,
                                                      bool queryLastMessage) {
    auto chats = QueryChatList(myJid, chatJid, std::nullopt, std::nullopt, queryLastMessage);
    if (chats.empty())
        return std::nullopt;
    return std::move(chats.front());
}

nlohmann::ordered_json QuerySessionAndNoSession(const std::string& myJid) {
    auto replay = QueryChatList(myJid, std::nullopt, 1, 0, true);
    auto noReplay = QueryChatList(myJid, std::nullopt, 0, 0, true);
    // Both members are always lists, [] when empty; "noReplayList" sorts first.
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["noReplayList"] = nlohmann::ordered_json::array();
    for (auto& chat : noReplay)
        result["noReplayList"].push_back(std::move(chat));
    result["replayList"] = nlohmann::ordered_json::array();
    for (auto& chat : replay)
        result["replayList"].push_back(std::move(chat));
    return result;
}

void WriteSessionAndNoSession(iutils::JsonText& out, const std::string& myJid) {
    // Both lists are read first, and the last messages after the list queries have ended, as
    // QueryChatList reads them. A message object is about as long as the rest of its chat object:
    // the answer's room is taken once, with some to spare (untouched, it costs no memory), so that
    // the text of a thousand chats is never copied to grow.
    WrittenChats written;
    const std::size_t noReplay = readChatList(written, myJid, 0, 0);
    const std::size_t replay = readChatList(written, myJid, 1, 0);
    out.Reserve(out.Size() + 3 * written.pieces.Size() + 256);
    LastMessageWriter last(myJid);
    ChatCursor cursor;
    out.Raw("{");
    out.Key("noReplayList");
    writeChatList(out, written, noReplay, cursor, last);
    out.Raw(",");
    out.Key("replayList");
    writeChatList(out, written, replay, cursor, last);
    out.Raw("}");
}

int32_t QueryAllUnReadCount(std::vector<std::string> jids) {
    if (jids.empty())
        return 0;
    // The sum of unread_count over the non-deleted chats of these accounts, read from the
    // accounts' totals, which the chat table's triggers keep equal to it: one row per account
    // instead of every chat (an account named twice counts once, as in the sum over the chats).
    const std::string sql =
        std::string(UnreadTotalsKept()
                        ? "select sum(unread_count) from whats_unread_total where my_jid in("
                        : "select sum(unread_count) from whats_chat_list where is_del=0 and "
                          "my_jid in(") +
        Placeholders(jids.size()) + ")";
    const Params params(std::make_move_iterator(jids.begin()), std::make_move_iterator(jids.end()));

    int64_t sum = 0;
    auto done = query(sql, params, [&](const Row& row) -> RowResult {
        sum = row.IsNull(0) ? 0 : row.Int(0);
        return {};
    });
    if (!done)
        iutils::Raise(done.error());
    // A total beyond the 32-bit range is shown as the largest count rather than wrapping round.
    if (sum > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(sum);
}

}  // namespace isqlLite
