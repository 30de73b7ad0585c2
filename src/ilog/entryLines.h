// The two lines of one log entry, made before the logger takes its lock: the text line for
// standard error and the JSON line for the daily file. The time is not known yet (it is read under
// the lock, so that the file order is the order of the timestamps): both lines hold a hole of
// timeTextSize bytes where it goes, which FillTime fills.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ilog/ilog.h"

namespace ilog {

// The length of "YYYY-MM-DD HH:MM:SS" and of its fallback "0000-00-00 00:00:00".
constexpr size_t timeTextSize = 19;

struct EntryLines {
    // time="<hole>" level=info msg=... key=value ...\n: keys and values as they are when that is
    // unambiguous, otherwise quoted with line breaks and control bytes escaped.
    std::string text;
    size_t textTime = 0;  // where the hole of the text line starts
    // {"@level":...,"@message":...,"@timestamp":"<hole>",...}\n with the members in byte order of
    // their keys, invalid UTF-8 replaced by U+FFFD, and "<", ">", "&", U+2028 and U+2029 written
    // as \u escapes.
    std::string json;
    size_t jsonTime = 0;  // where the hole of the JSON line starts
};

// The entry's lines; fields must already be in the order they are to be listed in (the logger
// sorts them by key). A field whose key is one of the JSON line's own members ("@level",
// "@message", "@timestamp") is listed there as "fields.<key>"; of several fields with the same
// key the JSON line keeps the last. Throws nothing but std::bad_alloc.
EntryLines FormatEntry(Level level, std::string_view message, const std::vector<Field>& fields);

// Puts the time into both holes. A time of timeTextSize bytes (every one LocalTimeText makes
// for the years 1000 to 9999) is written in place; another length moves the rest of the line.
void FillTime(EntryLines& lines, std::string_view time);

}  // namespace ilog
