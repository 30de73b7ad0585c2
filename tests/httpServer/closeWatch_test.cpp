// The server's close watch on its own, over real TCP connections on the loopback.
#include "closeWatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using httpServer::detail::CloseWatch;

// One accepted connection: the server's side, which is watched, and the client's.
struct Pair {
    int server = -1;
    int client = -1;

    Pair() = default;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        closeServer();
        closeClient();
    }
    void closeServer() {
        if (server >= 0)
            ::close(server);
        server = -1;
    }
    void closeClient() {
        if (client >= 0)
            ::close(client);
        client = -1;
    }
    // The client goes away with a reset instead of an orderly close.
    void resetClient() {
        const linger now{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        closeClient();
    }
    void clientSends(const char* bytes) const {
        ASSERT_EQ(::send(client, bytes, std::strlen(bytes), 0),
                  static_cast<ssize_t>(std::strlen(bytes)));
    }
};

// A listening socket on the loopback that hands out connected pairs.
class Loopback {
  public:
    Loopback() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
        }
        address_ = address;
    }
    ~Loopback() { ::close(fd_); }

    std::unique_ptr<Pair> Connect() const {
        auto pair = std::make_unique<Pair>();
        pair->client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(
            ::connect(pair->client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_),
            0);
        pair->server = ::accept(fd_, nullptr, nullptr);
        EXPECT_GE(pair->server, 0);
        return pair;
    }

  private:
    int fd_ = -1;
    sockaddr_in address_{};
};

// Many connections on one watch, each client doing one of these: only the ones that went away
// wake their stream, each once, whatever bytes came before.
TEST(CloseWatchTest, OnlyConnectionsWhoseClientWentAwayWakeTheirStream) {
    enum class Client { Stays, SendsBytes, Closes, SendsBytesThenCloses, Resets };
    struct Kind {
        Client client;
        bool wakes;
    };
    const Kind kinds[] = {
        {Client::Stays, false}, {Client::SendsBytes, false},
        {Client::Closes, true}, {Client::SendsBytesThenCloses, true},
        {Client::Resets, true},
    };
    constexpr int kKinds = std::size(kinds);
    constexpr int kConnections = 200;
    Loopback loopback;
    CloseWatch watch;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<uint64_t> ids;
    auto wakes = std::make_shared<std::vector<std::atomic<int>>>(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        pairs.push_back(loopback.Connect());
        ids.push_back(watch.Add(pairs.back()->server, [wakes, i] { ++(*wakes)[i]; }));
        ASSERT_NE(ids.back(), 0u);
    }
    int expected = 0;
    for (int i = 0; i < kConnections; ++i) {
        const Kind& kind = kinds[i % kKinds];
        expected += kind.wakes ? 1 : 0;
        Pair& pair = *pairs[i];
        switch (kind.client) {
            case Client::Stays:
                break;
            case Client::SendsBytes:
                pair.clientSends("GET /next HTTP/1.1\r\n\r\n");
                break;
            case Client::Closes:
                pair.closeClient();
                break;
            case Client::SendsBytesThenCloses:
                pair.clientSends("GET /next HTTP/1.1\r\n\r\n");
                pair.closeClient();
                break;
            case Client::Resets:
                pair.resetClient();
                break;
        }
    }
    const auto woken = [&] {
        int n = 0;
        for (const auto& w : *wakes)
            n += w.load() > 0 ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(support::Eventually([&] { return woken() == expected; }, 10s))
        << woken() << " of " << expected << " woken";
    // Bytes that came while the closes were seen have had their time to wake anything.
    for (int i = 0; i < kConnections; i += kKinds)
        pairs[i + 1]->clientSends("more");
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*wakes)[i].load(), kinds[i % kKinds].wakes ? 1 : 0);
    }
    for (auto id : ids)
        watch.Remove(id);
}

// The watch keeps to the connection it was given: once the watched descriptor is closed and its
// number taken by a new connection, each connection's close wakes its own stream only.
TEST(CloseWatchTest, AReusedDescriptorIsNotTakenForTheOldConnection) {
    Loopback loopback;
    CloseWatch watch;
    auto oldWakes = std::make_shared<std::atomic<int>>(0);
    auto newWakes = std::make_shared<std::atomic<int>>(0);
    auto old = loopback.Connect();
    const int number = old->server;
    const uint64_t oldId = watch.Add(old->server, [oldWakes] { ++*oldWakes; });
    ASSERT_NE(oldId, 0u);
    old->closeServer();
    auto next = loopback.Connect();
    EXPECT_TRUE(next->server == number || next->client == number)
        << "the number was not reused; the case is weaker";
    const uint64_t newId = watch.Add(next->server, [newWakes] { ++*newWakes; });
    ASSERT_NE(newId, 0u);

    next->closeClient();
    ASSERT_TRUE(support::Eventually([&] { return newWakes->load() == 1; }, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(oldWakes->load(), 0);
    old->closeClient();
    ASSERT_TRUE(support::Eventually([&] { return oldWakes->load() == 1; }, 10s));
    EXPECT_EQ(newWakes->load(), 1);
    watch.Remove(oldId);
    watch.Remove(newId);
}

// Remove while the client's close is being seen: once Remove has returned, nothing is called; and
// the watch ends with connections still registered, whose closes afterwards call nothing.
TEST(CloseWatchTest, NothingIsCalledAfterRemoveOrTheWatchsEnd) {
    Loopback loopback;
    auto late = std::make_shared<std::atomic<int>>(0);
    auto afterEnd = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Pair>> kept;
    {
        CloseWatch watch;
        for (int i = 0; i < 100; ++i) {
            auto pair = loopback.Connect();
            auto removed = std::make_shared<std::atomic<bool>>(false);
            const uint64_t id = watch.Add(pair->server, [removed, late] {
                if (removed->load())
                    ++*late;
            });
            ASSERT_NE(id, 0u);
            pair->closeClient();
            if (i % 2 == 0)
                std::this_thread::yield();
            watch.Remove(id);
            removed->store(true);
            kept.push_back(loopback.Connect());
            ASSERT_NE(watch.Add(kept.back()->server, [afterEnd] { ++*afterEnd; }), 0u);
        }
        std::this_thread::sleep_for(50ms);  // a late call would come now
    }
    for (auto& pair : kept)
        pair->closeClient();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(late->load(), 0);
    EXPECT_EQ(afterEnd->load(), 0);
}

}  // namespace
