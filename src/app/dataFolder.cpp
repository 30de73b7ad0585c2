#include "dataFolder.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/privateFiles.h"
#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "iutils/fileUtils.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// The database file's companions, which SQLite names by a suffix.
constexpr const char* kDatabaseSuffixes[] = {"", "-wal", "-shm", "-journal"};

// The data folder itself: where the home's "brevant" is a link (the data moved to another disk),
// the folder it names.
std::string dataFolderItself(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_symlink(folder, ec))
        return folder;
    const fs::path target = fs::canonical(folder, ec);
    return ec ? folder : target.string();
}

// Every entry that start-up keeps private, outermost first.
std::vector<std::string> privateEntries(const std::string& homeDir) {
    const std::string data = homeDir + "/brevant";
    const std::string log = ilog::LogFolder(homeDir);
    std::vector<std::string> entries = {dataFolderItself(data), log, data + "/resources"};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log, ec))
        entries.push_back(entry.path().string());
    const std::string connection = isqlLite::ConnectionString(homeDir);
    const std::string database = connection.substr(0, connection.find('?'));
    for (const char* suffix : kDatabaseSuffixes)
        entries.push_back(database + suffix);
    return entries;
}

std::string changeText(const iutils::Tightened& change) {
    char modes[32];
    std::snprintf(modes, sizeof modes, " %04o->%04o", static_cast<unsigned>(change.from),
                  static_cast<unsigned>(change.to));
    return change.path + modes;
}

}  // namespace

void PrepareDataFolder(const std::string& homeDir) {
    if (auto made = iutils::CreateDir(homeDir + "/brevant", base::PrivateFolderMode); !made)
        ilog::Error("创建数据文件夹失败%s", made.error());
    std::string changes;
    for (const auto& entry : privateEntries(homeDir)) {
        auto changed = iutils::MakePrivate(entry);
        if (!changed) {
            ilog::Error("收紧数据文件夹的权限失败%s", changed.error());
        } else if (*changed) {
            changes += changes.empty() ? "" : ", ";
            changes += changeText(**changed);
        }
    }
    if (!changes.empty())
        ilog::Log("收紧了数据文件夹的权限:%s", changes);
}

void TightenOldMedia(const std::string& homeDir) {
    int changed = 0;
    int failed = 0;
    std::string firstFailure;
    const std::string resources = homeDir + "/brevant/resources";
    std::error_code ec;
    // A link in its place may name a folder of the user's: nothing below it is the service's.
    if (fs::is_symlink(resources, ec))
        return;
    fs::recursive_directory_iterator it(resources, fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        auto made = iutils::MakePrivate(path);
        if (!made) {
            if (failed++ == 0)
                firstFailure = made.error();
            continue;
        }
        if (!*made)
            continue;
        ++changed;
        if (std::error_code typeError; it->is_regular_file(typeError))
            iutils::MarkFromOutside(path);
    }
    if (changed > 0)
        ilog::Log("收紧了%d个旧的媒体文件和文件夹的权限", changed);
    if (failed > 0)
        ilog::Error("收紧旧的媒体文件的权限失败%d个,%s", failed, firstFailure);
}

}  // namespace app
