#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ilog/ilog.h"
#include "ilog/logerMiddleware.h"
#include "logTestSupport.h"
#include "support/files.h"
#include "support/logReader.h"

namespace {

using namespace std::chrono_literals;
using ilog::Field;
using ilog::Value;
using ilogtest::FakeClock;
using ilogtest::LocalTime;
using support::LogFolder;
using support::ReadLines;
using support::TempDir;
namespace fs = std::filesystem;

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ilogtest::UseTestZone();
        clock.set(LocalTime(2024, 5, 1, 9, 30, 0));
        ilog::InitLogger(home.str(), clock.clock());
    }

    fs::path logFile(const char* date) const {
        return LogFolder(home.path()) / (std::string("whatsinfo.") + date + ".log");
    }

    TempDir home{"ilog-test"};
    FakeClock clock;
};

TEST_F(LoggerTest, WritesOneEntryToStderrAndAsAJsonLineWithKeysInByteOrder) {
    testing::internal::CaptureStderr();
    ilog::Write(ilog::Level::Info, "a <b> & \"c\"\xff",
                {Field{"status_code", Value::Int(200)}, Field{"latency", Value::Duration(1500us)},
                 Field{"err", Value::ErrorText("boom")}, Field{"ok", Value::Bool(true)},
                 Field{"items", Value::List({Value::Text("x"), Value::Int(1)})},
                 Field{"none", Value::Null()}, Field{"ratio", Value::Float(0.5)},
                 Field{"@message", Value::Text("a field")}, Field{"Zeta", Value::Text("upper")}});
    ilog::Error("失败%d次", 3);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err,
              "time=\"2024-05-01 09:30:00\" level=info msg=\"a <b> & \\\"c\\\"\xff\" "
              "@message=\"a field\" Zeta=upper err=boom items=\"[x 1]\" latency=1.5ms "
              "none=<nil> ok=true ratio=0.5 status_code=200\n"
              "time=\"2024-05-01 09:30:00\" level=error msg=失败3次\n");

    const auto lines = ReadLines(logFile("20240501"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        "{\"@level\":\"info\",\"@message\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\xEF\xBF\xBD\","
        "\"@timestamp\":\"2024-05-01 09:30:00\",\"Zeta\":\"upper\",\"err\":\"boom\","
        "\"fields.@message\":\"a field\",\"items\":[\"x\",1],\"latency\":1500000,"
        "\"none\":null,\"ok\":true,\"ratio\":0.5,\"status_code\":200}");
    EXPECT_EQ(lines[1],
              "{\"@level\":\"error\",\"@message\":\"失败3次\","
              "\"@timestamp\":\"2024-05-01 09:30:00\"}");
}

TEST_F(LoggerTest, KeepsAnEntryOnOneStderrLine) {
    testing::internal::CaptureStderr();
    ilog::Log("two\nlines\tand a\x1b[31m colour");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "time=\"2024-05-01 09:30:00\" level=info "
              "msg=\"two\\nlines\\tand a\\x1b[31m colour\"\n");
}

TEST_F(LoggerTest, StartsANewFileAtLocalMidnightAndMovesTheLink) {
    clock.set(LocalTime(2024, 5, 1, 23, 59, 59));
    ilog::Log("before midnight");
    clock.set(LocalTime(2024, 5, 2, 0, 0, 0));
    ilog::Log("after midnight");

    const auto first = ReadLines(logFile("20240501"));
    const auto second = ReadLines(logFile("20240502"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].find("\"before midnight\""), std::string::npos);
    EXPECT_NE(second[0].find("\"after midnight\""), std::string::npos);
    EXPECT_NE(second[0].find("\"2024-05-02 00:00:00\""), std::string::npos);

    const fs::path link = LogFolder(home.path()) / "whatsinfo";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "whatsinfo.20240502.log");

    // A restart on the same day appends to the day's file.
    ilog::InitLogger(home.str(), clock.clock());
    ilog::Log("after restart");
    EXPECT_EQ(ReadLines(logFile("20240502")).size(), 2u);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(LogFolder(home.path()))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"whatsinfo", "whatsinfo.20240501.log",
                                               "whatsinfo.20240502.log"}));
}

// The entries are the user's alone: the folders and the file get their modes whatever the umask,
// a loose one or one that would leave the file unwritable for the next start of the day.
TEST(LoggerModes, FoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
    ilogtest::UseTestZone();
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        TempDir home{"ilog-test"};
        FakeClock clock;
        clock.set(LocalTime(2024, 5, 1, 9, 30, 0));
        const mode_t previous = ::umask(mask);
        ilog::InitLogger(home.str(), clock.clock());
        ilog::Log("first entry");
        // A restart on the same day opens the file again.
        ilog::InitLogger(home.str(), clock.clock());
        ilog::Log("after restart");
        ::umask(previous);

        const fs::path folder = LogFolder(home.path());
        EXPECT_EQ(fs::status(folder.parent_path()).permissions(), fs::perms(0700));
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
        const fs::path file = folder / "whatsinfo.20240501.log";
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
        EXPECT_EQ(ReadLines(file).size(), 2u);
    }
}

TEST_F(LoggerTest, DeletesFilesOlderThanSevenDaysWhenItOpensANewFile) {
    const auto now = LocalTime(2024, 5, 10, 12, 0, 0);
    clock.set(now);
    struct OldFile {
        const char* name;
        std::chrono::system_clock::duration age;
        bool keptAtFirstOpen;
    };
    const OldFile files[] = {
        {"whatsinfo.20240501.log", 7 * 24h + 1s, false},
        {"whatsinfo.20240503.log", 7 * 24h, true},
        {"whatsinfo.20240509.log", 24h, true},
        {"whatsinfo.old.log", 30 * 24h, true},
        {"notes.txt", 30 * 24h, true},
    };
    fs::create_directories(LogFolder(home.path()));
    for (const auto& f : files)
        ilogtest::Touch(LogFolder(home.path()) / f.name, now - f.age);

    ilog::Log("opens the file of the 10th");
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(LogFolder(home.path()) / f.name), f.keptAtFirstOpen) << f.name;
    }

    // The next day's file applies the same rule from its own moment.
    clock.set(now + 24h);
    ilog::Log("opens the file of the 11th");
    EXPECT_FALSE(fs::exists(LogFolder(home.path()) / "whatsinfo.20240503.log"));
    EXPECT_TRUE(fs::exists(LogFolder(home.path()) / "whatsinfo.20240509.log"));
    EXPECT_TRUE(fs::exists(logFile("20240510")));
    EXPECT_TRUE(fs::exists(logFile("20240511")));
}

// The folder cannot be made while a file sits where "brevant" belongs; the entries still reach
// standard error, the failure is reported once, and the file is tried again later.
TEST(LoggerFailure, UnwritableFolderIsReportedOnceAndRetriedLater) {
    ilogtest::UseTestZone();
    struct Retry {
        const char* how;
        std::chrono::system_clock::duration wait;
        const char* date;
    };
    const Retry retries[] = {
        {"after a while", 61s, "20240501"},
        {"on the next day", 12h + 1s, "20240502"},
    };
    for (const auto& retry : retries) {
        SCOPED_TRACE(retry.how);
        TempDir home{"ilog-test"};
        FakeClock clock;
        clock.set(LocalTime(2024, 5, 1, 12, 0, 0));
        std::ofstream(fs::path(home.str()) / "brevant") << "not a folder";
        ilog::InitLogger(home.str(), clock.clock());

        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(ilog::Log("first %d", 1));
        clock.set(LocalTime(2024, 5, 1, 12, 0, 10));
        EXPECT_NO_THROW(ilog::Log("second %d", 2));
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_NE(err.find("msg=\"first 1\""), std::string::npos) << err;
        EXPECT_NE(err.find("msg=\"second 2\""), std::string::npos) << err;
        const auto report = err.find("写入日志文件出错");
        ASSERT_NE(report, std::string::npos) << err;
        EXPECT_EQ(err.find("写入日志文件出错", report + 1), std::string::npos) << err;

        fs::remove(fs::path(home.str()) / "brevant");
        clock.set(LocalTime(2024, 5, 1, 12, 0, 0) + retry.wait);
        ilog::Log("third");
        const auto lines =
            ReadLines(LogFolder(home.path()) / (std::string("whatsinfo.") + retry.date + ".log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("\"third\""), std::string::npos);
    }
}

TEST_F(LoggerTest, EntriesFromManyThreadsStayWhole) {
    constexpr int threads = 8;
    constexpr int perThread = 200;
    const std::string payload(300, 'x');
    testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, &payload] {
                for (int i = 0; i < perThread; ++i)
                    ilog::Log("worker %d entry %d %s", t, i, payload);
            });
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();

    std::istringstream errLines(err);
    int errCount = 0;
    for (std::string line; std::getline(errLines, line); ++errCount) {
        ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
        ASSERT_EQ(line.substr(line.size() - payload.size() - 1), payload + "\"");
    }
    EXPECT_EQ(errCount, threads * perThread);

    const auto lines = ReadLines(logFile("20240501"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> seen(threads, 0);
    for (const auto& line : lines) {
        const auto entry = nlohmann::json::parse(line);
        const std::string message = entry.at("@message");
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "worker %d entry %d", &t, &i), 2) << message;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(i, seen[t]++) << "entries of one thread keep their order";
    }
}

// The lines are made before the logger's lock and stamped under it: with many threads logging at
// once, every line is whole, the file's timestamps never go back, and standard error has the same
// entries in the same order.
TEST(LoggerThreads, ManyThreadsGiveWholeLinesInTimestampOrder) {
    ilogtest::UseTestZone();
    TempDir home{"ilog-test"};
    // Every reading of the clock is 10 ms on from the one before, so that the entries span many
    // seconds and an entry stamped outside the lock would land after a later second's.
    const auto start = LocalTime(2024, 5, 1, 9, 30, 0);
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    ilog::InitLogger(home.str(), [start, ticks] { return start + (*ticks)++ * 10ms; });

    constexpr int threads = 8;
    constexpr int perThread = 250;
    testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) {
                    ilog::Write(ilog::Level::Info, ilog::Sprintf("worker %d entry %d <&>", t, i),
                                {Field{"list", Value::List({Value::Text("a b"), Value::Int(i)})}});
                }
            });
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();

    const auto lines = ReadLines(LogFolder(home.path()) / "whatsinfo.20240501.log");
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::istringstream errLines(err);
    std::string previous;
    std::vector<int> seen(threads, 0);
    for (const auto& line : lines) {
        const auto entry = nlohmann::json::parse(line);
        const std::string time = entry.at("@timestamp");
        const std::string message = entry.at("@message");
        ASSERT_GE(time, previous) << line;
        previous = time;
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "worker %d entry %d", &t, &i), 2) << message;
        ASSERT_TRUE(t >= 0 && t < threads) << message;
        EXPECT_EQ(i, seen[t]++) << "entries of one thread keep their order";
        EXPECT_EQ(entry.at("list"), nlohmann::json::parse("[\"a b\"," + std::to_string(i) + "]"));

        std::string errLine;
        ASSERT_TRUE(std::getline(errLines, errLine));
        EXPECT_EQ(errLine, "time=\"" + time + "\" level=info msg=\"" + message + "\" list=\"[a b " +
                               std::to_string(i) + "]\"");
    }
    EXPECT_EQ(previous, "2024-05-01 09:30:19");
    std::string extra;
    EXPECT_FALSE(std::getline(errLines, extra)) << extra;
}

// The time text is made once a second: an entry in the next second, or in an earlier one when the
// clock is set back, still gets its own; a new set-up in another zone within the same second too.
TEST_F(LoggerTest, StampsEveryEntryWithItsOwnSecond) {
    const auto base = LocalTime(2024, 5, 1, 9, 30, 0);
    const std::pair<std::chrono::system_clock::duration, const char*> stamps[] = {
        {0ms, "09:30:00"},    {999ms, "09:30:00"}, {1000ms, "09:30:01"},
        {1001ms, "09:30:01"}, {-1ms, "09:29:59"},  {3600s, "10:30:00"},
    };
    testing::internal::CaptureStderr();
    for (const auto& [offset, _] : stamps) {
        clock.set(base + offset);
        ilog::Log("entry");
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ilog::InitLogger(home.str(), clock.clock());
    ilog::Log("entry in UTC");
    ilogtest::UseTestZone();
    const std::string err = testing::internal::GetCapturedStderr();

    std::string want;
    for (const auto& [_, time] : stamps)
        want += std::string("time=\"2024-05-01 ") + time + "\" level=info msg=entry\n";
    want += "time=\"2024-05-01 02:30:00\" level=info msg=\"entry in UTC\"\n";
    EXPECT_EQ(err, want);
}

struct FakeContext {
    int status = 200;
    int Status() const { return status; }
    std::string ClientIP() const { return "127.0.0.1"; }
    std::string Method() const { return "POST"; }
    std::string RequestURI() const { return "/api/sendMessage?jid=1"; }
};

TEST_F(LoggerTest, RequestLogCarriesItsFiveFieldsAndAnEmptyMessage) {
    const auto middleware = ilog::LogerMiddleware();
    FakeContext ctx;
    testing::internal::CaptureStderr();
    middleware(ctx, [&] { ctx.status = 201; });  // the status is read after the handler ran
    testing::internal::GetCapturedStderr();

    const auto lines = ReadLines(logFile("20240501"));
    ASSERT_EQ(lines.size(), 1u);
    const auto entry = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(entry.size(), 8u) << lines[0];
    EXPECT_EQ(entry.at("@level"), "info");
    EXPECT_EQ(entry.at("@message"), "");
    EXPECT_EQ(entry.at("status_code"), 201);
    ASSERT_TRUE(entry.at("latency_time").is_number_integer()) << lines[0];
    EXPECT_GE(entry.at("latency_time").get<int64_t>(), 0);
    EXPECT_EQ(entry.at("client_ip"), "127.0.0.1");
    EXPECT_EQ(entry.at("req_method"), "POST");
    EXPECT_EQ(entry.at("req_uri"), "/api/sendMessage?jid=1");
}

TEST_F(LoggerTest, RequestWhoseHandlerThrowsGetsNoEntry) {
    const auto middleware = ilog::LogerMiddleware();
    FakeContext ctx;
    EXPECT_THROW(middleware(ctx, [] { throw std::runtime_error("handler failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(logFile("20240501")));
}

TEST(LoggerText, LocalTimeAndLogFolderForms) {
    ilogtest::UseTestZone();
    EXPECT_EQ(ilog::LocalTimeText(LocalTime(2024, 5, 1, 9, 3, 7) + 999ms), "2024-05-01 09:03:07");
    // 1970-01-01 00:00:00 UTC is 08:00 in the test zone.
    EXPECT_EQ(ilog::LocalTimeText(std::chrono::system_clock::time_point{}), "1970-01-01 08:00:00");
    EXPECT_EQ(ilog::LocalDateNumber(LocalTime(2024, 5, 1, 0, 30, 0)), 20240501);
    EXPECT_EQ(ilog::LogFolder("/home/ann"), "/home/ann/brevant/log");
    EXPECT_EQ(ilog::LogFolder("/home/ann/"), "/home/ann/brevant/log");
    EXPECT_EQ(ilog::LogFolder("/home//ann//"), "/home/ann/brevant/log");
}

}  // namespace

TEST(RedactURI, MasksThePasswordsOfUrlsAndNothingElse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/connect?proxy=socks5://ann:secret@127.0.0.1:1080&jid=1",
         "/api/connect?proxy=socks5://ann:xxxxx@127.0.0.1:1080&jid=1"},
        {"/api/connect?proxy=socks5%3A%2F%2Fann%3Asecret%40host%3A1080",
         "/api/connect?proxy=socks5%3A%2F%2Fann%3Axxxxx%40host%3A1080"},
        {"/api/connect?proxy=http%3a%2f%2fann%3as%40c%2540ret%40host&jid=2",
         "/api/connect?proxy=http%3a%2f%2fann%3axxxxx%40host&jid=2"},
        {"/?a=http://u:p@h/x?b=socks5://v:q@k", "/?a=http://u:xxxxx@h/x?b=socks5://v:xxxxx@k"},
        {"/api/connect?proxy=socks5://ann@host:1080", "/api/connect?proxy=socks5://ann@host:1080"},
        // Passwords holding "/", "?" or "#", encoded once in a literal URL, or once or twice in an
        // encoded one.
        {"/api/connect?proxy=socks5://ann:p%2Fs%3Fs%23w@host:1080&jid=1",
         "/api/connect?proxy=socks5://ann:xxxxx@host:1080&jid=1"},
        {"/api/connect?proxy=socks5%3A%2F%2Fann%3Ap%2Fs%3Fs%23w%40host",
         "/api/connect?proxy=socks5%3A%2F%2Fann%3Axxxxx%40host"},
        {"/api/connect?proxy=socks5%3A%2F%2Fann%3Ap%252Fs%253Fs%2523w%40host",
         "/api/connect?proxy=socks5%3A%2F%2Fann%3Axxxxx%40host"},
        {"/api/connect?proxy=http://host:8080", "/api/connect?proxy=http://host:8080"},
        {"/api/connect?jid=8613800000000:3@s.whatsapp.net",
         "/api/connect?jid=8613800000000:3@s.whatsapp.net"},
        {"/api/connect?proxy=socks5://", "/api/connect?proxy=socks5://"},
        // A text that is itself a URL (a setting, the backend's base URL) holds its password up to
        // its last "@", as the proxy reader takes it: an "&" in it is no query parameter.
        {"https://ops:se&cr:et@backend.example/a?b=1", "https://ops:xxxxx@backend.example/a?b=1"},
        {"socks5://ann:p?w#d@host:1080", "socks5://ann:xxxxx@host:1080"},
        {"http://u:p@h/a@b", "http://u:xxxxx@b"},
        // The local API's token in a stream's query, under any spelling the server would read,
        // and in a spelling it would not.
        {"/api/connect?token=k3Jd-93hf_Q.x~TT", "/api/connect?token=xxxxx"},
        {"/api/connect?jid=1&token=k3Jd&proxy=socks5://a:b@h&token=again&x=token",
         "/api/connect?jid=1&token=xxxxx&proxy=socks5://a:xxxxx@h&token=xxxxx&x=token"},
        {"/api/connect?%74oken=k3Jd&TOKEN=k3Jd&To%4Ben=k3Jd",
         "/api/connect?%74oken=xxxxx&TOKEN=xxxxx&To%4Ben=xxxxx"},
        {"/api/connect?token=", "/api/connect?token=xxxxx"},
        {"/api/connect?tokens=1&mytoken=2&token", "/api/connect?tokens=1&mytoken=2&token"},
        {"/token=1", "/token=1"},
        {"", ""},
    };
    for (const auto& [uri, logged] : cases)
        EXPECT_EQ(ilog::RedactURI(uri), logged) << uri;
}
