// What the backend client's tests share: one fake backend for the whole program, clients aimed at
// it, and the requests it recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "serverApi/serverApi.h"
#include "support/sandboxProcess.h"

namespace backendtest {

// The sandbox, started on first use and ended when the program ends.
inline support::SandboxProcess& Sandbox() {
    static support::SandboxProcess sandbox(WA_SANDBOX_BIN);
    return sandbox;
}

inline const std::string kToken = "tok-7f3a9c1e-secret";

// A client of the fake backend that sends kToken and sees the hardware addresses A, B.
inline serverApi::Client ClientOf(serverApi::CurlOptions curl = {}, std::string baseUrl = "",
                                  serverApi::MacSource macs = {}) {
    if (curl.CaFile.empty())
        curl.CaFile = Sandbox().CaFile();
    serverApi::ClientOptions options;
    options.BaseUrl = baseUrl.empty() ? Sandbox().BackendUrl() : baseUrl;
    options.Transport = serverApi::NewCurlExchange(curl);
    options.Token = [] { return kToken; };
    options.Macs = macs ? macs : [] {
        return std::expected<std::vector<std::string>, std::string>(
            std::vector<std::string>{"aa:aa:aa:aa:aa:01", "bb:bb:bb:bb:bb:02"});
    };
    return serverApi::Client(std::move(options));
}

// The requests the fake backend received (for one path when given).
inline nlohmann::json Received(const std::string& path = "") {
    return nlohmann::json::parse(Sandbox().Requests(path));
}

// Every test starts with a fake backend that answers by default and has seen nothing.
class BackendTest : public ::testing::Test {
  protected:
    void SetUp() override { Sandbox().Reset(); }
};

}  // namespace backendtest
