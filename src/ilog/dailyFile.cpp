#include "ilog/dailyFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/privateFiles.h"
#include "ilog/ilog.h"

namespace ilog {

namespace {

std::string describe(std::string_view operation, const std::string& path, int error) {
    std::string out(operation);
    out += ' ';
    out += path;
    out += ": ";
    out += std::generic_category().message(error);
    return out;
}

// Creates the folder and its missing parents, which are the user's alone like the data folder
// they belong to.
bool makeFolders(const std::string& folder, std::string& error) {
    std::string failed;
    if (const int err = base::MakeFolders(folder, base::PrivateFolderMode, &failed); err != 0) {
        error = describe("mkdir", failed, err);
        return false;
    }
    return true;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // A write may take only part of the data; the loop sends the rest and repeats a call that
        // a signal interrupted.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string dateText(int date) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08d", date);
    return buf;
}

}  // namespace

DailyFile::DailyFile(std::string folder, std::string base, std::chrono::seconds maxAge)
    : folder_(std::move(folder)), base_(std::move(base)), maxAge_(maxAge) {}

DailyFile::~DailyFile() {
    close();
}

bool DailyFile::IsLogName(std::string_view name, std::string_view base) {
    constexpr std::string_view suffix = ".log";
    // Guarantees at least one character between the dots and keeps the indexes below in range.
    // With base "app" the limit is 8, so "app..log" is refused while "app.1.log" goes on.
    if (name.size() <= base.size() + 1 + suffix.size())
        return false;
    if (name.substr(0, base.size()) != base || name[base.size()] != '.')
        return false;
    if (name.substr(name.size() - suffix.size()) != suffix)
        return false;
    const auto digits = name.substr(base.size() + 1, name.size() - base.size() - 1 - suffix.size());
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

int DailyFile::dateOf(TimePoint now) {
    const auto second = std::chrono::floor<std::chrono::seconds>(now);
    if (dateSecond_ != second || date_ == 0) {
        date_ = LocalDateNumber(second);
        dateSecond_ = second;
    }
    return date_;
}

std::string DailyFile::Write(std::string_view line, TimePoint now) {
    const int date = dateOf(now);
    std::string report;
    if (fd_ < 0 || date != openDate_) {
        if (fd_ < 0 && date == failedDate_ && now < retryAt_)
            return {};
        close();
        if (!open(date, now, report)) {
            failedDate_ = date;
            retryAt_ = now + retryAfter;
            return report;
        }
        failedDate_ = 0;
    }
    if (!writeAll(fd_, line)) {
        if (!report.empty())
            report += "; ";
        report += describe("write", folder_ + "/" + base_ + "." + dateText(date) + ".log", errno);
        close();
        failedDate_ = date;
        retryAt_ = now + retryAfter;
    }
    return report;
}

bool DailyFile::open(int date, TimePoint now, std::string& error) {
    if (!makeFolders(folder_, error))
        return false;
    const std::string name = base_ + "." + dateText(date) + ".log";
    const std::string path = folder_ + "/" + name;
    // Entries name accounts, chats and errors: the file is for the user alone.
    const int fd =
        base::OpenCreating(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, base::PrivateFileMode);
    if (fd < 0) {
        error = describe("open", path, errno);
        return false;
    }
    fd_ = fd;
    openDate_ = date;

    // The link is made under a temporary name and renamed over the old one, so that a reader
    // following "whatsinfo" always finds a file. Its target is relative: the folder may be moved.
    const std::string link = folder_ + "/" + base_;
    const std::string temp = link + ".link.tmp";
    ::unlink(temp.c_str());
    if (::symlink(name.c_str(), temp.c_str()) != 0) {
        error = describe("symlink", temp, errno);
    } else if (::rename(temp.c_str(), link.c_str()) != 0) {
        error = describe("rename", temp, errno);
        ::unlink(temp.c_str());
    }

    removeOld(now, name);
    return true;
}

void DailyFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    openDate_ = 0;
}

void DailyFile::removeOld(TimePoint now, const std::string& keep) const {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // The name test also spares the link, whose name is the bare base.
        if (name == keep || !IsLogName(name, base_))
            continue;
        const std::string path = folder_ + "/" + std::string(name);
        // lstat does not follow links, so a symbolic link with a matching name is skipped as not
        // being a regular file.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        if (now - modified > maxAge_)
            ::unlink(path.c_str());
    }
    ::closedir(dir);
}

}  // namespace ilog
