// whatsTaskQuene: the store statements of whats_task_quene.
#include "isqlLite/whatsTaskQuene.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "ilog/ilog.h"
#include "iutils/jsonText.h"

namespace isqlLite {

namespace {

// Gives one bound value per ID, in list order. The callers build their IN list from the same
// ids.size(), so the number of placeholders and the number of values must stay equal.
Params idParams(const std::vector<int32_t>& ids) {
    Params params;
    params.reserve(ids.size());
    for (int32_t id : ids)
        params.emplace_back(static_cast<int64_t>(id));
    return params;
}

// The next task of one type. Waiting tasks come before failed ones, the oldest first, so that a
// steady stream of new tasks cannot starve an old one. Failed tasks take their turns in the order
// they last failed (updated_time, written by UpdateSyncFailed; NULL for those that failed before it
// was, which therefore go first), so that a task the backend always refuses cannot starve the
// others.
//
// A task whose payload is missing or does not decode can never be sent: it is logged and marked
// failed, and the call returns no task, so that the next pass goes on with the next one instead
// of reading the same row for good.
std::expected<DrainedTasks, Error> queryNext(std::string_view taskType) {
    DrainedTasks drained;
    std::optional<int32_t> unreadable;
    Error why;
    auto done = localDb->Query(
        "select task_id,task_code from whats_task_quene where task_type=? and (status=0 or "
        "status =2) order by status asc, updated_time asc, task_id asc limit 1 ",
        {std::string(taskType)}, [&](const Row& row) -> std::expected<void, Error> {
            if (row.IsNull(0))
                return {};
            const auto id = static_cast<int32_t>(row.Int(0));
            std::expected<iutils::JsonMap, Error> payload =
                std::unexpected(Error("the task has no payload"));
            if (!row.IsNull(1))
                payload = iutils::JsonStrToMap(row.TextView(1));
            if (!payload) {
                unreadable = id;
                why = payload.error();
                return {};
            }
            drained.Payloads.push_back(std::move(*payload));
            drained.Ids.push_back(id);
            return {};
        });
    if (!done)
        return std::unexpected(done.error());
    if (unreadable) {
        ilog::Log("任务队列中的任务无法解析,标记为失败 task_id=%d,%s", *unreadable, why);
        UpdateSyncFailed({*unreadable});
    }
    return drained;
}

// doSave's statement; the inserted row tells the task's id.
std::expected<ExecResult, Error> insertTask(const std::string& taskCode,
                                            const std::string& taskType) {
    auto inserted = localDb->Exec(
        "insert into whats_task_quene(task_code,task_type,status,created_time)values(?,?,0,"
        "datetime('now','localtime'))",
        {taskCode, taskType});
    if (!inserted)
        ilog::Log("插入任务队列失败%s", inserted.error());
    return inserted;
}

}  // namespace

bool PushNewMessageQueue(const std::vector<itypes::WhatsMessage>& messages) {
    bool stored = true;
    for (const auto& message : messages)
        stored = PushNewMessageTask(message).has_value() && stored;
    return stored;
}

std::optional<int32_t> PushNewMessageTask(const itypes::WhatsMessage& message) {
    auto inserted = insertTask(CoverMessageToText(message), "newMessage");
    if (!inserted)
        return std::nullopt;
    return static_cast<int32_t>(inserted->LastInsertId);
}

iutils::JsonMap CoverMessageToMap(const itypes::WhatsMessage& message) {
    return {
        {"chatJid", message.ChatJid},
        {"fileUrl", message.FileUrl},
        {"fromMe", message.FromMe},
        {"msg", message.Msg},
        {"msgId", message.MsgId},
        {"msgType", message.MsgType},
        {"myJid", message.MyJid},
        {"originalUrl", message.OriginalUrl},
        {"sendTime", message.SendTime.value_or(itypes::DateTime::Zero()).String()},
        {"senderJid", message.SenderJid},
        {"status", message.Status},
    };
}

std::string CoverMessageToText(const itypes::WhatsMessage& message) {
    // The members in the ascending order of their keys, as the map holds them.
    iutils::JsonText out;
    out.Reserve(message.Msg.size() + message.FileUrl.size() + message.OriginalUrl.size() + 320);
    const auto text = [&](std::string_view key, const std::string& value, bool first = false) {
        if (!first)
            out.Raw(",");
        out.Key(key);
        out.String(value);
    };
    out.Raw("{");
    text("chatJid", message.ChatJid, true);
    text("fileUrl", message.FileUrl);
    out.Raw(",");
    out.Key("fromMe");
    out.Bool(message.FromMe);
    text("msg", message.Msg);
    text("msgId", message.MsgId);
    text("msgType", message.MsgType);
    text("myJid", message.MyJid);
    text("originalUrl", message.OriginalUrl);
    text("sendTime", message.SendTime.value_or(itypes::DateTime::Zero()).String());
    text("senderJid", message.SenderJid);
    out.Raw(",");
    out.Key("status");
    out.Int(message.Status);
    out.Raw("}");
    return out.Take();
}

bool SaveWhatsProfile(const std::map<std::string, std::string>& profile) {
    return doSave(iutils::ToJson(profile), "accountProfile");
}

bool doSave(const std::string& taskCode, const std::string& taskType) {
    return insertTask(taskCode, taskType).has_value();
}

std::expected<DrainedTasks, Error> QueryUnServer() {
    return queryNext("newMessage");
}

std::expected<DrainedTasks, Error> QueryUnServerProfile() {
    return queryNext("accountProfile");
}

void UpdateServered(const std::vector<int32_t>& ids) {
    const std::string sql =
        "delete from whats_task_quene where task_id in (" + Placeholders(ids.size()) + ")";
    if (auto deleted = localDb->Exec(sql, idParams(ids)); !deleted)
        ilog::Log("删除已经同步的task queue失败");
}

// The moment of the failure goes into updated_time in UTC with milliseconds, so that the turns keep
// their order across a change of local clock time and between failures within one second. (Two
// failures of one job never share a millisecond: its passes follow one another with a pause of at
// least 1 ms. Tasks that do are offered by task_id.)
void UpdateSyncFailed(const std::vector<int32_t>& ids) {
    const std::string sql =
        "update  whats_task_quene set status=2,updated_time=strftime('%Y-%m-%d %H:%M:%f','now') "
        "where task_id in (" +
        Placeholders(ids.size()) + ")";
    if (auto updated = localDb->Exec(sql, idParams(ids)); !updated)
        ilog::Log("更新到服务器失败的消息状态 失败");
}

std::expected<std::vector<QueueFigures>, Error> QueryQueueFigures() {
    std::vector<QueueFigures> figures(2);
    figures[0].TaskType = "newMessage";
    figures[1].TaskType = "accountProfile";
    // created_time is the local wall-clock time; so is "now" here, and their difference is the
    // real age.
    auto done = localDb->Query(
        "select task_type,status,count(*),cast(strftime('%s','now','localtime') as integer)-"
        "cast(strftime('%s',min(created_time)) as integer) from whats_task_quene where "
        "task_type in (?,?) and status in (0,2) group by task_type,status",
        {figures[0].TaskType, figures[1].TaskType},
        [&](const Row& row) -> std::expected<void, Error> {
            for (auto& f : figures) {
                if (row.TextView(0) != f.TaskType)
                    continue;
                if (row.Int(1) == 0) {
                    f.Waiting = row.Int(2);
                    if (!row.IsNull(3))
                        f.OldestWaitingSeconds = std::max<int64_t>(0, row.Int(3));
                } else {
                    f.Failed = row.Int(2);
                }
            }
            return {};
        });
    if (!done)
        return std::unexpected(done.error());
    return figures;
}

}  // namespace isqlLite
