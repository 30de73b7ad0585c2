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

#include <unistd.h>

#include "ilog/dailyFile.h"
#include "ilog/entryLines.h"
#include "ilog/ilog.h"

namespace ilog {

namespace {

constexpr std::string_view logBaseName = "whatsinfo";

// Log files older than this are deleted when the next day's file is opened.
constexpr std::chrono::seconds maxLogAge{604800};

// The local time text of the last second an entry was stamped with: localtime_r and strftime run
// once a second, not for every entry.
class TimeText {
  public:
    std::string_view of(std::chrono::system_clock::time_point t) {
        const auto second = std::chrono::floor<std::chrono::seconds>(t);
        if (!valid_ || second != second_) {
            text_ = LocalTimeText(second);
            second_ = second;
            valid_ = true;
        }
        return text_;
    }

  private:
    bool valid_ = false;
    std::chrono::sys_seconds second_{};
    std::string text_;
};

struct LoggerState {
    // Held while an entry is stamped and written, so that entries never interleave and the file
    // order is the order of the timestamps. The lines are made before it is taken.
    std::mutex mu;
    Clock clock;
    TimeText time;
    std::unique_ptr<DailyFile> file;  // null until InitLogger: standard error only
};

// Never destroyed: threads that are still logging while the process exits must not find the
// logger gone.
LoggerState& state() {
    static LoggerState* s = new LoggerState();
    return *s;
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
        // Both lines are made before the lock is taken; under it only the time is filled in.
        EntryLines lines = FormatEntry(level, message, fields);
        auto& st = state();
        std::lock_guard lock(st.mu);
        const auto now = st.clock ? st.clock() : systemNow();
        const std::string_view time = st.time.of(now);
        FillTime(lines, time);
        writeStderr(lines.text);
        if (!st.file)
            return;
        const std::string failure = st.file->Write(lines.json, now);
        if (!failure.empty()) {
            EntryLines report = FormatEntry(Level::Error, "写入日志文件出错",
                                            {Field{"error", Value::ErrorText(failure)}});
            FillTime(report, time);
            writeStderr(report.text);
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
        // The zone may have changed since the last entry (tests set theirs first).
        st.time = TimeText();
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
