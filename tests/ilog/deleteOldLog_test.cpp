#include <gtest/gtest.h>

#include <string>

#include "iutils/deleteOldLog.h"
#include "logTestSupport.h"
#include "support/files.h"
#include "support/logReader.h"

namespace {

using ilogtest::LocalTime;
using support::LogFolder;
using support::TempDir;
namespace fs = std::filesystem;

class DeleteOldLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ilogtest::UseTestZone();
        // The cleanup's own entries go to a home of their own, so that the folder under test
        // holds only what the test put there.
        ilog::InitLogger(logHome.str());
        fs::create_directories(LogFolder(home.path()));
    }

    TempDir home{"ilog-test"};
    TempDir logHome{"ilog-test"};
};

// Shortly after midnight on the 10th, local time: a cut-off taken from the UTC date would still
// be on the 2nd and keep the file of the 3rd.
TEST_F(DeleteOldLogTest, RemovesFilesOfTheSeventhDayBackAndOlderOnly) {
    struct Entry {
        const char* name;
        bool kept;
    };
    const Entry entries[] = {
        {"whatsinfo.20240501.log", false},
        {"whatsinfo.20240503.log", false},
        {"whatsinfo.20240504.log", true},
        {"whatsinfo.20240510.log", true},
        {"whatsinfo.2024O5O1.log", true},  // letters where the date belongs
        {"whatsinfo.20240501.log.gz", true},
        {"other.20240501.log", true},
        {"whatsinfo", true},
    };
    for (const auto& e : entries)
        std::ofstream(LogFolder(home.path()) / e.name) << "x\n";
    fs::create_directory(LogFolder(home.path()) /
                         "whatsinfo.20240502.log");  // a folder is not a file

    testing::internal::CaptureStderr();
    iutils::DeleteOldLog(home.str(), LocalTime(2024, 5, 10, 0, 30, 0));
    const std::string err = testing::internal::GetCapturedStderr();

    for (const auto& e : entries)
        EXPECT_EQ(fs::exists(LogFolder(home.path()) / e.name), e.kept) << e.name;
    EXPECT_TRUE(fs::is_directory(LogFolder(home.path()) / "whatsinfo.20240502.log"));
    EXPECT_NE(err.find("msg=删除了日志文件whatsinfo.20240503.log\n"), std::string::npos) << err;
    EXPECT_NE(err.find("msg=删除了日志文件whatsinfo.20240501.log\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("whatsinfo.20240504.log"), std::string::npos) << err;
}

TEST_F(DeleteOldLogTest, MissingFolderIsLoggedAndEndsThePass) {
    fs::remove_all(LogFolder(home.path()));
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(iutils::DeleteOldLog(home.str(), LocalTime(2024, 5, 10)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("读取文件夹出错open " + LogFolder(home.path()).string()), std::string::npos)
        << err;
}

}  // namespace
