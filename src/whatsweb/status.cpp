// GET /api/status and GET /metrics: what an operator asks of a running service. Both are made
// from one gathering of the figures, which reads the registry of sessions, the counters, one
// indexed statement on the task queue and the sizes of two files: cheap enough for every scrape.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/corvane.h"
#include "iglobal/allClients.h"
#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsTaskQuene.h"
#include "itypes/dateTime.h"
#include "iutils/commonUtil.h"
#include "iutils/metrics.h"
#include "whatsweb/handlers.h"

namespace whatsweb {

namespace {

using Clock = std::chrono::system_clock;
using ordered_json = nlohmann::ordered_json;

#ifdef WA_LEGACY
constexpr std::string_view kGeneration = "earlier";
#else
constexpr std::string_view kGeneration = "current";
#endif

// Where a session stands: its client not made yet, showing QR codes for a new device, logged in,
// or a device that is (again) on its way to a login.
constexpr std::array<std::string_view, 4> kSessionStates = {"starting", "pairing", "loggedIn",
                                                            "connecting"};

struct SessionFigures {
    std::string Jid;      // the full device JID; empty while pairing
    std::string Account;  // the account's short JID; empty while pairing
    std::size_t State = 0;
    std::size_t QueuedEvents = 0;
    std::optional<Clock::time_point> LastEventAt;
};

struct Figures {
    std::vector<SessionFigures> Sessions;
    // None when the queue could not be read (logged).
    std::optional<std::vector<isqlLite::QueueFigures>> Queue;
    std::optional<isqlLite::FileSizes> Files;
    std::optional<iutils::LastOutcome> Backend, Upload;
};

SessionFigures sessionFigures(const corvane::Corvane& session) {
    SessionFigures f;
    auto client = session.WaClient.Get();
    f.Jid = session.GetJidStr();
    f.Account = iutils::FormatCjid(client.get());
    if (!client)
        f.State = 0;
    else if (!client->DeviceJID())
        f.State = 1;
    else
        f.State = client->IsLoggedIn() ? 2 : 3;
    f.QueuedEvents = session.MessageSender ? session.MessageSender->Queued() : 0;
    f.LastEventAt = session.LastEventAt();
    return f;
}

Figures gather() {
    Figures f;
    for (const auto& session : iglobal::AllClients.Snapshot())
        f.Sessions.push_back(sessionFigures(*session));
    if (auto queue = isqlLite::QueryQueueFigures())
        f.Queue = std::move(*queue);
    else
        ilog::Log("查询任务队列的状态失败%s", queue.error());
    f.Files = isqlLite::DatabaseFileSizes();
    const auto& metrics = iutils::ServiceMetrics();
    f.Backend = metrics.LastBackend();
    f.Upload = metrics.LastUpload();
    return f;
}

std::string timeText(Clock::time_point at) {
    return itypes::DateTime::FromLocal(at).String();
}

double unixSeconds(Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

int64_t uptimeSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(iutils::ServiceMetrics().Uptime())
        .count();
}

ordered_json outcomeJson(const std::optional<iutils::LastOutcome>& last, bool withCall) {
    if (!last)
        return nullptr;
    ordered_json out = ordered_json::object();
    if (withCall)
        out["call"] = std::string(last->Call);
    out["outcome"] = std::string(iutils::kOutcomes[static_cast<std::size_t>(last->Result)]);
    out["httpStatus"] = last->HttpStatus;
    out["at"] = timeText(last->At);
    return out;
}

ordered_json statusJson(const Figures& f) {
    ordered_json out = ordered_json::object();
    out["version"] = KESTRUNE_VERSION;
    out["generation"] = std::string(kGeneration);
    out["startedAt"] = timeText(iutils::ServiceMetrics().StartedAt());
    out["uptimeSeconds"] = uptimeSeconds();
    ordered_json sessions = ordered_json::array();
    for (const auto& s : f.Sessions) {
        ordered_json one = ordered_json::object();
        one["jid"] = s.Jid;
        one["account"] = s.Account;
        one["state"] = std::string(kSessionStates[s.State]);
        one["queuedEvents"] = s.QueuedEvents;
        one["lastEventAt"] = s.LastEventAt ? ordered_json(timeText(*s.LastEventAt)) : nullptr;
        sessions.push_back(std::move(one));
    }
    out["sessions"] = std::move(sessions);
    if (f.Queue) {
        ordered_json queue = ordered_json::array();
        for (const auto& q : *f.Queue) {
            ordered_json one = ordered_json::object();
            one["taskType"] = q.TaskType;
            one["waiting"] = q.Waiting;
            one["failed"] = q.Failed;
            one["oldestWaitingSeconds"] =
                q.OldestWaitingSeconds ? ordered_json(*q.OldestWaitingSeconds) : nullptr;
            queue.push_back(std::move(one));
        }
        out["syncQueue"] = std::move(queue);
    } else {
        out["syncQueue"] = nullptr;
    }
    out["backend"] = outcomeJson(f.Backend, true);
    out["objectStore"] = outcomeJson(f.Upload, false);
    if (f.Files)
        out["database"] = {{"sizeBytes", f.Files->Database}, {"logSizeBytes", f.Files->Log}};
    else
        out["database"] = nullptr;
    return out;
}

// A gauge of one sample.
void gauge(std::string& out, std::string_view name, std::string_view help, double value,
           const iutils::MetricLabels& labels = {}) {
    iutils::WriteMetricHead(out, name, help, "gauge");
    iutils::WriteSample(out, name, labels, value);
}

void writeLastOutcome(std::string& out, std::string_view name, std::string_view help,
                      const std::optional<iutils::LastOutcome>& last, bool withCall) {
    iutils::WriteMetricHead(out, name, help, "gauge");
    if (!last)
        return;
    iutils::MetricLabels labels;
    if (withCall)
        labels.emplace_back("call", std::string(last->Call));
    labels.emplace_back("outcome",
                        std::string(iutils::kOutcomes[static_cast<std::size_t>(last->Result)]));
    labels.emplace_back("http_status", std::to_string(last->HttpStatus));
    iutils::WriteSample(out, name, labels, unixSeconds(last->At));
}

std::string metricsText(const Figures& f) {
    std::string out;
    const auto& metrics = iutils::ServiceMetrics();
    gauge(out, "kestrune_info", "The service's version and WhatsApp client generation.", 1,
          {{"version", KESTRUNE_VERSION}, {"generation", std::string(kGeneration)}});
    gauge(out, "kestrune_start_time_seconds", "When the service started, in Unix seconds.",
          unixSeconds(metrics.StartedAt()));
    gauge(out, "kestrune_uptime_seconds", "How long the service has run.", double(uptimeSeconds()));

    std::array<std::size_t, kSessionStates.size()> byState{};
    for (const auto& s : f.Sessions)
        ++byState[s.State];
    iutils::WriteMetricHead(out, "kestrune_sessions", "Registered sessions, by state.", "gauge");
    for (std::size_t i = 0; i < kSessionStates.size(); ++i) {
        iutils::WriteSample(out, "kestrune_sessions", {{"state", std::string(kSessionStates[i])}},
                            double(byState[i]));
    }
    // Per device; a device still pairing has no JID to name it yet.
    iutils::WriteMetricHead(out, "kestrune_session_queued_events",
                            "Events waiting in a session's stream for its front end.", "gauge");
    for (const auto& s : f.Sessions) {
        if (!s.Jid.empty())
            iutils::WriteSample(out, "kestrune_session_queued_events", {{"jid", s.Jid}},
                                double(s.QueuedEvents));
    }
    iutils::WriteMetricHead(out, "kestrune_session_last_event_timestamp_seconds",
                            "When a session's client last delivered an event, in Unix seconds.",
                            "gauge");
    for (const auto& s : f.Sessions) {
        if (!s.Jid.empty() && s.LastEventAt)
            iutils::WriteSample(out, "kestrune_session_last_event_timestamp_seconds",
                                {{"jid", s.Jid}}, unixSeconds(*s.LastEventAt));
    }

    if (f.Queue) {
        iutils::WriteMetricHead(out, "kestrune_sync_tasks",
                                "Tasks in the sync queue, by type and status.", "gauge");
        for (const auto& q : *f.Queue) {
            iutils::WriteSample(out, "kestrune_sync_tasks",
                                {{"type", q.TaskType}, {"status", "waiting"}}, double(q.Waiting));
            iutils::WriteSample(out, "kestrune_sync_tasks",
                                {{"type", q.TaskType}, {"status", "failed"}}, double(q.Failed));
        }
        iutils::WriteMetricHead(out, "kestrune_sync_oldest_waiting_seconds",
                                "Age of the oldest waiting task of a type; 0 when none waits.",
                                "gauge");
        for (const auto& q : *f.Queue) {
            iutils::WriteSample(out, "kestrune_sync_oldest_waiting_seconds", {{"type", q.TaskType}},
                                double(q.OldestWaitingSeconds.value_or(0)));
        }
    }
    if (f.Files) {
        gauge(out, "kestrune_database_size_bytes", "Size of the database file.",
              double(f.Files->Database));
        gauge(out, "kestrune_database_log_size_bytes",
              "Size of the database's write-ahead log file.", double(f.Files->Log));
    }
    writeLastOutcome(out, "kestrune_backend_last_outcome_timestamp_seconds",
                     "When the last call to the backend ended, labelled with how.", f.Backend,
                     true);
    writeLastOutcome(out, "kestrune_upload_last_outcome_timestamp_seconds",
                     "When the last upload to the object store ended, labelled with how.", f.Upload,
                     false);
    metrics.WriteText(out);
    return out;
}

}  // namespace

void handleStatus(Context& ctx) {
    ctx.JSON(iutils::ToJson(statusJson(gather())));
}

void handleMetrics(Context& ctx) {
    ctx.Respond(200, "text/plain; version=0.0.4; charset=utf-8", metricsText(gather()));
}

}  // namespace whatsweb
