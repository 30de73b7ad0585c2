// The write-ahead log under writers and readers of many sessions at once: it must start over
// again and again, not grow for as long as they keep writing; and a reader in another process
// never holds the writers up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/storeFixture.h"

namespace {

using namespace std::chrono_literals;

class WalTest : public storetest::StoreTest {
  protected:
    uintmax_t walSize() const {
        std::error_code ec;
        const auto size = std::filesystem::file_size(home_ / "brevant" / "whatsAppV4.db-wal", ec);
        return ec ? uintmax_t{0} : size;
    }
};

TEST_F(WalTest, StaysSmallUnderConcurrentWritersAndReaders) {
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
        largest = std::max(largest.load(), walSize());
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    threads.clear();

    EXPECT_EQ(failures, 0);
    // Rows were written: the bound below is not met by an idle store.
    EXPECT_GT(std::stoll(one("select count(*) from whats_chat_message")), 1000);
    EXPECT_LT(largest.load(), uintmax_t{16} << 20) << "largest write-ahead log: " << largest;
    RecordProperty("largest_wal_bytes", std::to_string(largest.load()));
}

// The sqlite3 shell in a process of its own, holding a read transaction on the file (as a backup
// or a database browser does) until it is closed.
class OutsideReader {
  public:
    explicit OutsideReader(const std::filesystem::path& home) {
        const auto file = home / "brevant" / "whatsAppV4.db";
        const auto ready = home / "reader-ready";
        shell_ = popen(("sqlite3 '" + file.string() + "' > /dev/null").c_str(), "w");
        if (shell_ == nullptr)
            return;
        std::fputs(("begin;\nselect count(*) from whats_chat_message;\n.output '" + ready.string() +
                    "'\nselect 1;\n.output stdout\n")
                       .c_str(),
                   shell_);
        std::fflush(shell_);
        for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(10ms);
        reading_ = std::filesystem::exists(ready);
    }
    ~OutsideReader() { Close(); }
    OutsideReader(const OutsideReader&) = delete;
    OutsideReader& operator=(const OutsideReader&) = delete;

    bool Reading() const { return reading_; }

    void Close() {
        if (shell_ == nullptr)
            return;
        std::fputs("commit;\n.quit\n", shell_);
        pclose(shell_);
        shell_ = nullptr;
    }

  private:
    FILE* shell_ = nullptr;
    bool reading_ = false;
};

// A reader in another process keeps the log from starting over for as long as it holds its
// snapshot. The service's writers go on meanwhile as they do without it: a checkpoint that waited
// for that reader made every commit past the log's checkpoint size wait the 5 s busy wait. Once
// the reader is gone, the log starts over and is cut back.
TEST_F(WalTest, AReaderInAnotherProcessNeverHoldsUpTheWriters) {
    // Messages of 16 KiB: a batch takes the log past three times its checkpoint size of 1000
    // pages of 4 KiB.
    const std::string body(16 << 10, 'x');
    int written = 0;
    std::chrono::steady_clock::duration longestWrite{};
    const auto write = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto done = db_->Exec(
            "insert into whats_chat_message(msg_id,chat_jid,sender_jid,my_jid,msg,send_time,"
            "status) values(?,'chat@s.whatsapp.net','chat@s.whatsapp.net','me@s.whatsapp.net',?,"
            "'2024-03-05 06:07:08+08:00',2)",
            {"R" + std::to_string(written++), body});
        EXPECT_TRUE(done) << done.error();
        longestWrite = std::max(longestWrite, std::chrono::steady_clock::now() - start);
    };
    const auto batch = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 800 && longestWrite < 2s; ++i)
            write();
        return std::chrono::steady_clock::now() - start;
    };
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };

    const auto alone = batch();
    OutsideReader reader(home_);
    ASSERT_TRUE(reader.Reading()) << "the sqlite3 shell holds a read transaction";
    const auto besideReader = batch();
    EXPECT_LT(longestWrite, 2s) << "a write waited " << ms(longestWrite) << " ms";
    // The same work; the bound leaves room for a loaded machine, not for a wait on the reader (a
    // start-over that held the writers 50 ms each time it found the reader took six times as
    // long).
    EXPECT_LT(besideReader, 2 * alone + 200ms)
        << "alone " << ms(alone) << " ms, beside the reader " << ms(besideReader) << " ms";
    RecordProperty("batch_alone_ms", std::to_string(ms(alone)));
    RecordProperty("batch_beside_reader_ms", std::to_string(ms(besideReader)));
    EXPECT_GT(walSize(), uintmax_t{8} << 20) << "the reader keeps the log from starting over";
    // The service's own reads go on too.
    const auto readStart = std::chrono::steady_clock::now();
    EXPECT_EQ(one("select count(*) from whats_chat_message"), std::to_string(written));
    EXPECT_LT(std::chrono::steady_clock::now() - readStart, 1s);

    reader.Close();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (walSize() > uintmax_t{4} << 20 && std::chrono::steady_clock::now() < until) {
        write();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(walSize(), uintmax_t{4} << 20);
}

}  // namespace
