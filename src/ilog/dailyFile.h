// The daily log file behind the logger's JSON output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ilog {

// One file per local calendar day, <folder>/<base>.YYYYMMDD.log, always appended to, with the
// symbolic link <folder>/<base> pointing to the current one. The next day's file is opened by the
// first entry written on that day; opening a file also deletes files of the same name pattern
// that were last modified more than maxAge ago. Missing folders are made with mode 0700 and new
// files with mode 0600, whatever the umask: the entries are the user's alone. Existing ones keep
// their modes (start-up tightens those of the data folder).
//
// A folder or file that cannot be made or written never throws: Write reports the failure once
// and then skips the file until the next day's file is due or retryAfter has passed.
//
// Not thread-safe: the logger calls it under its own lock.
class DailyFile {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    // A failed file is tried again after this long even if the day does not change, so that a
    // full disk or a missing folder does not silence the file for the rest of the day.
    static constexpr std::chrono::seconds retryAfter{60};

    DailyFile(std::string folder, std::string base, std::chrono::seconds maxAge);
    ~DailyFile();
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;

    // Appends one line (ending with its line feed) of an entry made at `now`, first opening the
    // file of now's local date if that is not the open one. Returns an empty text when the line
    // was written (or is skipped while an earlier failure waits for its retry), otherwise what
    // went wrong, for the caller to report.
    std::string Write(std::string_view line, TimePoint now);

    // True when name is "<base>.<digits>.log", the pattern of the daily files.
    static bool IsLogName(std::string_view name, std::string_view base);

  private:
    // Opens the file of the given local date; returns false and sets error when it cannot.
    // A link that cannot be made is reported in error but does not fail the open.
    bool open(int date, TimePoint now, std::string& error);
    void close();
    void removeOld(TimePoint now, const std::string& keep) const;
    // The local date of now, worked out once a second.
    int dateOf(TimePoint now);

    std::string folder_;
    std::string base_;
    std::chrono::seconds maxAge_;
    int fd_ = -1;
    int openDate_ = 0;
    int failedDate_ = 0;
    TimePoint retryAt_{};
    std::chrono::sys_seconds dateSecond_{};
    int date_ = 0;
};

}  // namespace ilog
