// Paths and files under the resources folder of the data directory (<home>/brevant/resources),
// where received media, copies of sent files and profile pictures are kept:
//
//     message/<chat JID>/<account JID>/   media of messages (MessageFilePath)
//     send/<MD5 of the URL>/              remote files fetched for sending
//     headerImg/<contact or group JID>/   profile pictures
//
// A save folder is such a chain relative to the resources folder, ending with "/". Nothing here
// logs or keeps state; failures are returned as error texts in the operating system's words
// ("open /a/b: no such file or directory"). Every function is safe to call from any thread; two
// writers of the same path at once leave one of the two contents.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace iutils {

// The separator of the paths built here: "/".
std::string FileSeperator();

// data directory + "/resources/" + savePath + fileName; nothing is put between savePath and
// fileName. Throws RaisedError only when the home directory cannot be determined.
std::string GetFinalPath(std::string_view savePath, std::string_view fileName);

// True when a file or folder exists at the path; false without error when nothing is there; the
// error when the test itself fails (for example for lack of permission).
std::expected<bool, std::string> FileExists(std::string_view path);

// FileExists(GetFinalPath(savePath, fileName)). A savePath + fileName that would point outside the
// resources folder (a ".." segment, a NUL byte) gives an error instead of a test.
std::expected<bool, std::string> RelativePathExists(std::string_view savePath,
                                                    std::string_view fileName);

// Writes content to <resources>/<saveDir>/<fileName> (one "/" between the two whichever way
// saveDir ends), creating the folders with all missing parents first (mode 0700) and the file with
// mode 0600, both whatever the umask, or replacing an existing file. The content comes from
// outside (a contact's media, a fetched picture, a copy to send): it never gets an execute bit,
// and on macOS it carries the quarantine attribute that browsers give their downloads. Returns
// the file's absolute path. A saveDir or fileName that would leave the resources folder (a ".."
// segment, an absolute fileName, a NUL byte) is refused with an error and nothing is written. The
// content goes to a temporary file in the same folder (".kestrune-<pid>-<n>.tmp") and is renamed
// over the final name once whole, so the final name holds either the earlier file or the whole new
// content, never a part, even when the process is killed mid-write; a write error removes the
// temporary file. (One left by a killed process is never taken for a file of its own.)
std::expected<std::string, std::string> WriteFile(std::string_view saveDir,
                                                  std::string_view fileName,
                                                  std::string_view content);
std::expected<std::string, std::string> WriteFile(std::string_view saveDir,
                                                  std::string_view fileName,
                                                  std::span<const uint8_t> content);

// Reads the file at fromPath whole and writes it with WriteFile(savePath, newFileName, ...).
// Returns the new file's absolute path.
std::expected<std::string, std::string> CopyFile(std::string_view fromPath,
                                                 std::string_view savePath,
                                                 std::string_view newFileName);

// The same for a file named from outside the service, under the rules of ReadRegularFile: only a
// regular file of at most maxBytes is copied, and nothing is written otherwise.
std::expected<std::string, std::string> CopyFile(std::string_view fromPath,
                                                 std::string_view savePath,
                                                 std::string_view newFileName,
                                                 std::size_t maxBytes);

// The whole content of the file.
std::expected<std::string, std::string> ReadFile(std::string_view filePath);

// Removes the file (a link itself, not what it names). A file that is not there is success.
std::expected<void, std::string> RemoveFile(std::string_view filePath);

// The whole content of a file that a text from outside names, so that what it names can neither
// block the caller nor exhaust the memory: only a regular file is read (a folder gives "read
// <path>: is a directory", a FIFO, a device or a socket "read <path>: not a regular file"; each is
// tested before it is opened and again once it is open, without waiting for a FIFO's writer), and
// one larger than maxBytes, or growing past it while it is read, gives "read <path>: the file is
// larger than <maxBytes>". A path that names nothing gives "stat <path>: no such file or
// directory".
std::expected<std::string, std::string> ReadRegularFile(std::string_view filePath,
                                                        std::size_t maxBytes);

// The part after the last "/" (the whole text when it has none), a query included.
std::string RemoteFileName(std::string_view filepath);

// The MD5 of the text itself (not of a file), as 32 lower-case hexadecimal digits. The same URL
// always gives the same folder name.
std::string Md5FilePath(std::string_view filepath);

// The MD5 of the file's whole content, as 32 lower-case hexadecimal digits.
std::expected<std::string, std::string> Md5FileContent(std::string_view filepath);

// The save folder of a chat's media: "message/" + chatJid + "/" + myjid + "/".
std::string MessageFilePath(std::string_view chatJid, std::string_view myjid);

// The last "/"-separated segment of a URL without its query: "pic.jpg" for ".../pic.jpg?x=1",
// empty for a URL that ends with "/".
std::string ParseMediaName(std::string_view imgUrl);

// The text after the last "." of ParseMediaName(mediaUrl); the whole name when it has no ".".
std::string ParseMediaType(std::string_view mediaUrl);

// Whether a text taken from outside (a JID, a message ID, a file name from a message or a URL) may
// stand as one segment of a path under the resources folder: not empty, not "." or "..", and
// without "/", "\\" or a NUL byte. A text that fails this must not name a folder or a file, or
// it could put a file into another chat's folder or outside the resources folder.
bool IsSafePathSegment(std::string_view text);

// The log text of such a refusal; its value is the refused text.
inline constexpr const char* kUnsafePathLog = "拒绝不安全的文件路径%s";

// Creates the folder with all missing parents, each new one with exactly mode (the umask neither
// loosens nor tightens it). An existing folder is success and keeps its mode; an existing file in
// the way is an error.
std::expected<void, std::string> CreateDir(std::string_view path, mode_t mode = 0700);

// What MakePrivate changed: the entry and its permission bits before and after.
struct Tightened {
    std::string path;
    mode_t from = 0;
    mode_t to = 0;
};

// Takes from an entry of the data folder what no entry there may have: the group's and others'
// permissions, the set-id and sticky bits, and from a file also the owner's execute bit, so that a
// folder keeps at most 0700 and a file at most 0600 of what it had. A missing entry and a symbolic
// link (which may point out of the folder) are left alone. Returns what changed, or none when
// nothing had to; the error when the entry cannot be read or changed.
std::expected<std::optional<Tightened>, std::string> MakePrivate(std::string_view path);

// Marks the file (not what a link names) as come from outside, as WriteFile marks what it writes:
// on macOS with the quarantine attribute, elsewhere not at all. A file that cannot be marked stays
// as it is.
void MarkFromOutside(std::string_view path);

}  // namespace iutils
