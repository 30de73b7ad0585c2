#include "base/connectionString.h"

#include <array>
#include <charconv>
#include <climits>

#include "base/text.h"

namespace base {

namespace {

using Error = std::unexpected<std::string>;

std::expected<bool, std::string> readSwitch(std::string_view name, std::string_view value) {
    for (std::string_view on : {"on", "true", "yes", "1"}) {
        if (EqualFold(value, on))
            return true;
    }
    for (std::string_view off : {"off", "false", "no", "0"}) {
        if (EqualFold(value, off))
            return false;
    }
    return Error("connection option " + std::string(name) + ": expected on or off");
}

std::expected<std::string, std::string> readJournalMode(std::string_view name,
                                                        std::string_view value) {
    static constexpr std::array<std::string_view, 6> modes = {"DELETE", "TRUNCATE", "PERSIST",
                                                              "MEMORY", "WAL",      "OFF"};
    for (std::string_view mode : modes) {
        if (EqualFold(value, mode))
            return std::string(mode);
    }
    return Error("connection option " + std::string(name) + ": unknown journal mode " +
                 std::string(value));
}

std::expected<int, std::string> readMilliseconds(std::string_view name, std::string_view value) {
    int ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (value.empty() || value.front() == '-' || ec != std::errc() ||
        end != value.data() + value.size())
        return Error("connection option " + std::string(name) +
                     ": expected milliseconds from 0 to " + std::to_string(INT_MAX));
    return ms;
}

std::expected<void, std::string> readOption(std::string_view name, std::string_view value,
                                            ConnectionOptions& options) {
    if (name == "_foreign_keys") {
        auto on = readSwitch(name, value);
        if (!on)
            return Error(on.error());
        options.ForeignKeys = *on;
    } else if (name == "_journal_mode") {
        auto mode = readJournalMode(name, value);
        if (!mode)
            return Error(mode.error());
        options.JournalMode = std::move(*mode);
    } else if (name == "_busy_timeout") {
        auto ms = readMilliseconds(name, value);
        if (!ms)
            return Error(ms.error());
        options.BusyTimeoutMs = *ms;
    } else {
        return Error("unknown connection option " + std::string(name));
    }
    return {};
}

}  // namespace

std::expected<ConnectionOptions, std::string> ParseConnectionString(std::string_view text) {
    ConnectionOptions options;
    const auto question = text.find('?');
    options.Path = std::string(text.substr(0, question));
    if (options.Path.empty())
        return Error("the connection string names no database file");
    if (options.Path.starts_with("file:"))
        options.Path = "./" + options.Path;
    std::string_view rest =
        question == std::string_view::npos ? std::string_view() : text.substr(question + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        if (auto read = readOption(item.substr(0, eq), value, options); !read)
            return Error(read.error());
    }
    return options;
}

}  // namespace base
