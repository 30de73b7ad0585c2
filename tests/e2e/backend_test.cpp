// The service against a real fake backend: the settings that aim it there, and the token.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "support/http.h"
#include "support/logReader.h"

using namespace std::chrono_literals;

TEST(Backend, ServiceAimedAtTheSandboxTakesTheTokenAndNeverShowsIt) {
    e2e::SandboxProcess sandbox;
    e2e::Service service({.env = {"KESTRUNE_BACKEND_URL=" + sandbox.BackendUrl(),
                                  "KESTRUNE_CA_FILE=" + sandbox.CaFile()}});
    const std::string secret = "e2e-token-5b1d77c0";

    auto token = support::Post(service.port(), "/api/token", R"({"token":")" + secret + R"("})");
    EXPECT_EQ(token.Status, 200);

    // A stream whose device never paired ends without a logout call: there is no account to
    // report to the backend.
    {
        e2e::EventStream stream(service.port());
        EXPECT_FALSE(stream.Head().empty());
        EXPECT_TRUE(stream.Next().has_value());
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sandbox.Requests(), "[]");

    const std::string log = support::CurrentLogText(service.home());
    EXPECT_NE(log.find("接收到了新的token"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(service.err().find(secret), std::string::npos);
    EXPECT_EQ(service.out().find(secret), std::string::npos);
}
