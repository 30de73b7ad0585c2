#include "iutils/fileUtils.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include "base/privateFiles.h"
#include "iutils/commonUtil.h"
#include "iutils/raise.h"
#include "iutils/text.h"

namespace iutils {

namespace {

// "op path: reason" with the reason in lower case, the form callers show and log.
std::string osError(std::string_view op, std::string_view path, int err) {
    std::string reason = std::generic_category().message(err);
    if (!reason.empty()) {
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return std::string(op) + " " + std::string(path) + ": " + reason;
}

// A path for the C library; a NUL byte inside would silently cut it short, so it is refused.
std::expected<std::string, std::string> cPath(std::string_view op, std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string(op) + " " +
                               std::string(path.substr(0, path.find('\0'))) +
                               ": path contains a NUL byte");
    }
    return std::string(path);
}

// Whether a path relative to the resources folder stays inside it: no NUL byte and no ".."
// segment. Names here come from chat JIDs, URLs and message IDs, which outsiders choose.
bool staysInside(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        if (relative.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::string leavesFolder(std::string_view name) {
    std::string shown(name.substr(0, name.find('\0')));
    return "refusing \"" + shown + "\": it does not stay inside the resources folder";
}

std::string tooLarge(std::string_view path, std::size_t maxBytes) {
    return "read " + std::string(path) + ": the file is larger than " + SizeText(maxBytes);
}

// Why a file with this status may not be read: anything but a regular file, or one over maxBytes;
// none when it may.
std::optional<std::string> refusedFile(std::string_view path, const struct stat& st,
                                       std::size_t maxBytes) {
    if (S_ISDIR(st.st_mode))
        return osError("read", path, EISDIR);
    if (!S_ISREG(st.st_mode))
        return "read " + std::string(path) + ": not a regular file";
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
        return tooLarge(path, maxBytes);
    return std::nullopt;
}

// Reads the open file to its end and closes it. A file that grows past maxBytes while it is read
// is refused all the same.
std::expected<std::string, std::string> readOpened(int fd, std::string_view path,
                                                   std::size_t maxBytes) {
    std::string content;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        content.reserve(std::min(static_cast<std::size_t>(st.st_size), maxBytes));
    }
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(osError("read", path, err));
        }
        if (n == 0)
            break;
        if (static_cast<std::size_t>(n) > maxBytes - content.size()) {
            ::close(fd);
            return std::unexpected(tooLarge(path, maxBytes));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string resourcesFolder() {
    return GetCurrentPath() + "/resources/";
}

std::string hexDigest(const unsigned char* bytes, unsigned length) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0f];
    }
    return out;
}

std::expected<std::string, std::string> md5(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        return std::unexpected(std::string("md5: the crypto library cannot compute MD5"));
    }
    return hexDigest(digest, length);
}

// Writes all of content to the open file.
std::expected<void, std::string> writeAll(int fd, std::string_view path, std::string_view content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(osError("write", path, errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// A name beside path that no other writer of this process or another one uses at the same time.
// It is short and fixed in form, so that it fits wherever the final name fits.
std::string temporaryBeside(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    const auto slash = path.rfind('/');
    return path.substr(0, slash + 1) + ".kestrune-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
}

// The quarantine attribute of macOS, as browsers give it to their downloads: opening a file that
// carries it (a web page, a script, an application) asks the user first, and Gatekeeper checks
// it. Its value is "flags;time in hexadecimal seconds;agent;event", here with the flags of a
// downloaded file and no event in the system's download history. Linux knows no such mark; there
// the missing execute bits are all the protection.
#ifdef __APPLE__
constexpr const char* kQuarantine = "com.apple.quarantine";

std::string quarantineValue() {
    char value[64];
    const int length = std::snprintf(value, sizeof value, "0081;%llx;kestrune;",
                                     static_cast<unsigned long long>(std::time(nullptr)));
    return length > 0 ? std::string(value, static_cast<std::size_t>(length)) : std::string();
}
#endif

// Marks the open file as come from outside. A file system without extended attributes keeps the
// file unmarked.
void markFromOutside([[maybe_unused]] int fd) {
#ifdef __APPLE__
    const std::string value = quarantineValue();
    ::fsetxattr(fd, kQuarantine, value.data(), value.size(), 0, 0);
#endif
}

// The content under a temporary name first, renamed over path once it is whole: a process killed
// mid-write, or a write that fails (a full disk), never leaves part of a file under the final
// name, where the downloads would take it for the whole file and never fetch it again. A failed
// write removes its temporary file. The file is made with mode 0600 whatever the umask, so that
// content from a contact (a web page, a script) can never be run by a click and no other local
// user reads it; the user, and the front end running as the user, read it.
std::expected<void, std::string> writeInPlace(const std::string& path, std::string_view content) {
    const std::string temp = temporaryBeside(path);
    const int fd =
        base::OpenCreating(temp.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC, base::PrivateFileMode);
    if (fd < 0)
        return std::unexpected(osError("open", path, errno));
    markFromOutside(fd);
    auto written = writeAll(fd, path, content);
    if (::close(fd) != 0 && written)
        written = std::unexpected(osError("close", path, errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = std::unexpected(osError("rename", path, errno));
    if (!written)
        ::unlink(temp.c_str());
    return written;
}

}  // namespace

std::string FileSeperator() {
    return "/";
}

std::string GetFinalPath(std::string_view savePath, std::string_view fileName) {
    std::string path = resourcesFolder();
    path += savePath;
    path += fileName;
    return path;
}

std::expected<bool, std::string> FileExists(std::string_view path) {
    auto c = cPath("stat", path);
    if (!c)
        return std::unexpected(c.error());
    struct stat st {};
    if (::stat(c->c_str(), &st) == 0)
        return true;
    // A missing entry, or a file where a folder of the path should be: nothing exists there.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return std::unexpected(osError("stat", path, errno));
}

std::expected<void, std::string> RemoveFile(std::string_view filePath) {
    auto c = cPath("unlink", filePath);
    if (!c)
        return std::unexpected(c.error());
    if (::unlink(c->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(osError("unlink", filePath, errno));
    return {};
}

std::expected<bool, std::string> RelativePathExists(std::string_view savePath,
                                                    std::string_view fileName) {
    std::string relative(savePath);
    relative += fileName;
    if (!staysInside(relative))
        return std::unexpected(leavesFolder(relative));
    return FileExists(GetFinalPath(savePath, fileName));
}

std::expected<void, std::string> CreateDir(std::string_view path, mode_t mode) {
    auto c = cPath("mkdir", path);
    if (!c)
        return std::unexpected(c.error());
    if (c->empty())
        return std::unexpected(osError("mkdir", path, ENOENT));
    std::string failed;
    if (const int err = base::MakeFolders(*c, mode, &failed); err != 0)
        return std::unexpected(osError("mkdir", failed, err));
    return {};
}

std::expected<std::string, std::string> WriteFile(std::string_view saveDir,
                                                  std::string_view fileName,
                                                  std::string_view content) {
    if (!staysInside(saveDir))
        return std::unexpected(leavesFolder(saveDir));
    if (!staysInside(fileName) || fileName.starts_with('/')) {
        return std::unexpected(leavesFolder(fileName));
    }
    std::string folder = resourcesFolder();
    folder += saveDir;
    if (auto made = CreateDir(folder, base::PrivateFolderMode); !made)
        return std::unexpected(made.error());
    std::string path = folder;
    if (!path.ends_with('/'))
        path += '/';
    path += fileName;

    if (auto placed = writeInPlace(path, content); !placed)
        return std::unexpected(placed.error());
    return path;
}

std::expected<std::string, std::string> WriteFile(std::string_view saveDir,
                                                  std::string_view fileName,
                                                  std::span<const uint8_t> content) {
    return WriteFile(
        saveDir, fileName,
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::expected<std::string, std::string> ReadFile(std::string_view filePath) {
    auto c = cPath("open", filePath);
    if (!c)
        return std::unexpected(c.error());
    const int fd = ::open(c->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(osError("open", filePath, errno));
    return readOpened(fd, filePath, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, std::string> ReadRegularFile(std::string_view filePath,
                                                        std::size_t maxBytes) {
    auto c = cPath("stat", filePath);
    if (!c)
        return std::unexpected(c.error());
    // Tested before the open: opening a FIFO waits for a writer, and opening a device may do
    // something by itself.
    struct stat st {};
    if (::stat(c->c_str(), &st) != 0)
        return std::unexpected(osError("stat", filePath, errno));
    if (auto refused = refusedFile(filePath, st, maxBytes))
        return std::unexpected(*refused);
    // Non-blocking, so that a FIFO put in the file's place since the test cannot hold the open.
    const int fd = ::open(c->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(osError("open", filePath, errno));
    // What was opened is tested again: the path may name something else by now.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(osError("stat", filePath, err));
    }
    if (auto refused = refusedFile(filePath, st, maxBytes)) {
        ::close(fd);
        return std::unexpected(*refused);
    }
    return readOpened(fd, filePath, maxBytes);
}

std::expected<std::string, std::string> CopyFile(std::string_view fromPath,
                                                 std::string_view savePath,
                                                 std::string_view newFileName) {
    auto content = ReadFile(fromPath);
    if (!content)
        return std::unexpected(content.error());
    return WriteFile(savePath, newFileName, std::string_view(*content));
}

std::expected<std::string, std::string> CopyFile(std::string_view fromPath,
                                                 std::string_view savePath,
                                                 std::string_view newFileName,
                                                 std::size_t maxBytes) {
    auto content = ReadRegularFile(fromPath, maxBytes);
    if (!content)
        return std::unexpected(content.error());
    return WriteFile(savePath, newFileName, std::string_view(*content));
}

std::string RemoteFileName(std::string_view filepath) {
    const auto slash = filepath.rfind('/');
    if (slash == std::string_view::npos)
        return std::string(filepath);
    return std::string(filepath.substr(slash + 1));
}

std::string Md5FilePath(std::string_view filepath) {
    auto digest = md5(filepath);
    // Only a crypto library built without MD5 gets here; no folder name can be made then.
    if (!digest)
        Raise(digest.error());
    return *digest;
}

std::expected<std::string, std::string> Md5FileContent(std::string_view filepath) {
    auto content = ReadFile(filepath);
    if (!content)
        return std::unexpected(content.error());
    return md5(*content);
}

bool IsSafePathSegment(std::string_view text) {
    if (text.empty() || text == "." || text == "..")
        return false;
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<std::optional<Tightened>, std::string> MakePrivate(std::string_view path) {
    auto c = cPath("chmod", path);
    if (!c)
        return std::unexpected(c.error());
    struct stat st {};
    if (::lstat(c->c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(osError("lstat", path, errno));
    }
    if (S_ISLNK(st.st_mode))
        return std::nullopt;
    const mode_t from = st.st_mode & 07777;
    const mode_t to =
        from & (S_ISDIR(st.st_mode) ? base::PrivateFolderMode : base::PrivateFileMode);
    if (to == from)
        return std::nullopt;
    if (::chmod(c->c_str(), to) != 0)
        return std::unexpected(osError("chmod", path, errno));
    return Tightened{std::string(path), from, to};
}

void MarkFromOutside([[maybe_unused]] std::string_view path) {
#ifdef __APPLE__
    auto c = cPath("setxattr", path);
    if (!c)
        return;
    const std::string value = quarantineValue();
    ::setxattr(c->c_str(), kQuarantine, value.data(), value.size(), 0, XATTR_NOFOLLOW);
#endif
}

std::string MessageFilePath(std::string_view chatJid, std::string_view myjid) {
    std::string folder = "message/";
    folder += chatJid;
    folder += '/';
    folder += myjid;
    folder += '/';
    return folder;
}

std::string ParseMediaName(std::string_view imgUrl) {
    std::string_view last = imgUrl;
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos) {
        last = last.substr(slash + 1);
    }
    return std::string(last.substr(0, last.find('?')));
}

std::string ParseMediaType(std::string_view mediaUrl) {
    const std::string name = ParseMediaName(mediaUrl);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return name;
    return name.substr(dot + 1);
}

}  // namespace iutils
