// The sync task queue: whats_task_quene, the outbox of records for the backend. Each task holds one
// JSON record; the sync jobs take one task of their type per pass and delete it once the backend
// has accepted it, or mark it failed (status 2) to be offered again later.
//
// Task types: "newMessage" (a message payload, CoverMessageToMap) and "accountProfile" (a profile
// payload). Status: 0 waiting, 2 failed at least once; updated_time is when a task last failed
// (UTC, "2024-05-07 02:00:00.123"), NULL until then.
//
// Every function runs on the calling thread and may be called from any thread at the same time;
// each is one statement (a query that meets a task it cannot read marks it with a second one). None
// throws a database error: writes log and go on (telling whether they stored), queries return it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "isqlLite/sqlLiteUtil.h"
#include "itypes/whatsMessage.h"
#include "iutils/commonUtil.h"

namespace isqlLite {

// Stores one "newMessage" task per message, in list order; a failure loses only that task. True
// when every task was stored.
bool PushNewMessageQueue(const std::vector<itypes::WhatsMessage>& messages);

// Stores the "newMessage" task of one message; its task_id, none when it could not be stored
// (logged).
std::optional<int32_t> PushNewMessageTask(const itypes::WhatsMessage& message);

// The message payload: chatJid, fileUrl, fromMe, msg, msgId, msgType, myJid, originalUrl,
// sendTime (RFC 3339 text; the zero time's text when the record has none), senderJid, status.
iutils::JsonMap CoverMessageToMap(const itypes::WhatsMessage& message);

// The payload's text, ToJson(CoverMessageToMap(message)) byte for byte, written without the tree:
// every stored message has one.
std::string CoverMessageToText(const itypes::WhatsMessage& message);

// Stores an "accountProfile" task with the profile's JSON text (headUrl, jid, myJid, name). True
// when it was stored.
bool SaveWhatsProfile(const std::map<std::string, std::string>& profile);

// Inserts one waiting task. A failure is logged and the task is lost; false then.
bool doSave(const std::string& taskCode, const std::string& taskType);

// One drained task: its decoded payload and its task_id, at the same index (at most one each).
struct DrainedTasks {
    std::vector<iutils::JsonMap> Payloads;
    std::vector<int32_t> Ids;
};

// The next "newMessage" task: a waiting one before a failed one; the oldest (smallest task_id)
// among waiting ones, the one that failed longest ago among failed ones. Empty lists when there is
// none. A database failure is returned (not logged). A task whose payload is missing or does not
// decode is logged ("任务队列中的任务无法解析,标记为失败 task_id=<id>,<why>"), marked failed and
// not returned (empty lists), so that the queue goes on with the others.
std::expected<DrainedTasks, Error> QueryUnServer();

// The same for "accountProfile" tasks.
std::expected<DrainedTasks, Error> QueryUnServerProfile();

// Deletes the delivered tasks. A failure is logged; the tasks will be offered again.
void UpdateServered(const std::vector<int32_t>& ids);

// Marks the tasks failed (status 2) and notes when (updated_time), which sets their turn among the
// failed ones. A failure is logged.
void UpdateSyncFailed(const std::vector<int32_t>& ids);

// The queue's figures of one task type: how many tasks wait (status 0), how many failed at least
// once (status 2), and how long ago the oldest waiting one was made (none when none waits).
struct QueueFigures {
    std::string TaskType;
    int64_t Waiting = 0;
    int64_t Failed = 0;
    std::optional<int64_t> OldestWaitingSeconds;
};

// The figures of "newMessage" and "accountProfile", in this order (zeros for a type without
// tasks). One statement over task_quene_status_index, which reads no payload. A database failure
// is returned.
std::expected<std::vector<QueueFigures>, Error> QueryQueueFigures();

}  // namespace isqlLite
