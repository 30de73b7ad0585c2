// Folders and files that are the user's alone, made with exactly their mode. The process's umask
// is not relied on either way: a loose one (0) would leave them readable by other local users, and
// an unusual one (0277) would make a folder the service cannot write into, or a log file it cannot
// open again after a restart. Any thread may call these.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base {

// The data folder and every folder below it.
inline constexpr mode_t PrivateFolderMode = 0700;
// Every file written there: read and write for the owner, never executable.
inline constexpr mode_t PrivateFileMode = 0600;

// Makes the folder and its missing parents, each new one with exactly mode; folders that exist
// are left as they are. Returns 0, or the errno of the first failure (ENOTDIR when a file stands
// where a folder belongs) with the path that failed in *failed.
inline int MakeFolders(const std::string& folder, mode_t mode, std::string* failed) {
    // Nearly always the folder is there already: one test instead of one per parent.
    if (struct stat st{}; ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    for (std::size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
        const std::string prefix = folder.substr(0, pos);
        if (!prefix.empty() && prefix.back() != '/') {
            int err = 0;
            if (::mkdir(prefix.c_str(), mode) == 0) {
                // mkdir applied the umask; the folder gets its mode as asked.
                if (::chmod(prefix.c_str(), mode) != 0)
                    err = errno;
            } else if (errno != EEXIST) {
                err = errno;
            } else if (struct stat st{}; ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                err = ENOTDIR;
            }
            if (err != 0) {
                *failed = prefix;
                return err;
            }
        }
        if (pos == std::string::npos)
            return 0;
    }
}

// open(2) that creates the file when it is missing, with exactly mode (O_EXCL in flags: only
// when it is missing). An existing file keeps its mode. Returns the descriptor, or -1 with errno.
inline int OpenCreating(const char* path, int flags, mode_t mode) {
    const int fd = ::open(path, flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        // open applied the umask, which can only have taken bits away; a file system that keeps
        // no modes refuses the change, and the file stays as open made it.
        ::fchmod(fd, mode);
        return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0)
        return -1;
    return ::open(path, flags & ~O_CREAT);
}

}  // namespace base
