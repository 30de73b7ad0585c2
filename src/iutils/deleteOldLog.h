// The start-up removal of old log files.
#pragma once

#include <chrono>
#include <string>

namespace iutils {

// One pass over <homeDir>/brevant/log: every file named "whatsinfo.<date>.log" whose date (the
// eight digits YYYYMMDD) is on or before the local date of now minus 7 days is removed and the
// removal logged ("删除了日志文件<name>"), so on day D the files of days D-6 to D stay. Other
// names, the link "whatsinfo" and folders are left alone; a failed removal is skipped silently.
// A folder that cannot be read is logged ("读取文件夹出错<error>") and ends the pass.
// Start-up runs it on a thread of its own with the system clock's now; it never throws.
void DeleteOldLog(const std::string& homeDir, std::chrono::system_clock::time_point now);

}  // namespace iutils
