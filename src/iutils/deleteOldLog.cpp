#include "iutils/deleteOldLog.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "ilog/ilog.h"

namespace iutils {

namespace {

// Files are kept for seven days counted back from now, by the date in their name.
constexpr std::chrono::seconds keepFor{604800};

// The date part of "whatsinfo.<date>.log"; nothing when it is not a number that fits.
std::optional<long long> fileDate(std::string_view name) {
    const size_t first = name.find('.');
    const size_t second = name.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return std::nullopt;
    const std::string_view part = name.substr(first + 1, second - first - 1);
    long long date = 0;
    const auto res = std::from_chars(part.data(), part.data() + part.size(), date);
    if (res.ec != std::errc() || res.ptr != part.data() + part.size())
        return std::nullopt;
    return date;
}

}  // namespace

void DeleteOldLog(const std::string& homeDir, std::chrono::system_clock::time_point now) {
    namespace fs = std::filesystem;
    try {
        const fs::path folder = ilog::LogFolder(homeDir);
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            ilog::Log("读取文件夹出错%s",
                      ilog::Value::ErrorText("open " + folder.string() + ": " + ec.message()));
            return;
        }
        const long long cutoff = ilog::LocalDateNumber(now - keepFor);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!ilog::IsLogFileName(name))
                continue;
            const auto date = fileDate(name);
            if (!date || cutoff < *date)
                continue;
            std::error_code statEc;
            if (fs::is_directory(it->symlink_status(statEc)))
                continue;
            std::error_code removeEc;
            if (fs::remove(it->path(), removeEc))
                ilog::Log("删除了日志文件%s", name);
        }
        if (ec) {
            ilog::Log("读取文件夹出错%s",
                      ilog::Value::ErrorText("read " + folder.string() + ": " + ec.message()));
        }
    } catch (const std::exception& e) {
        // Only running out of memory or an unreadable entry name gets here; the pass just ends.
        ilog::Error("读取文件夹出错%s", e);
    }
}

}  // namespace iutils
