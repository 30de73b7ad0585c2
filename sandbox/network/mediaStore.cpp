/*
 * Maps direct paths to files below one folder and checks each path against a fixed shape before it
 * touches the disk. Put makes up a random name and goes through PutAt, while Get and Remove repeat
 * the same check, so fileOf only sees paths that passed it. The folder is settled once, in the
 * constructor, and an empty one means that none could be made: writes then report an error, reads
 * find nothing, and Remove and Clear do nothing.
 */
#include "sandbox/network/mediaStore.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sandbox/network/support.h"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kStoredKinds = {"image", "video", "audio", "document"};
constexpr std::string_view kPrefix = "/media/";
constexpr std::string_view kSuffix = ".enc";

constexpr std::string_view kOwnPrefix = "wa-network-media-";

// The process that made a temporary folder "wa-network-media-<pid>-XXXXXX" is gone.
bool leftBehind(const std::string& name) {
    if (!name.starts_with(kOwnPrefix))
        return false;
    const std::string rest = name.substr(kOwnPrefix.size());
    // The rest must be digits up to its first dash: "4711-ab12Cd" has the dash and the first
    // non-digit both at 4 and gives 4711, while "-ab" (dash at 0) and "47x1-ab" (non-digit at 2,
    // dash at 4) are not taken for such a folder.
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash)
        return false;
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
    // Signal 0 delivers nothing and only asks whether the process exists. A process of another
    // user fails with EPERM but is alive, so only ESRCH counts as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A process killed before it could remove its folder (the service ends by a signal) leaves it
// behind; the next network to make one removes those of processes that are gone.
void removeLeftBehind(const fs::path& temp) {
    std::error_code ec;
    // With an error code the iterator starts at its end when the folder cannot be opened, so the
    // cleanup is skipped and the store is still made.
    for (const auto& entry : fs::directory_iterator(temp, ec)) {
        if (entry.is_directory(ec) && leftBehind(entry.path().filename().string()))
            fs::remove_all(entry.path(), ec);
    }
}

std::string ownFolder() {
    const fs::path temp = fs::temp_directory_path();
    removeLeftBehind(temp);
    // mkdtemp replaces the X's in place, which takes a writable string; afterwards pattern is the
    // path of the new folder.
    std::string pattern =
        (temp / (std::string(kOwnPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        logLine("cannot make a temporary folder for media");
        return "";
    }
    return pattern;
}

}  // namespace

MediaStore::MediaStore(std::string folder) : folder_(std::move(folder)) {
    if (folder_.empty()) {
        folder_ = ownFolder();
        // Set only for a folder made here, so the destructor never deletes one that the caller
        // named.
        own_ = !folder_.empty();
    }
}

MediaStore::~MediaStore() {
    if (!own_)
        return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

bool MediaStore::IsKind(std::string_view kind) {
    return std::find(kStoredKinds.begin(), kStoredKinds.end(), kind) != kStoredKinds.end();
}

bool MediaStore::IsDirectPath(std::string_view path) {
    if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix))
        return false;
    // The prefix and suffix cannot overlap, as the suffix holds no slash, so both cuts fit.
    // "/media/image/0a1f.enc" leaves "image/0a1f", with the slash at 5.
    path.remove_prefix(kPrefix.size());
    path.remove_suffix(kSuffix.size());
    auto slash = path.find('/');
    if (slash == std::string_view::npos || !IsKind(path.substr(0, slash)))
        return false;
    // Hex digits alone rule out dots and further slashes, so the file lies directly in its kind's
    // folder.
    std::string_view name = path.substr(slash + 1);
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Needs a path that passed IsDirectPath: "/media/image/0a1f.enc" becomes folder_ +
// "/image/0a1f.enc".
std::string MediaStore::fileOf(const std::string& directPath) const {
    return folder_ + "/" + directPath.substr(kPrefix.size());
}

std::expected<std::string, std::string> MediaStore::Put(std::string_view kind,
                                                        const std::string& bytes) {
    // The kind is not checked here; an unknown one makes a path that PutAt refuses.
    std::string direct =
        std::string(kPrefix) + std::string(kind) + "/" + randomHex(16) + std::string(kSuffix);
    if (auto r = PutAt(direct, bytes); !r)
        return std::unexpected(r.error());
    return direct;
}

std::expected<void, std::string> MediaStore::PutAt(const std::string& directPath,
                                                   const std::string& bytes) {
    if (folder_.empty())
        return std::unexpected(std::string("no media folder"));
    if (!IsDirectPath(directPath))
        return std::unexpected("not a media path: " + directPath);
    const std::string file = fileOf(directPath);
    std::error_code ec;
    // A folder that already exists is no error, so this also brings a kind's folder back after
    // Clear.
    fs::create_directories(fs::path(file).parent_path(), ec);
    if (ec)
        return std::unexpected("cannot make the folder of " + file + ": " + ec.message());
    return writeAtomically(file, bytes);
}

std::optional<std::string> MediaStore::Get(const std::string& directPath) const {
    if (folder_.empty() || !IsDirectPath(directPath))
        return std::nullopt;
    std::ifstream in(fileOf(directPath), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream bytes;
    // An empty file sets the fail bit of bytes, not of in, so it gives an empty string rather than
    // none.
    bytes << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(bytes).str();
}

void MediaStore::Remove(const std::string& directPath) {
    if (folder_.empty() || !IsDirectPath(directPath))
        return;
    std::error_code ec;
    // A file that does not exist leaves ec clear, so only real failures are logged.
    fs::remove(fileOf(directPath), ec);
    if (ec)
        logLine("cannot remove media: " + ec.message());
}

// The kinds' folders go, not the media folder itself, which a state folder may have made.
void MediaStore::Clear() {
    if (folder_.empty())
        return;
    for (std::string_view kind : kStoredKinds) {
        std::error_code ec;
        fs::remove_all(fs::path(folder_) / kind, ec);
        if (ec)
            logLine("cannot remove media: " + ec.message());
    }
}

}  // namespace sandbox
