// The service's counters: one process-wide registry of counters that only rise. Every family is a
// fixed table of its label values, so that counting is one relaxed atomic addition on the thread
// that did the work and takes no lock. The local API shows them on /metrics in the Prometheus text
// format and the last outcomes of the backend and the object store on /api/status.
//
// Nothing here holds a secret: labels are fixed names, outcomes are kinds and HTTP statuses, never
// an error text (which may carry a URL).
//
// Threads: every member may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"

namespace iutils {

// The kinds of the client library's events, in the order of the alternatives of wa::Event (the
// session package checks both at compile time and in its tests).
inline constexpr std::array<std::string_view, 22> kEventKinds = {
    "Connected",       "Disconnected",   "LoggedOut",
    "TemporaryBan",    "StreamError",    "PushName",
    "DeleteChat",      "GroupInfo",      "Message",
    "Receipt",         "HistorySync",    "JoinedGroup",
    "PairSuccess",     "PairError",      "AppStateSyncComplete",
    "AppState",        "Contact",        "Mute",
    "PushNameSetting", "ClientOutdated", "OfflineSyncCompleted",
    "Picture"};

// The eight calls of the backend client.
enum class BackendCall : std::size_t {
    ChatIsReplay,
    SaveNewMessage,
    SaveWhatsProfile,
    SaveLoginLog,
    RefreshLogin,
    WaLoginOut,
    QueryOssUrl,
    QueryProfileOssUrl,
};
inline constexpr std::array<std::string_view, 8> kBackendCalls = {
    "chatIsReplay", "saveNewMessage", "saveWhatsProfile", "saveLoginLog",
    "refreshLogin", "waLoginOut",     "queryOssUrl",      "queryProfileOssUrl"};

// How a call to the backend or an upload to the object store ended: accepted; refused by the
// business code (the backend only); answered with an HTTP status other than 200; failed on the way
// (no connection, TLS, time-out, a file that cannot be read); not sent at all (nothing configured).
enum class Outcome : std::size_t { Ok, Refused, HttpError, Failed, NotSent };
inline constexpr std::array<std::string_view, 5> kOutcomes = {"ok", "refused", "httpError",
                                                              "failed", "notSent"};

// What a send through the local API carried (itypes' WA_*_MESSAGE numbers, "other" for the rest).
enum class SendKind : std::size_t { Text, Document, Image, Video, Other };
inline constexpr std::array<std::string_view, 5> kSendKinds = {"text", "document", "image", "video",
                                                               "other"};
// The kind of a send's Type (1 text ... 4 video).
SendKind SendKindOf(int64_t type);

// Why an event did not reach a front end's stream: the stream was over (the event was discarded),
// no room came within the bounded wait of the session's own machinery, or the connection took no
// write.
enum class StreamRefusal : std::size_t { Discarded, TimedOut, WriteFailed };
inline constexpr std::array<std::string_view, 3> kStreamRefusals = {"discarded", "timedOut",
                                                                    "writeFailed"};

// A counter per value of a fixed list of labels; the index is the label's position.
template <std::size_t N>
class CounterRow {
  public:
    void Add(std::size_t index, uint64_t n = 1) noexcept {
        if (index < N)
            counts_[index].fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t Value(std::size_t index) const noexcept {
        return index < N ? counts_[index].load(std::memory_order_relaxed) : 0;
    }

  private:
    std::array<std::atomic<uint64_t>, N> counts_{};
};

// The last outcome of a kind of call, for the status.
struct LastOutcome {
    std::string_view Call;  // a name of kBackendCalls, or "upload"
    Outcome Result = Outcome::Ok;
    long HttpStatus = 0;  // 0 when no answer came
    std::chrono::system_clock::time_point At;
};

class Metrics {
  public:
    Metrics();

    // When the registry was made: at the start of the process.
    std::chrono::system_clock::time_point StartedAt() const { return startedAt_; }
    std::chrono::steady_clock::duration Uptime() const {
        return std::chrono::steady_clock::now() - startedSteady_;
    }

    // An event of the kind (its index in kEventKinds) was handled with everything it brought
    // stored (Handled), or left unacknowledged for its next delivery (Left).
    void EventHandled(std::size_t kind) noexcept { eventsHandled_.Add(kind); }
    void EventLeft(std::size_t kind) noexcept { eventsLeft_.Add(kind); }
    // Messages newly stored in the message store (a repeat of a stored one does not count).
    void MessagesStored(uint64_t n) noexcept { messagesStored_.Add(0, n); }
    // A send through the local API: attempted, and failed (after all its attempts).
    void Send(SendKind kind) noexcept { sends_.Add(static_cast<std::size_t>(kind)); }
    void SendFailed(SendKind kind) noexcept { sendFailures_.Add(static_cast<std::size_t>(kind)); }
    // A call to the backend ended so; also remembered as the last backend outcome.
    void BackendCallEnded(BackendCall call, Outcome outcome, long httpStatus);
    // An upload to the object store ended so; also remembered as the last upload outcome.
    void UploadEnded(Outcome outcome, long httpStatus);
    void StreamRefused(StreamRefusal why) noexcept {
        streamRefused_.Add(static_cast<std::size_t>(why));
    }

    std::optional<LastOutcome> LastBackend() const { return lastBackend_.Get(); }
    std::optional<LastOutcome> LastUpload() const { return lastUpload_.Get(); }

    uint64_t EventsHandled(std::size_t kind) const { return eventsHandled_.Value(kind); }
    uint64_t BackendCalls(BackendCall call, Outcome outcome) const;
    uint64_t Uploads(Outcome outcome) const {
        return uploads_.Value(static_cast<std::size_t>(outcome));
    }

    // Every counter family in the Prometheus text format (version 0.0.4): "# HELP", "# TYPE ...
    // counter" and one sample line per label value, zeros included, so that a scraper sees every
    // series from the start.
    void WriteText(std::string& out) const;

  private:
    const std::chrono::system_clock::time_point startedAt_;
    const std::chrono::steady_clock::time_point startedSteady_;
    CounterRow<kEventKinds.size()> eventsHandled_;
    CounterRow<kEventKinds.size()> eventsLeft_;
    CounterRow<1> messagesStored_;
    CounterRow<kSendKinds.size()> sends_;
    CounterRow<kSendKinds.size()> sendFailures_;
    CounterRow<kBackendCalls.size() * kOutcomes.size()> backendCalls_;
    CounterRow<kOutcomes.size()> uploads_;
    CounterRow<kStreamRefusals.size()> streamRefused_;
    base::Guarded<std::optional<LastOutcome>> lastBackend_;
    base::Guarded<std::optional<LastOutcome>> lastUpload_;
};

// The process's registry, made on first use (the service's start touches it at once).
Metrics& ServiceMetrics();

// ---- the text format ----

// One sample's labels: name and value pairs.
using MetricLabels = std::vector<std::pair<std::string_view, std::string>>;

// "# HELP name help" and "# TYPE name type" lines.
void WriteMetricHead(std::string& out, std::string_view name, std::string_view help,
                     std::string_view type);
// One sample line: name{label="value",...} value. Label values are escaped as the format asks
// (backslash, double quote, line feed).
void WriteSample(std::string& out, std::string_view name, const MetricLabels& labels, double value);

}  // namespace iutils
