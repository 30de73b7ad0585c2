// kill -9 of the service at random moments while messages from contacts and a group arrive (texts
// and pictures) and the front end reads: after each start the database is whole, and in the end
// every message the network delivered is stored once, is queued for the backend or was delivered
// to it, and no media file holds part of its content under its final name.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/base64.h"
#include "support/eventually.h"
#include "support/logReader.h"
#include "whole.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace reliability {
namespace {

// Bytes that are no text, large enough that a write of them takes a while.
std::string pictureBytes() {
    std::string out(256 * 1024, '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return out;
}

class Crash : public Whole {
  protected:
    void SetUp() override {
        Whole::SetUp();
        group_ = control("groups", {{"creator", Contacts()[0].phone},
                                    {"subject", "crash group"},
                                    {"participants", {Contacts()[1].phone, cid()}}})
                     .value("gid", "");
        start();
        pair();
    }

    std::vector<std::string> chats() const {
        std::vector<std::string> out = {group_};
        for (const auto& c : Contacts())
            out.push_back(c.phone + "@s.whatsapp.net");
        return out;
    }

    // Sends count messages into the network in bursts, from the contacts into their chats and
    // into the group, some with a picture; the IDs are noted.
    void arrive(const std::string& prefix, int count) {
        const Sizes& sizes = RunSizes();
        std::uniform_int_distribution<int> percent(0, 99), who(0, 3), burst(1, 25);
        for (int sent = 0, n = 0; sent < count; ++n) {
            const int source = who(random());
            const Contact& from = Contacts()[static_cast<std::size_t>(source % 3)];
            json body = {
                {"from", from.phone}, {"to", cid()}, {"id", prefix + "x" + std::to_string(n)}};
            if (source == 3) {
                body["from"] = Contacts()[1].phone;
                body["to"] = group_;
                body["group"] = group_;
            }
            const bool picture = percent(random()) < sizes.mediaPercent;
            const int copies = std::min(picture ? 2 : burst(random()), count - sent);
            if (picture) {
                body["media"] = {{"kind", "image"}, {"dataBase64", picture_}};
            } else {
                body["text"] = "text " + std::to_string(n);
            }
            body["repeat"] = copies;
            control("messages", body);
            for (int i = 0; i < copies; ++i) {
                const std::string id =
                    body["id"].get<std::string>() + (i == 0 ? "" : "-" + std::to_string(i));
                ids_.insert(id);
                if (picture)
                    pictures_.insert(id);
            }
            sent += copies;
        }
    }

    // The message IDs stored, each with how often.
    std::map<std::string, int> stored() {
        std::map<std::string, int> out;
        const std::string rows = sql("select msg_id from whats_chat_message");
        for (std::size_t start = 0; start < rows.size();) {
            const auto end = rows.find('\n', start);
            ++out[rows.substr(start, end - start)];
            start = end == std::string::npos ? rows.size() : end + 1;
        }
        return out;
    }

    // Every file under the chats' media folders: final names must hold the whole picture;
    // temporary files of a write that a kill cut short are counted.
    int checkMediaFiles() {
        int temporary = 0;
        const fs::path folder = home_.path() / "brevant/resources/message";
        if (!fs::exists(folder))
            return 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".kestrune-") && name.ends_with(".tmp")) {
                ++temporary;
                continue;
            }
            EXPECT_TRUE(support::ReadFile(entry.path()) == bytes_)
                << entry.path() << " holds " << fs::file_size(entry.path()) << " bytes, not the "
                << bytes_.size() << " of the picture";
        }
        return temporary;
    }

    // The network delivers what it still holds; then nothing waits for an acknowledgement.
    void awaitAll() {
        const auto limit = FullRun() ? 600s : 60s;
        EXPECT_TRUE(support::Eventually([&] { return stored().size() >= ids_.size(); }, limit))
            << stored().size() << " of " << ids_.size() << " stored";
        EXPECT_TRUE(support::Eventually([&] { return pending() == 0; }, 30s)) << pending();
    }

    // The service's log entries that name the text, one a line.
    std::string loggedAbout(const std::string& text) {
        std::string out;
        for (const auto& entry : support::LogEntries(home_.path())) {
            const std::string line = entry.dump();
            if (line.find(text) != std::string::npos)
                out += line.substr(0, 400) + "\n";
        }
        return out;
    }

    std::string group_;
    const std::string bytes_ = pictureBytes();
    const std::string picture_ = base::Base64Encode(bytes_);
    std::set<std::string> ids_, pictures_;
    std::set<std::string> delivered_;
};

TEST_F(Crash, KilledAtRandomMomentsItKeepsEveryMessageOnceQueuedAndWhole) {
    const Sizes& sizes = RunSizes();
    const int rounds = sizes.kills + 1;
    std::uniform_int_distribution<int> moment(0, FullRun() ? 3000 : 1200);
    int answers = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int count = sizes.messages / rounds + (round < sizes.messages % rounds ? 1 : 0);
        const auto killAt = std::chrono::milliseconds(moment(random()));
        FrontEnd front(std::move(st_), svc_->port(), cid(), chats());
        std::thread network([&] { arrive("R" + std::to_string(round), count); });
        if (round < sizes.kills) {
            std::this_thread::sleep_for(killAt);
            kill();
        }
        network.join();
        if (round == sizes.kills)
            awaitAll();
        front.Stop();
        answers += front.Answers();
        // The backend's request list keeps its last 10,000 requests: read in every round.
        const auto now = delivered();
        delivered_.insert(now.begin(), now.end());
        if (round < sizes.kills) {
            start();
            EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
            resume();
        }
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");

    // Each message once; none that the network did not send (the group's notices aside).
    const auto rows = stored();
    int missing = 0;
    for (const auto& id : ids_) {
        const auto it = rows.find(id);
        missing += it == rows.end() ? 1 : 0;
        EXPECT_TRUE(it == rows.end() || it->second == 1) << id << " stored " << it->second;
    }
    EXPECT_EQ(missing, 0);
    for (const auto& [id, times] : rows)
        EXPECT_EQ(times, 1) << id;

    // Each on its way to the backend: delivered or still queued. The queue is read first: a task
    // is deleted only once the backend has its record, so one gone from it by then is delivered.
    const auto waiting = queued();
    const auto now = delivered();
    delivered_.insert(now.begin(), now.end());
    int lost = 0;
    for (const auto& id : ids_) {
        if (!delivered_.contains(id) && !waiting.contains(id)) {
            ++lost;
            ADD_FAILURE() << id << " is neither queued nor delivered; stored as "
                          << sql("select chat_jid,sender_jid,msg_type,status,file_url,created_time "
                                 "from whats_chat_message where msg_id='" +
                                 id + "'")
                          << loggedAbout(id);
        }
    }

    // Every picture stored with its file, and every file under its final name whole.
    const std::string noFile = sql(
        "select count(*) from whats_chat_message where msg_type='ImageMessage' and file_url=''");
    EXPECT_EQ(noFile, "0\n");
    const int temporary = checkMediaFiles();

    std::cout << ids_.size() << " messages (" << pictures_.size() << " pictures), " << sizes.kills
              << " kills, " << answers << " answers to the front end, " << delivered_.size()
              << " records delivered, " << waiting.size() << " still queued, " << lost << " lost, "
              << temporary << " temporary files left by kills" << std::endl;
}

// A new device whose bootstrap comes after the pairing's own, as a phone sends a long history.
class HistoryCrash : public Whole {
  protected:
    void SetUp() override {
        Whole::SetUp();
        start();
        pair();
    }

    static constexpr int kChats = 120;
    static constexpr int kPerChat = 40;

    static std::string chat(int c) {
        return "86136" + std::to_string(20000000 + c) + "@s.whatsapp.net";
    }

    static json conversations() {
        json list = json::array();
        for (int c = 0; c < kChats; ++c) {
            json messages = json::array();
            for (int m = 0; m < kPerChat; ++m) {
                json info = {{"key",
                              {{"remoteJid", chat(c)},
                               {"fromMe", m % 3 == 0},
                               {"id", "B" + std::to_string(c) + "-" + std::to_string(m)}}},
                             {"message", {{"conversation", "history " + std::to_string(m)}}},
                             {"messageTimestamp", 1714557600 - c * 1000 - m}};
                messages.push_back({{"message", std::move(info)}});
            }
            list.push_back({{"id", chat(c)},
                            {"conversationTimestamp", 1714557600 - c * 1000},
                            {"messages", std::move(messages)}});
        }
        return list;
    }

    int storedMessages() {
        const std::string n = sql("select count(*) from whats_chat_message where msg_id like 'B%'");
        return n.empty() ? 0 : std::stoi(n);
    }
};

// kill -9 while a bootstrap batch is being stored, each time once more of it is stored than at the
// kill before: after each start the database is whole, and once the network has delivered the
// batch again every conversation has its chat and each of its messages once, with its sync task.
TEST_F(HistoryCrash, KilledInTheMiddleOfABootstrapItStoresTheWholeHistoryOnce) {
    control("history", {{"device", device_}, {"syncType", 0}, {"conversations", conversations()}});
    const int total = kChats * kPerChat;
    int before = 0;
    std::vector<int> atKills;
    for (int kills = 0; kills < 2; ++kills) {
        // A machine fast enough may store the whole batch before the kill comes.
        ASSERT_TRUE(support::Eventually(
            [&] {
                const int now = storedMessages();
                return now > before || now == total;
            },
            30s));
        kill();
        before = storedMessages();
        atKills.push_back(before);
        // A conversation's messages commit together: a kill leaves whole conversations.
        EXPECT_EQ(before % kPerChat, 0) << before;
        start();
        EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
        resume();
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_TRUE(support::Eventually([&] { return storedMessages() >= total; }, 60s))
        << storedMessages() << " of " << total;
    EXPECT_TRUE(support::Eventually([&] { return pending() == 0; }, 30s)) << pending();
    EXPECT_EQ(sql("select count(*) from (select msg_id from whats_chat_message where msg_id like "
                  "'B%' group by msg_id having count(*) > 1)"),
              "0\n");
    EXPECT_EQ(sql("select count(*) from whats_chat_list where chat_jid like '86136200%' and "
                  "is_del=0"),
              std::to_string(kChats) + "\n");
    // Every received message of the history has its task, queued or delivered.
    const auto waiting = queued();
    const auto now = delivered();
    int untasked = 0;
    for (int c = 0; c < kChats; ++c) {
        for (int m = 0; m < kPerChat; ++m) {
            const std::string id = "B" + std::to_string(c) + "-" + std::to_string(m);
            untasked += waiting.contains(id) || now.contains(id) ? 0 : 1;
        }
    }
    EXPECT_EQ(untasked, 0);
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    std::cout << "stored at the kills: " << atKills[0] << ", " << atKills[1] << " of " << total
              << std::endl;
}

}  // namespace
}  // namespace reliability
