/*
 * Writes log lines to a console stream, or drops them when the caller wants no log. Loggers are
 * handed out as shared pointers, and Sub derives one for a part of the program that keeps the
 * level, colour and stream of its parent. A console line is built in full on the calling thread
 * and then written under one lock, so lines from several threads do not mix. The level names that
 * are printed are also the ones LogLevelFromName accepts.
 */
#include "wa/logger.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

namespace wa {

namespace {

// One lock for all console loggers: they share the one standard output.
std::mutex& outputLock() {
    // Created on first use, so a logger that runs while other static objects are being set up
    // still finds it ready.
    static std::mutex mu;
    return mu;
}

constexpr std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
    }
    // Reached only by a value outside the enum, such as one cast from a number.
    return "?";
}

// These are terminal escape codes. Log has to follow them with the reset code, or the text after
// the level would stay coloured.
constexpr std::string_view levelColour(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "\x1b[36m";
        case LogLevel::Info:
            return "\x1b[34m";
        case LogLevel::Warn:
            return "\x1b[33m";
        case LogLevel::Error:
            return "\x1b[31m";
    }
    return "";
}

class ConsoleLogger final : public Logger, public std::enable_shared_from_this<ConsoleLogger> {
  public:
    ConsoleLogger(std::string module, LogLevel minLevel, bool colour, std::FILE* out)
        : module_(std::move(module)), min_(minLevel), colour_(colour), out_(out) {}

    void Log(LogLevel level, std::string_view text) override {
        // Relies on the enum's values rising with severity.
        if (level < min_)
            return;
        auto now = std::chrono::system_clock::now();
        auto secs = std::chrono::system_clock::to_time_t(now);
        // Keeps the part below a full second: 12345678 ms gives 678.
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
        std::tm tm{};
        // Fills the local tm; plain localtime returns a shared buffer that another thread could
        // overwrite.
        localtime_r(&secs, &tm);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(ms.count()));
        std::string line;
        // The 32 covers the longest fixed part: stamp 12, colour 5, level 5, reset 4, and 6 for
        // brackets, spaces and the line end.
        line.reserve(text.size() + module_.size() + 32);
        line += stamp;
        line += " ";
        if (colour_)
            line += levelColour(level);
        line += "[";
        line += module_;
        line += " ";
        line += levelName(level);
        line += "]";
        if (colour_)
            line += "\x1b[0m";
        line += " ";
        line += text;
        line += "\n";
        std::lock_guard lock(outputLock());
        // A null stream means standard output, here and in the flush.
        std::fwrite(line.data(), 1, line.size(), out_ ? out_ : stdout);
        std::fflush(out_ ? out_ : stdout);
    }

    std::shared_ptr<Logger> Sub(std::string_view module) override {
        // The names form a path: Sub("b") of a logger named "a" prints as "a/b".
        return std::make_shared<ConsoleLogger>(module_ + "/" + std::string(module), min_, colour_,
                                               out_);
    }

  private:
    std::string module_;
    LogLevel min_;
    bool colour_;
    // Not owned and never closed here, so it must stay open as long as this logger or one made by
    // its Sub is in use.
    std::FILE* out_;
};

class Noop final : public Logger {
  public:
    void Log(LogLevel, std::string_view) override {}
    std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
};

}  // namespace

std::optional<LogLevel> LogLevelFromName(std::string_view name) {
    std::string upper(name);
    // Case does not matter, so "warn" matches WARN, but "warning" matches nothing. The unsigned
    // char is needed because toupper is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (LogLevel l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error}) {
        if (upper == levelName(l))
            return l;
    }
    return std::nullopt;
}

std::shared_ptr<Logger> NewConsoleLogger(std::string module, LogLevel minLevel, bool colour,
                                         std::FILE* out) {
    return std::make_shared<ConsoleLogger>(std::move(module), minLevel, colour, out);
}

std::shared_ptr<Logger> NoopLogger() {
    // One instance serves everybody, as it holds no state.
    static auto logger = std::make_shared<Noop>();
    return logger;
}

}  // namespace wa
