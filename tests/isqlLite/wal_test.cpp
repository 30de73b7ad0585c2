// The write-ahead log under writers and readers of many sessions at once: it must start over
// again and again, not grow for as long as they keep writing.
#include <gtest/gtest.h>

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

}  // namespace
