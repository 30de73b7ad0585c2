// The write-ahead log under writers and readers of many sessions at once: it must start over
// again and again, not grow for as long as they keep writing; and a reader outside the service
// never holds its writers up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/storeFixture.h"

namespace {

using namespace std::chrono_literals;

class WalTest : public storetest::StoreTest {};

TEST_F(WalTest, StaysSmallUnderConcurrentWritersAndReaders) {
    const auto wal = home_ / "brevant" / "whatsAppV4.db-wal";
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<uintmax_t> largest{0};
    std::vector<std::jthread> threads;
    // Four sessions storing messages, each a commit of its own, as incoming messages are.
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            const std::string body(300, 'x');
            for (int i = 0; !stop; ++i) {
                auto done = db_->Exec(
                    "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,msg,"
                    "send_time,status) values(?,?,?,?,?,'2024-03-05 06:07:08+08:00',2)",
                    {"W" + std::to_string(w) + "-" + std::to_string(i), "chat@s.whatsapp.net",
                     "chat@s.whatsapp.net", "me" + std::to_string(w) + "@s.whatsapp.net", body});
                if (!done)
                    ++failures;
            }
        });
    }
    // Front ends paging through chats meanwhile: there is nearly always a reader.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                auto done = db_->Query("select count(*) from whats_chat_message where chat_jid=?",
                                       {"chat@s.whatsapp.net"}, [](const isqlLite::Row&) {
                                           return std::expected<void, isqlLite::Error>{};
                                       });
                if (!done)
                    ++failures;
            }
        });
    }
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(wal, ec);
        if (!ec && size > largest)
            largest = size;
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    threads.clear();

    EXPECT_EQ(failures, 0);
    // Rows were written: the bound below is not met by an idle store.
    EXPECT_GT(std::stoll(one("select count(*) from whats_chat_message")), 1000);
    EXPECT_LT(largest.load(), uintmax_t{16} << 20) << "largest write-ahead log: " << largest;
}

// Another process reading the file (a backup, a database browser) holds its snapshot for as long
// as it likes. Writes go on meanwhile without waiting for it, however long the log grows, and once
// it is gone the log starts over and is cut back.
TEST_F(WalTest, AnOutsideReaderNeverHoldsUpWritersAndTheLogShrinksOnceItIsGone) {
    const auto file = home_ / "brevant" / "whatsAppV4.db";
    const auto wal = home_ / "brevant" / "whatsAppV4.db-wal";
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const auto run = [&](const char* sql) {
        ASSERT_EQ(sqlite3_exec(reader, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(reader);
    };
    run("begin; select count(*) from whats_chat_message;");

    // Messages of 16 KiB: a few hundred commits take the log past twice the checkpoint size (1000
    // pages of 4 KiB). Each write waited out the 5 s busy wait for the reader once the log had
    // reached that size.
    const std::string body(16 << 10, 'x');
    int written = 0;
    const auto write = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto done = db_->Exec(
            "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,msg,send_time,"
            "status) values(?,'chat@s.whatsapp.net','chat@s.whatsapp.net','me@s.whatsapp.net',?,"
            "'2024-03-05 06:07:08+08:00',2)",
            {"R" + std::to_string(written++), body});
        EXPECT_TRUE(done) << done.error();
        return std::chrono::steady_clock::now() - start;
    };
    const auto walSize = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(wal, ec);
        return ec ? uintmax_t{0} : size;
    };
    // The service's own reads go on meanwhile too.
    const auto read = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(one("select count(*) from whats_chat_message where msg_id=?",
                      {"R" + std::to_string(written - 1)}),
                  "1");
        return std::chrono::steady_clock::now() - start;
    };
    std::chrono::steady_clock::duration longest{}, longestRead{};
    while (walSize() < uintmax_t{10} << 20 && written < 2000) {
        longest = std::max(longest, write());
        if (longest >= 2s)
            break;  // waited for the reader: the rest would wait as long
        if (written % 10 == 0)
            longestRead = std::max(longestRead, read());
    }
    EXPECT_LT(longest, 2s) << "a write waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                           << " ms after " << written << " writes";
    EXPECT_LT(longestRead, 1s);
    ASSERT_GE(walSize(), uintmax_t{10} << 20) << "the log grows while the reader holds it";

    run("commit;");
    sqlite3_close(reader);
    for (int i = 0; i < 20 && walSize() > uintmax_t{4} << 20; ++i)
        write();
    EXPECT_LE(walSize(), uintmax_t{4} << 20);
}

}  // namespace
