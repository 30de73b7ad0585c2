// Messages reach the backend end to end: each build of the service against the sandbox, which
// plays the contacts' phones, the backend and the object store. The jobs keep the service's own
// pace of a task every 5 seconds, so each delivery is waited for up to half a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/logReader.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string kPhone = "8613800000021";
const std::string kBob = "8613900000022";
const std::string kKeyId = "LTAI5tE2eKeyIdAbcdefghij";          // 24 characters
const std::string kSecret = "E2eSecretQ7Wm2Kd9Lx4Rb8Tz1Vc6Nf";  // 30 characters
const std::string kMediaBase = "https://media.example.com/";
const std::string kUpsert = "/whatsapp/whatsChatMessage/upsert";

class Sync : public e2e::PairedAccount {
  protected:
    Sync() : PairedAccount({kPhone, "Alice"}) {}

    void beforeStart() override { setKey(kSecret); }
    std::vector<std::string> settings() override {
        const std::string backendPort = std::to_string(sandbox_.BackendPort());
        return {"KESTRUNE_BACKEND_URL=" + sandbox_.BackendUrl(),
                "KESTRUNE_CA_FILE=" + sandbox_.CaFile(),
                "KESTRUNE_OSS_ENDPOINT=oss.localhost:" + backendPort,
                "KESTRUNE_OSS_BUCKET=kestrune-media",
                "KESTRUNE_OSS_ACCESS_KEY_ID=" + kKeyId,
                "KESTRUNE_OSS_ACCESS_KEY_SECRET=" + kSecret,
                "KESTRUNE_MEDIA_BASE_URL=" + kMediaBase};
    }

    void setKey(const std::string& secret) {
        auto r =
            sandbox_.Request("POST", "/sandbox/oss/keys",
                             json{{"accessKeyId", kKeyId}, {"accessKeySecret", secret}}.dump());
        ASSERT_EQ(r.Status, 200) << r.Body;
    }
    std::string send(const json& body) { return control("messages", body).value("id", ""); }
    std::string image(const std::string& bytes) {
        return send({{"from", kBob},
                     {"to", kPhone},
                     {"media", {{"kind", "image"}, {"dataBase64", base::Base64Encode(bytes)}}}});
    }
    // The record the backend received for the message, waiting for it up to half a minute.
    json delivered(const std::string& msgId) {
        json found;
        support::Eventually(
            [&] {
                for (const auto& request : json::parse(sandbox_.Requests(kUpsert))) {
                    for (const auto& record : json::parse(request["body"].get<std::string>())) {
                        if (record["msgId"] == msgId)
                            found = record;
                    }
                }
                return !found.is_null();
            },
            30s);
        EXPECT_FALSE(found.is_null()) << msgId << " never reached the backend";
        return found;
    }
    json objects() { return json::parse(sandbox_.Request("GET", "/sandbox/oss/objects").Body); }
};

KESTRUNE_BOTH_BUILDS(Sync);

TEST_P(Sync, MessagesReachTheBackendWithTheirMediaUploadedOnceAndNoKeyShows) {
    // A text: as stored, without media members.
    const json text = delivered(send({{"from", kBob}, {"to", kPhone}, {"text", "hello"}}));
    EXPECT_EQ(text["fileUrl"], "");
    EXPECT_FALSE(text.contains("fileContentMd5")) << text;
    EXPECT_FALSE(text.contains("serverFileUrl")) << text;

    // An image: uploaded under the bucket's virtual host and sent with its public URL.
    const json first = delivered(image("the picture"));
    const json stored = objects();
    ASSERT_EQ(stored.size(), 1u) << stored;
    EXPECT_EQ(stored[0]["bucket"], "kestrune-media");
    EXPECT_EQ(stored[0]["contentType"], "image/jpeg");
    EXPECT_EQ(first["fileContentMd5"], stored[0]["md5"]);
    EXPECT_EQ(first["serverFileUrl"], kMediaBase + stored[0]["key"].get<std::string>());

    // The same picture again: the URL comes from the media cache, nothing is uploaded.
    const json second = delivered(image("the picture"));
    EXPECT_EQ(second["serverFileUrl"], first["serverFileUrl"]);
    EXPECT_EQ(objects().size(), 1u);

    // The store now refuses the service's secret: the record goes without a URL.
    setKey("AnotherSecretQ7Wm2Kd9Lx4Rb8Tz1");
    const json refused = delivered(image("another picture"));
    EXPECT_TRUE(refused.contains("fileContentMd5")) << refused;
    EXPECT_FALSE(refused.contains("serverFileUrl")) << refused;
    EXPECT_EQ(objects().size(), 1u);

    const std::string log = support::CurrentLogText(svc_->home());
    EXPECT_NE(log.find("启动定时任务"), std::string::npos);
    EXPECT_NE(log.find("启动定时同步账号信息任务"), std::string::npos);
    EXPECT_NE(log.find("SignatureDoesNotMatch"), std::string::npos);
    for (const auto& output : {log, svc_->out(), svc_->err()}) {
        EXPECT_EQ(output.find(kKeyId), std::string::npos);
        EXPECT_EQ(output.find(kSecret), std::string::npos);
    }
}

// The same with passes 50 ms apart, for tests that watch many passes.
class SyncQuickly : public Sync {
  protected:
    std::vector<std::string> settings() override {
        auto all = Sync::settings();
        all.push_back("KESTRUNE_SYNC_PAUSE_MS=50");
        return all;
    }
    // How many upserts carried the message.
    int offers(const std::string& msgId) {
        int count = 0;
        for (const auto& request : json::parse(sandbox_.Requests(kUpsert))) {
            for (const auto& record : json::parse(request["body"].get<std::string>()))
                count += record["msgId"] == msgId ? 1 : 0;
        }
        return count;
    }
};

KESTRUNE_BOTH_BUILDS(SyncQuickly);

// A task that cannot be read, and one the backend keeps refusing, hold back no other task: the
// first is marked failed, the failed ones take turns.
// The operator's view of the uploads: the status's last outcome and the counters by outcome, and
// no key in either.
TEST_P(SyncQuickly, TheStatusAndTheMetricsTellHowTheUploadsEnded) {
    auto get = [&](const std::string& path) {
        auto r = support::Request(svc_->port(), "GET", path);
        EXPECT_EQ(r.Status, 200) << path;
        for (const auto& secret : {kKeyId, kSecret})
            EXPECT_EQ(r.Body.find(secret), std::string::npos) << path << " tells " << secret;
        return r.Body;
    };
    auto uploads = [&](const std::string& outcome) {
        const std::string metrics = get("/metrics");
        const std::string series = "kestrune_uploads_total{outcome=\"" + outcome + "\"} ";
        const auto at = metrics.find(series);
        EXPECT_NE(at, std::string::npos) << series;
        return at == std::string::npos ? -1 : std::stoi(metrics.substr(at + series.size()));
    };
    EXPECT_TRUE(json::parse(get("/api/status"))["objectStore"].is_null());
    const int okBefore = uploads("ok");

    delivered(image("a picture"));
    json store = json::parse(get("/api/status"))["objectStore"];
    EXPECT_EQ(store["outcome"], "ok") << store;
    EXPECT_EQ(store["httpStatus"], 200) << store;
    EXPECT_EQ(uploads("ok"), okBefore + 1);

    setKey("AnotherSecretQ7Wm2Kd9Lx4Rb8Tz1");
    const int refusedBefore = uploads("httpError");
    delivered(image("another picture"));
    store = json::parse(get("/api/status"))["objectStore"];
    EXPECT_EQ(store["outcome"], "httpError") << store;
    EXPECT_EQ(store["httpStatus"], 403) << store;
    EXPECT_EQ(uploads("httpError"), refusedBefore + 1);
    EXPECT_EQ(uploads("ok"), okBefore + 1);
}

TEST_P(SyncQuickly, AnUnreadableTaskAndARefusedOneHoldBackNoOther) {
    sandbox_.AddRule(json{{"path", kUpsert}, {"status", 500}}.dump());
    sql("insert into whats_task_quene(task_code,task_type,status,created_time) "
        "values('{broken','newMessage',0,datetime('now','localtime'))");
    const std::string first = send({{"from", kBob}, {"to", kPhone}, {"text", "first"}});
    ASSERT_TRUE(support::Eventually([&] { return offers(first) >= 3; }, 10s));
    const std::string second = send({{"from", kBob}, {"to", kPhone}, {"text", "second"}});
    EXPECT_TRUE(support::Eventually([&] { return offers(second) >= 3; }, 10s))
        << "the task refused first took every turn";
    EXPECT_EQ(logged("任务队列中的任务无法解析,标记为失败 task_id=").empty(), false);

    sandbox_.AddRule(json{{"path", kUpsert}, {"status", 200}}.dump());
    delivered(first);
    delivered(second);
    EXPECT_TRUE(support::Eventually(
        [&] { return sql("select status||':'||task_code from whats_task_quene") == "2:{broken\n"; },
        10s))
        << sql("select * from whats_task_quene");
}

}  // namespace
