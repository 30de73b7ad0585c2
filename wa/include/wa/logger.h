// The client library's own logging: a logger per module ("Client", "Database", ...), a minimum
// level, optionally coloured, written to standard output. The library never logs secrets (keys,
// signatures, media keys) at any level.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wa {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// The level of a name of the level table ("DEBUG", "INFO", "WARN", "ERROR"); the name is
// upper-cased before the lookup. None for a name the table does not hold.
std::optional<LogLevel> LogLevelFromName(std::string_view name);

// Thread-safe: every method may be called from any thread; one entry is written whole.
class Logger {
  public:
    virtual ~Logger() = default;
    virtual void Log(LogLevel level, std::string_view text) = 0;
    // A logger for a part of this module, e.g. "Client/Socket"; same level and output.
    virtual std::shared_ptr<Logger> Sub(std::string_view module) = 0;

    void Debugf(std::string_view text) { Log(LogLevel::Debug, text); }
    void Infof(std::string_view text) { Log(LogLevel::Info, text); }
    void Warnf(std::string_view text) { Log(LogLevel::Warn, text); }
    void Errorf(std::string_view text) { Log(LogLevel::Error, text); }
};

// Lines of the form "15:04:05.000 [Client INFO] text", coloured by level when colour is on.
// out defaults to standard output.
std::shared_ptr<Logger> NewConsoleLogger(std::string module, LogLevel minLevel, bool colour,
                                         std::FILE* out = nullptr);

// A logger that drops everything.
std::shared_ptr<Logger> NoopLogger();

}  // namespace wa
