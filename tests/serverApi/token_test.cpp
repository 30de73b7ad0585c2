// The service's own calls: settings and the process-wide token.
#include <atomic>
#include <set>
#include <thread>

#include "backendTest.h"
#include "iglobal/httpToken.h"
#include "iglobal/settings.h"

using backendtest::BackendTest;
using backendtest::Received;

namespace {

// Fixture for the calls made through serverApi's free functions, which take no client and so
// depend on the process-wide settings and token. SetUp points the settings at the sandbox backend
// and its CA file; TearDown resets both settings and token, so that neither leaks into the next
// test.
class ServiceCalls : public BackendTest {
  protected:
    void SetUp() override {
        BackendTest::SetUp();
        iglobal::Settings settings;
        settings.BackendUrl = backendtest::Sandbox().BackendUrl();
        settings.CaFile = backendtest::Sandbox().CaFile();
        iglobal::SetCurrentSettings(settings);
    }
    void TearDown() override {
        iglobal::SetCurrentSettings(iglobal::Settings{});
        iglobal::HttpToken.Set("");
    }
};

TEST_F(ServiceCalls, UseTheBackendOfTheSettingsAndTheCurrentToken) {
    iglobal::HttpToken.Set("first");
    ASSERT_EQ(serverApi::RefreshLogin("a@s.whatsapp.net", "a:1@s.whatsapp.net"), true);
    // Only the token changes between the two calls, so the second header shows that it is looked
    // up per call and not kept from the first.
    iglobal::HttpToken.Set("second");
    ASSERT_EQ(serverApi::QueryChatIsReplay("c@s.whatsapp.net", "a@s.whatsapp.net"), true);

    auto got = Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["headers"]["Authorization"], "first");
    EXPECT_EQ(got[1]["headers"]["Authorization"], "second");
}

TEST_F(ServiceCalls, WithoutBackendUrlNothingIsSent) {
    // Replaces what SetUp stored. The failure shows in two forms: WaLoginOut gives back an error,
    // while QueryProfileOssUrl returns a plain string and can only come back empty.
    iglobal::SetCurrentSettings(iglobal::Settings{});
    EXPECT_FALSE(serverApi::WaLoginOut("a@s.whatsapp.net", "a:1@s.whatsapp.net").has_value());
    EXPECT_EQ(serverApi::QueryProfileOssUrl({{"headUrl", "/x.jpg"}}), "");
    EXPECT_TRUE(Received().empty());
}

// A token replaced while calls are under way: each call carries one of the two whole, never a mix
// or a cut-off value.
TEST_F(ServiceCalls, ATokenReplacedDuringCallsIsSentOldOrNewWhole) {
    // The two values differ in length, 3000 against 2004, and in their letters, so a mix or a cut
    // equals neither; the size printed on failure helps to tell which it was.
    const std::string oldToken(3000, 'o');
    const std::string newToken = std::string(2000, 'n') + "-new";
    iglobal::HttpToken.Set(oldToken);

    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (bool useNew = true; !stop; useNew = !useNew)
            iglobal::HttpToken.Set(useNew ? newToken : oldToken);
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([] {
            for (int i = 0; i < 8; ++i)
                (void)serverApi::SaveNewMessage({iutils::JsonMap{{"msgId", std::to_string(i)}}});
        });
    }
    for (auto& caller : callers)
        caller.join();
    // Set only after the callers are joined, so that the token keeps changing until the last call
    // is done; the flipper's loop has no other end.
    stop = true;
    flipper.join();

    auto got = Received("/whatsapp/whatsChatMessage/upsert");
    // Four threads of eight calls make 32. The callers discard their results, so this count is
    // what catches a call that failed before sending.
    ASSERT_EQ(got.size(), 32u);
    for (const auto& request : got) {
        const std::string sent = request["headers"]["Authorization"];
        EXPECT_TRUE(sent == oldToken || sent == newToken) << sent.size();
    }
}

}  // namespace
