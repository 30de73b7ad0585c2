#include "iutils/metrics.h"

#include <cmath>
#include <cstdio>

namespace iutils {

namespace {

void writeEscaped(std::string& out, std::string_view value) {
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// A family whose counters are indexed by the label values of one list.
template <std::size_t N, std::size_t M>
void writeRow(std::string& out, std::string_view name, std::string_view help,
              std::string_view label, const std::array<std::string_view, M>& values,
              const CounterRow<N>& row) {
    WriteMetricHead(out, name, help, "counter");
    for (std::size_t i = 0; i < M; ++i)
        WriteSample(out, name, {{label, std::string(values[i])}}, double(row.Value(i)));
}

std::size_t backendIndex(BackendCall call, Outcome outcome) {
    return static_cast<std::size_t>(call) * kOutcomes.size() + static_cast<std::size_t>(outcome);
}

}  // namespace

SendKind SendKindOf(int64_t type) {
    return type >= 1 && type <= 4 ? static_cast<SendKind>(type - 1) : SendKind::Other;
}

Metrics::Metrics()
    : startedAt_(std::chrono::system_clock::now()),
      startedSteady_(std::chrono::steady_clock::now()) {}

void Metrics::BackendCallEnded(BackendCall call, Outcome outcome, long httpStatus) {
    backendCalls_.Add(backendIndex(call, outcome));
    // A call to the backend takes a round trip: the lock around the last outcome costs nothing
    // beside it.
    lastBackend_.Set(LastOutcome{kBackendCalls[static_cast<std::size_t>(call)], outcome, httpStatus,
                                 std::chrono::system_clock::now()});
}

void Metrics::UploadEnded(Outcome outcome, long httpStatus) {
    uploads_.Add(static_cast<std::size_t>(outcome));
    lastUpload_.Set(LastOutcome{"upload", outcome, httpStatus, std::chrono::system_clock::now()});
}

uint64_t Metrics::BackendCalls(BackendCall call, Outcome outcome) const {
    return backendCalls_.Value(backendIndex(call, outcome));
}

void Metrics::WriteText(std::string& out) const {
    writeRow(out, "kestrune_events_handled_total",
             "Events of the WhatsApp client handled with all they brought stored, by kind.", "kind",
             kEventKinds, eventsHandled_);
    writeRow(out, "kestrune_events_left_total",
             "Events of the WhatsApp client left unacknowledged for their next delivery, by kind.",
             "kind", kEventKinds, eventsLeft_);
    WriteMetricHead(out, "kestrune_messages_stored_total",
                    "Messages newly stored in the local message store.", "counter");
    WriteSample(out, "kestrune_messages_stored_total", {}, double(messagesStored_.Value(0)));
    writeRow(out, "kestrune_sends_total", "Sends through the local API, by kind of message.",
             "kind", kSendKinds, sends_);
    writeRow(out, "kestrune_send_failures_total",
             "Sends through the local API that failed after all their attempts, by kind.", "kind",
             kSendKinds, sendFailures_);
    const std::string_view backend = "kestrune_backend_calls_total";
    WriteMetricHead(out, backend, "Calls to the backend, by call and outcome.", "counter");
    for (std::size_t c = 0; c < kBackendCalls.size(); ++c) {
        for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
            WriteSample(
                out, backend,
                {{"call", std::string(kBackendCalls[c])}, {"outcome", std::string(kOutcomes[o])}},
                double(backendCalls_.Value(c * kOutcomes.size() + o)));
        }
    }
    writeRow(out, "kestrune_uploads_total",
             "Uploads of media files to the object store, by outcome.", "outcome", kOutcomes,
             uploads_);
    writeRow(out, "kestrune_stream_writes_refused_total",
             "Events that did not reach a front end's event stream, by reason.", "reason",
             kStreamRefusals, streamRefused_);
}

Metrics& ServiceMetrics() {
    static Metrics metrics;
    return metrics;
}

namespace {
// Made while the program starts, so that the start time and the uptime count from there rather
// than from the first event.
[[maybe_unused]] const Metrics& madeAtStart = ServiceMetrics();
}  // namespace

void WriteMetricHead(std::string& out, std::string_view name, std::string_view help,
                     std::string_view type) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void WriteSample(std::string& out, std::string_view name, const MetricLabels& labels,
                 double value) {
    out.append(name);
    if (!labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [label, text] : labels) {
            if (!first)
                out += ',';
            first = false;
            out.append(label).append("=\"");
            writeEscaped(out, text);
            out += '"';
        }
        out += '}';
    }
    char number[64];
    // Counters and sizes are whole numbers: written without an exponent as long as a double holds
    // them exactly.
    if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0)
        std::snprintf(number, sizeof number, " %.0f\n", value);
    else
        std::snprintf(number, sizeof number, " %.17g\n", value);
    out += number;
}

}  // namespace iutils
