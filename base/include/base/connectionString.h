// The connection string of the SQLite file that the client library's session store and the
// service's pool both open: "<path>?name=value&name=value", read by one set of rules so that the
// two open the same file in the same way.
//
// The path is everything before the first "?" and must not be empty; a path that begins with
// "file:" gets "./" in front, so that SQLite never takes it for a URI. Options are "&"-separated
// name=value pairs (empty items are skipped; a later value of a name replaces an earlier one):
//   _foreign_keys  on, true, yes, 1 / off, false, no, 0 (any letter case)
//   _journal_mode  DELETE, TRUNCATE, PERSIST, MEMORY, WAL or OFF (any letter case; given in
//                  upper case)
//   _busy_timeout  milliseconds, 0 to 2147483647
// Any other name, and any other value, is an error that names the option.
//
// Standard library only; may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct ConnectionOptions {
    std::string Path;
    std::optional<bool> ForeignKeys;
    std::optional<std::string> JournalMode;  // upper case
    std::optional<int> BusyTimeoutMs;
};

std::expected<ConnectionOptions, std::string> ParseConnectionString(std::string_view text);

}  // namespace base
