// Cost of journalling one event on a session's event thread: one insertion with the whole event as
// JSON, for a small event (a text message) and for large ones (history-sync batches), from one
// session and from several sessions at once (they share the database and wait for each other's
// writes). Also the profile upsert that every chat upsert makes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsProfile.h"
#include "isqlLite/whatsReceiveEvent.h"
#include "support/files.h"
#include "wa/client.h"

namespace {

namespace fs = std::filesystem;

class SizedEvent : public isqlLite::JournalEvent {
  public:
    explicit SizedEvent(size_t bytes)
        : json_(R"({"Info":{"ID":"3EB0C4A1"},"Text":")" + std::string(bytes, 'x') + R"("})") {}
    std::string TypeName() const override { return "Message"; }
    std::string ToJson() const override { return json_; }

  private:
    std::string json_;
};

class PairedClient : public wa::Client {
  public:
    std::optional<wa::JID> DeviceJID() const override {
        return wa::JID{"8613800000000", 0, 7, 0, "s.whatsapp.net"};
    }
    bool IsConnected() const override { return true; }
    bool IsLoggedIn() const override { return true; }
    std::expected<void, std::string> Logout() override { return {}; }
    void Disconnect() override {}
    void RemoveEventHandlers() override {}
};

// One database in a temporary home for the whole program.
struct Store {
    support::TempDir tempHome{"journal-bench"};
    fs::path home = tempHome.path();
    std::unique_ptr<isqlLite::Db> db;
    Store() {
        fs::create_directories(home / "brevant");
        ilog::InitLogger(home.string());
        auto opened = isqlLite::Open(isqlLite::ConnectionString(home.string()));
        if (!opened)
            std::abort();
        db = std::move(*opened);
        isqlLite::localDb = db.get();
        isqlLite::createTable();
        isqlLite::CreateIndex();
    }
    ~Store() {
        isqlLite::localDb = nullptr;
        db.reset();
    }
};

Store& store() {
    static Store s;
    return s;
}

void BM_Journal(benchmark::State& state) {
    store();
    const SizedEvent event(static_cast<size_t>(state.range(0)));
    const PairedClient client;
    for (auto _ : state)
        isqlLite::SaveWhatsRecevieEvent(&event, &client);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Journal)->Arg(256)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_Journal)->Arg(256)->Threads(4)->UseRealTime();

void BM_UpsertProfile(benchmark::State& state) {
    store();
    int64_t n = 0;
    for (auto _ : state) {
        // A push name only: the row is written, no task is queued.
        isqlLite::UpsertWhatsProfile("", "annie" + std::to_string(n % 50), "",
                                     std::to_string(n % 500) + "@s.whatsapp.net",
                                     "8613800000000@s.whatsapp.net");
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertProfile)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
