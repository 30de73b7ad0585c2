// The process-wide logger: a text line on standard error and a JSON line in the daily file for
// every entry.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "base/text.h"
#include "ilog/dailyFile.h"
#include "ilog/ilog.h"

namespace ilog {

namespace {

constexpr std::string_view logBaseName = "whatsinfo";

// Log files older than this are deleted when the next day's file is opened.
constexpr std::chrono::seconds maxLogAge{604800};

struct LoggerState {
    // One lock for formatting and both outputs, so entries never interleave and the file order
    // is the order of the timestamps.
    std::mutex mu;
    Clock clock;
    std::unique_ptr<DailyFile> file;  // null until InitLogger: standard error only
};

// Never destroyed: threads that are still logging while the process exits must not find the
// logger gone.
LoggerState& state() {
    static LoggerState* s = new LoggerState();
    return *s;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    return "info";
}

bool needsQuoting(std::string_view text) {
    if (text.empty())
        return true;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F)
            return true;
    }
    return false;
}

// Appends a value of the text line: as it is when that is unambiguous, otherwise quoted with
// line breaks and control characters escaped, so that an entry always stays on one line.
void appendTextValue(std::string& out, std::string_view text) {
    if (!needsQuoting(text)) {
        out += text;
        return;
    }
    out += base::Quote(text);
}

std::string textLine(std::string_view time, Level level, std::string_view message,
                     const std::vector<Field>& fields) {
    std::string out = "time=";
    appendTextValue(out, time);
    out += " level=";
    out += levelName(level);
    out += " msg=";
    appendTextValue(out, message);
    for (const auto& field : fields) {
        out += ' ';
        appendTextValue(out, field.key);
        out += '=';
        appendTextValue(out, Sprintf("%v", std::vector<Value>{field.value}));
    }
    out += '\n';
    return out;
}

nlohmann::json toJson(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Bool:
            return v.asBool();
        case Value::Kind::Int:
            return v.asInt();
        case Value::Kind::Uint:
            return v.asUint();
        case Value::Kind::Float:
            return v.asFloat();
        case Value::Kind::Text:
        case Value::Kind::Error:
            return v.asText();
        case Value::Kind::Duration:
            return v.asDuration().count();
        case Value::Kind::List: {
            auto array = nlohmann::json::array();
            for (const auto& item : v.asList())
                array.push_back(toJson(item));
            return array;
        }
    }
    return nullptr;
}

// "<", ">" and "&" (and the two line separators that JavaScript treats as line breaks) are
// written as \u escapes so that a log line can be pasted into HTML or a script safely. Outside
// strings JSON never holds these characters, so one pass over the dumped text is enough.
std::string escapeForHtml(const std::string& json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string jsonLine(std::string_view time, Level level, const std::string& message,
                     const std::vector<Field>& fields) {
    auto entry = nlohmann::json::object();
    entry["@level"] = levelName(level);
    entry["@message"] = message;
    entry["@timestamp"] = time;
    for (const auto& field : fields) {
        // A field must not overwrite the entry's own members; it keeps its value under a
        // prefixed name instead.
        const bool clash =
            field.key == "@level" || field.key == "@message" || field.key == "@timestamp";
        entry[clash ? "fields." + field.key : field.key] = toJson(field.value);
    }
    std::string out =
        escapeForHtml(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out += '\n';
    return out;
}

void writeStderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::chrono::system_clock::time_point systemNow() {
    return std::chrono::system_clock::now();
}

}  // namespace

void Write(Level level, std::string message, std::vector<Field> fields) {
    try {
        // Both outputs list the fields by key, so that the same entry reads the same in both;
        // fields of the same key keep their order. An entry has a handful of fields: each goes
        // after the sorted ones before it whose key is not greater (std::stable_sort would do the
        // same, but libstdc++ 12's uses a buffer function that C++23 deprecates).
        const auto byKey = [](const Field& a, const Field& b) { return a.key < b.key; };
        for (auto it = fields.begin(); it != fields.end(); ++it)
            std::rotate(std::upper_bound(fields.begin(), it, *it, byKey), it, std::next(it));
        auto& st = state();
        std::lock_guard lock(st.mu);
        const auto now = st.clock ? st.clock() : systemNow();
        const std::string time = LocalTimeText(now);
        writeStderr(textLine(time, level, message, fields));
        if (!st.file)
            return;
        const std::string failure = st.file->Write(jsonLine(time, level, message, fields), now);
        if (!failure.empty()) {
            writeStderr(textLine(time, Level::Error, "写入日志文件出错",
                                 {Field{"error", Value::ErrorText(failure)}}));
        }
    } catch (const std::exception& e) {
        // Only running out of memory gets here; the entry is lost but the caller goes on.
        std::fprintf(stderr, "level=error msg=\"log entry lost: %s\"\n", e.what());
    }
}

void InitLogger(const std::string& homeDir, Clock clock) {
    try {
        auto file =
            std::make_unique<DailyFile>(LogFolder(homeDir), std::string(logBaseName), maxLogAge);
        auto& st = state();
        std::lock_guard lock(st.mu);
        st.file = std::move(file);
        st.clock = clock ? std::move(clock) : Clock(systemNow);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "level=error msg=\"logger not set up: %s\"\n", e.what());
    }
}

bool ColourOnStandardOutput() {
    static const bool colour = [] {
        const char* noColor = std::getenv("NO_COLOR");
        return ::isatty(STDOUT_FILENO) == 1 && (noColor == nullptr || *noColor == '\0');
    }();
    return colour;
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    char buf[64];
    if (localtime_r(&seconds, &tm) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        return "0000-00-00 00:00:00";
    }
    return buf;
}

int LocalDateNumber(std::chrono::system_clock::time_point t) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr)
        return 0;
    const long long date = (tm.tm_year + 1900LL) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    return static_cast<int>(std::clamp<long long>(date, 0, INT_MAX));
}

std::string LogFolder(const std::string& homeDir) {
    std::string folder =
        std::filesystem::path(homeDir + "/brevant/log").lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool IsLogFileName(std::string_view name) {
    return DailyFile::IsLogName(name, logBaseName);
}

}  // namespace ilog
