#include "iutils/fileUtils.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/xattr.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Every test runs with HOME pointing at a fresh temporary folder.
class FileUtils : public testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into a string because the setenv below may invalidate the pointer
        // that getenv returned.
        if (const char* home = std::getenv("HOME"))
            savedHome_ = home;
        tempHome_.emplace("kestrune-fileutils");
        home_ = tempHome_->str();
        setenv("HOME", home_.c_str(), 1);
        // Only the expected path is built here; the folder does not exist until a test's first
        // write creates it.
        resources_ = home_ + "/brevant/resources";
    }
    void TearDown() override {
        tempHome_.reset();
        if (savedHome_) {
            setenv("HOME", savedHome_->c_str(), 1);
        } else {
            // A HOME that was unset must become unset again, since an empty value is not the same
            // as none.
            unsetenv("HOME");
        }
    }
    std::optional<std::string> savedHome_;
    std::optional<support::TempDir> tempHome_;
    std::string home_;
    std::string resources_;
};

TEST_F(FileUtils, PathsUnderTheResourcesFolder) {
    EXPECT_EQ(iutils::FileSeperator(), "/");
    // GetFinalPath puts a slash after the resources folder but glues its two arguments, so the
    // first one has to bring its own trailing slash.
    EXPECT_EQ(iutils::GetFinalPath("message/A/B/", "X.jpg"), resources_ + "/message/A/B/X.jpg");
    // No separator is put between the two parts.
    EXPECT_EQ(iutils::GetFinalPath("send/abc", "f"), resources_ + "/send/abcf");
    // The result is relative and ends in a slash, so it can serve as the folder argument of
    // GetFinalPath or WriteFile.
    EXPECT_EQ(iutils::MessageFilePath("1@g.us", "2@s.whatsapp.net"),
              "message/1@g.us/2@s.whatsapp.net/");
}

TEST_F(FileUtils, WriteCreatesFoldersAndJoinsOnce) {
    ASSERT_FALSE(fs::exists(home_ + "/brevant"));
    struct Case {
        std::string saveDir, fileName, expected;
    };
    const Case cases[] = {
        {"message/c@g.us/m@s.whatsapp.net/", "id.jpg",
         resources_ + "/message/c@g.us/m@s.whatsapp.net/id.jpg"},
        {"headerImg/c@s.whatsapp.net", "p.jpg", resources_ + "/headerImg/c@s.whatsapp.net/p.jpg"},
        {"", "top.bin", resources_ + "/top.bin"},
        {"a/./b//", "..x", resources_ + "/a/./b//..x"},
    };
    for (const auto& c : cases) {
        auto path = iutils::WriteFile(c.saveDir, c.fileName, std::string_view("data"));
        ASSERT_TRUE(path.has_value()) << path.error();
        EXPECT_EQ(*path, c.expected);
        EXPECT_EQ(support::ReadFile(*path), "data");
    }
    // A second write replaces the content; bytes pass unchanged.
    const std::vector<uint8_t> bytes = {0, 1, 0xff, '\n'};
    // The loop above already wrote "data" to top.bin, so this write has an existing file to
    // replace.
    auto again = iutils::WriteFile("", "top.bin", std::span<const uint8_t>(bytes));
    ASSERT_TRUE(again.has_value()) << again.error();
    auto read = iutils::ReadFile(*again);
    ASSERT_TRUE(read.has_value()) << read.error();
    // The explicit length 4 is needed because the literal starts with a NUL and would otherwise
    // make an empty string.
    EXPECT_EQ(*read, std::string("\0\1\xff\n", 4));
}

// The files in a folder, by name, with their contents.
std::map<std::string, std::string> folderFiles(const std::string& folder) {
    // A map sorts by name, so comparisons do not depend on the order in which the directory is
    // listed.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out[entry.path().filename().string()] = support::ReadFile(entry.path().string());
    return out;
}

TEST_F(FileUtils, AWriteThatFailsMidwayLeavesNoPartOfItUnderTheFinalName) {
    ASSERT_TRUE(iutils::WriteFile("message/c/", "old.jpg", std::string_view("old")).has_value());
    // A file-size limit stops each write after 8 bytes, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write returns the "file too large" error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again afterwards.
    limited.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string big(100, 'x');
    auto replaced = iutils::WriteFile("message/c/", "old.jpg", std::string_view(big));
    auto fresh = iutils::WriteFile("message/c/", "new.jpg", std::string_view(big));
    // Limit and handler are restored before the first assertion, because a failing ASSERT returns
    // at once and would leave the 8-byte limit on every later test.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(replaced.has_value());
    ASSERT_FALSE(fresh.has_value());
    // The error names the final path the caller asked for, not a temporary one.
    EXPECT_EQ(fresh.error(), "write " + resources_ + "/message/c/new.jpg: file too large");
    // The earlier file is whole, the new name holds nothing, no temporary file is left.
    EXPECT_EQ(folderFiles(resources_ + "/message/c"),
              (std::map<std::string, std::string>{{"old.jpg", "old"}}));
    // Whole writes replace the file and leave only it.
    ASSERT_TRUE(iutils::WriteFile("message/c/", "old.jpg", std::string_view(big)).has_value());
    EXPECT_EQ(folderFiles(resources_ + "/message/c"),
              (std::map<std::string, std::string>{{"old.jpg", big}}));
}

fs::perms permsOf(const std::string& path) {
    return fs::symlink_status(path).permissions();
}

// On macOS a file from outside carries the quarantine attribute in the form browsers write:
// flags, hexadecimal time, agent, no event. Other systems have no such mark.
void expectQuarantined([[maybe_unused]] const std::string& path) {
#ifdef __APPLE__
    char value[128];
    const ssize_t n = ::getxattr(path.c_str(), "com.apple.quarantine", value, sizeof value, 0, 0);
    ASSERT_GT(n, 0) << path;
    const std::string text(value, static_cast<std::size_t>(n));
    EXPECT_TRUE(text.starts_with("0081;") && text.ends_with(";kestrune;")) << text;
#endif
}

// A contact's web page is saved for the user to open, never to run: no execute bit and nothing for
// other local users, whatever the umask (a loose one, or one that would leave the folders
// unwritable), also where it replaces a file an earlier version left executable, and for a copy.
TEST_F(FileUtils, WrittenFilesAreTheUsersAloneAndNeverExecutable) {
    const std::string page = "<html><script>alert(1)</script></html>";
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        fs::remove_all(home_ + "/brevant");
        const mode_t previous = ::umask(mask);
        auto written = iutils::WriteFile("message/c@s.whatsapp.net/m@s.whatsapp.net/", "3AID.html",
                                         std::string_view(page));
        auto again = iutils::WriteFile("message/c@s.whatsapp.net/m@s.whatsapp.net/", "3AID.html",
                                       std::string_view(page));
        auto copy = iutils::CopyFile(home_ +
                                         "/brevant/resources/message/c@s.whatsapp.net/"
                                         "m@s.whatsapp.net/3AID.html",
                                     "send/x/", "copy.html");
        ::umask(previous);
        ASSERT_TRUE(written.has_value()) << written.error();
        ASSERT_TRUE(again.has_value()) << again.error();
        ASSERT_TRUE(copy.has_value()) << copy.error();
        EXPECT_EQ(support::ReadFile(*written), page);
        EXPECT_EQ(permsOf(*written), fs::perms(0600));
        EXPECT_EQ(permsOf(*copy), fs::perms(0600));
        expectQuarantined(*written);
        expectQuarantined(*copy);
        for (const std::string folder :
             {"", "/resources", "/resources/message", "/resources/message/c@s.whatsapp.net",
              "/resources/message/c@s.whatsapp.net/m@s.whatsapp.net", "/resources/send/x"}) {
            EXPECT_EQ(permsOf(home_ + "/brevant" + folder), fs::perms(0700)) << folder;
        }
    }
    // A file left executable by an earlier version is replaced by one that is not; an existing
    // folder keeps its mode.
    const std::string folder = resources_ + "/headerImg/c@s.whatsapp.net";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    std::ofstream(folder + "/p.jpg") << "old";
    fs::permissions(folder + "/p.jpg", fs::perms(0755));
    auto replaced =
        iutils::WriteFile("headerImg/c@s.whatsapp.net/", "p.jpg", std::string_view("new"));
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(permsOf(*replaced), fs::perms(0600));
    EXPECT_EQ(permsOf(folder), fs::perms(0755));
}

TEST_F(FileUtils, MakePrivateTakesAwayWhatOthersMayDo) {
    const std::string root = home_ + "/brevant";
    fs::create_directories(root);
    struct Case {
        std::string name;
        bool folder;
        mode_t before;
        std::optional<mode_t> after;  // none: left unchanged
    };
    const Case cases[] = {
        {"loose-folder", true, 0755, 0700},   {"open-folder", true, 0777, 0700},
        {"own-folder", true, 0700, {}},       {"readonly-folder", true, 0500, {}},
        {"sticky-folder", true, 01777, 0700}, {"db", false, 0644, 0600},
        {"page.html", false, 0755, 0600},     {"setuid", false, 04755, 0600},
        {"private", false, 0600, {}},         {"readonly", false, 0400, {}},
        {"exec-owner", false, 0700, 0600},
    };
    for (const auto& c : cases) {
        const std::string path = root + "/" + c.name;
        if (c.folder)
            fs::create_directory(path);
        else
            std::ofstream(path) << "x";
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0) << c.name;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name;
        auto changed = iutils::MakePrivate(path);
        ASSERT_TRUE(changed.has_value()) << changed.error();
        ASSERT_EQ(changed->has_value(), c.after.has_value());
        const mode_t now = static_cast<mode_t>(permsOf(path)) & 07777;
        EXPECT_EQ(now, c.after.value_or(c.before));
        if (c.after) {
            EXPECT_EQ((*changed)->path, path);
            EXPECT_EQ((*changed)->from, c.before);
            EXPECT_EQ((*changed)->to, *c.after);
        }
    }
    // A link is not followed: what it names may lie outside the data folder.
    const std::string outside = home_ + "/the-users-own.txt";
    std::ofstream(outside) << "x";
    fs::permissions(outside, fs::perms(0644));
    fs::create_symlink(outside, root + "/link");
    EXPECT_EQ(iutils::MakePrivate(root + "/link"), std::nullopt);
    EXPECT_EQ(permsOf(outside), fs::perms(0644));
    EXPECT_EQ(iutils::MakePrivate(root + "/missing"), std::nullopt);
}

TEST_F(FileUtils, WritesThatWouldLeaveTheFolderAreRefused) {
    // Any ".." segment is refused, even in "message/..", which would only lead back to the
    // resources folder. The explicit lengths 9 and 6 keep the text after the embedded NULs, which
    // would otherwise be cut off before the call.
    const std::pair<std::string, std::string> cases[] = {
        {"../", "escape.txt"},
        {"message/../../", "escape.txt"},
        {"message/..", "escape.txt"},
        {"message/", "../escape.txt"},
        {"message/", ".."},
        {"message/", "/tmp/escape.txt"},
        {std::string("message\0/", 9), "x"},
        {"message/", std::string("x\0.txt", 6)},
    };
    // The copy source must really exist, or each CopyFile below would fail for a missing file and
    // prove nothing about the target name.
    auto source = iutils::WriteFile("send/", "source.txt", std::string_view("x"));
    ASSERT_TRUE(source.has_value()) << source.error();
    for (const auto& [saveDir, fileName] : cases) {
        auto path = iutils::WriteFile(saveDir, fileName, std::string_view("x"));
        // The streamed *path is evaluated only when the expectation fails, which is exactly when
        // path holds a value.
        EXPECT_FALSE(path.has_value()) << saveDir << " + " << fileName << " gave " << *path;
        auto copied = iutils::CopyFile(*source, saveDir, fileName);
        EXPECT_FALSE(copied.has_value()) << saveDir << " + " << fileName;
    }
    // Unrefused, "../" would put the file in brevant, and "message/" with "../escape.txt" would
    // put it directly in resources.
    EXPECT_FALSE(fs::exists(home_ + "/brevant/escape.txt"));
    EXPECT_FALSE(fs::exists(home_ + "/brevant/resources/escape.txt"));
    EXPECT_FALSE(fs::exists(home_ + "/escape.txt"));
    // The existence test refuses the same names; ".." glued from both parts counts too.
    EXPECT_FALSE(iutils::RelativePathExists("../", "resources").has_value());
    // Neither part holds a ".." segment, but glued together they read "message/../x".
    EXPECT_FALSE(iutils::RelativePathExists("message/.", "./x").has_value());
}

TEST_F(FileUtils, ExistenceTests) {
    ASSERT_TRUE(iutils::WriteFile("message/a/b/", "f.txt", std::string_view("")).has_value());
    const std::string file = resources_ + "/message/a/b/f.txt";

    // Comparing the result with a bool passes only if it holds a value, so an error cannot be
    // mistaken for false.
    EXPECT_EQ(iutils::FileExists(file), true);
    EXPECT_EQ(iutils::FileExists(resources_ + "/message"), true);  // a folder exists too
    EXPECT_EQ(iutils::FileExists(resources_ + "/nothing"), false);
    // A path that runs through a regular file counts as absent, not as an error.
    EXPECT_EQ(iutils::FileExists(file + "/below-a-file"), false);
    EXPECT_EQ(iutils::RelativePathExists("message/a/b/", "f.txt"), true);
    EXPECT_EQ(iutils::RelativePathExists("message/a/b/", "g.txt"), false);

    if (geteuid() != 0) {  // root passes every permission check
        // Without search permission on resources, stat cannot tell whether message exists, so the
        // answer has to be an error and not false.
        ASSERT_EQ(chmod(resources_.c_str(), 0), 0);
        auto locked = iutils::FileExists(resources_ + "/message");
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error(), "stat " + resources_ + "/message: permission denied");
        // Permissions come back so that the temporary folder can be removed in TearDown.
        chmod(resources_.c_str(), 0755);
    }
}

TEST_F(FileUtils, ReadCopyAndFailures) {
    auto source = iutils::WriteFile("send/x/", "doc.pdf", std::string_view("pdf bytes"));
    ASSERT_TRUE(source.has_value()) << source.error();

    // The target folder is new and has no trailing slash, so CopyFile must create it and join the
    // name as WriteFile does.
    auto copy = iutils::CopyFile(*source, "message/c/m", "new.pdf");
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(*copy, resources_ + "/message/c/m/new.pdf");
    EXPECT_EQ(iutils::ReadFile(*copy), "pdf bytes");

    const std::string missing = home_ + "/missing.pdf";
    EXPECT_EQ(iutils::ReadFile(missing).error(), "open " + missing + ": no such file or directory");
    EXPECT_EQ(iutils::CopyFile(missing, "message/c/m", "n.pdf").error(),
              "open " + missing + ": no such file or directory");
    // A copy whose source cannot be opened leaves no empty target behind.
    EXPECT_FALSE(fs::exists(resources_ + "/message/c/m/n.pdf"));
    // A folder can be opened for reading on Linux, so the failure shows up in the read step and
    // the message begins with "read", not "open".
    EXPECT_EQ(iutils::ReadFile(resources_).error(), "read " + resources_ + ": is a directory");

    // A file where a folder should go.
    auto blocked = iutils::WriteFile("send/x/doc.pdf/", "y", std::string_view("y"));
    ASSERT_FALSE(blocked.has_value());
    // The message names the path component that blocked the folder's creation.
    EXPECT_EQ(blocked.error(), "mkdir " + resources_ + "/send/x/doc.pdf: not a directory");
}

TEST_F(FileUtils, Digests) {
    const std::string url = "https://example.com/a/b.jpg?x=1";
    EXPECT_EQ(iutils::Md5FilePath(""), "d41d8cd98f00b204e9800998ecf8427e");
    // Md5FilePath hashes the text it is given and opens nothing: "abc" yields the same digest as
    // the file containing abc further down.
    EXPECT_EQ(iutils::Md5FilePath("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(iutils::Md5FilePath(url), iutils::Md5FilePath(url));

    auto empty = iutils::WriteFile("", "empty", std::string_view(""));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(iutils::Md5FileContent(*empty), "d41d8cd98f00b204e9800998ecf8427e");
    auto abc = iutils::WriteFile("", "abc", std::string_view("abc"));
    ASSERT_TRUE(abc.has_value());
    EXPECT_EQ(iutils::Md5FileContent(*abc), "900150983cd24fb0d6963f7d28e17f72");
    auto missing = iutils::Md5FileContent(home_ + "/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().empty());
}

TEST(NameParts, RemoteFileNameMediaNameAndType) {
    struct Case {
        std::string url, remote, media, type;
    };
    // The remote name is what follows the last slash, even one inside the query, so
    // "pic.jpg?next=/x/y.png" yields y.png. The media name then stops at the first "?", and the
    // type is what follows its last dot, or the whole name if it has no dot, as with README.
    const Case cases[] = {
        {"https://h/p/pic.jpg?w=1&h=2", "pic.jpg?w=1&h=2", "pic.jpg", "jpg"},
        {"https://h/p/", "", "", ""},
        {"https://h/p/pic.jpg?next=/x/y.png", "y.png", "y.png", "png"},
        {"https://h/archive.tar.gz", "archive.tar.gz", "archive.tar.gz", "gz"},
        {"README", "README", "README", "README"},
        {"dir/name.", "name.", "name.", ""},
        {"a?b?c", "a?b?c", "a", "a"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iutils::RemoteFileName(c.url), c.remote) << c.url;
        EXPECT_EQ(iutils::ParseMediaName(c.url), c.media) << c.url;
        EXPECT_EQ(iutils::ParseMediaType(c.url), c.type) << c.url;
    }
}

TEST(NameParts, OnlyPlainNamesStandAsOnePathSegment) {
    using namespace std::string_literals;
    for (const std::string ok : {"8613900000002@s.whatsapp.net", "X.jpg", "a..b", ".hidden", "名"})
        EXPECT_TRUE(iutils::IsSafePathSegment(ok)) << ok;
    // The s suffix keeps the full length, so "a\0b"s has three characters; a plain literal would
    // shrink to the acceptable name "a". The backslash is refused too, though Linux allows it in
    // file names.
    for (const std::string& bad : {""s, "."s, ".."s, "a/b"s, "a\\b"s, "a\0b"s, "/"s})
        EXPECT_FALSE(iutils::IsSafePathSegment(bad)) << bad;
}

}  // namespace
