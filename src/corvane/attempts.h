// Bounded attempts against the session's WhatsApp client: the network may refuse a request now and
// answer the next, so every request operation of a session tries a fixed number of times, logs
// each failed attempt and gives up after the last.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/guarded.h"
#include "wa/client.h"

namespace corvane {

// Why a series of attempts ended without an answer: the session had no client at the start of an
// attempt (NoClient, Error empty), or every attempt failed (Error: the last attempt's error).
struct GaveUp {
    bool NoClient = false;
    std::string Error;
};

// Calls call(client) with the session's current client up to attempts times, until one succeeds.
// After each failed attempt onFailure(error) runs and then the calling thread sleeps for pause
// (none for zero), the last attempt included. The client is read anew before every attempt, so a
// session that lost its client meanwhile ends the series at once.
//
// An attempt that failed while the client had no connection (it makes the connection again by
// itself after a loss, which takes a second or two) is followed by the next one only once the
// client is connected and logged in again: without the wait every attempt would fail at once, and
// the series would be over long before the connection is back. All the waits of one series
// together end one request time-out of the client after the series began, the time a request
// itself may wait for the login; the attempts after that go on without waiting. Each attempt is
// logged as before, whether it waited or not.
//   call:      std::expected<T, std::string>(wa::Client&)
//   onFailure: void(const std::string& error)
// Blocks at most attempts * (the client's request time-out + pause) + one request time-out.
template <class Call, class OnFailure>
auto TryWithClient(const base::Guarded<std::shared_ptr<wa::Client>>& waClient, int attempts,
                   std::chrono::milliseconds pause, Call&& call, OnFailure&& onFailure)
    -> std::expected<typename std::invoke_result_t<Call&, wa::Client&>::value_type, GaveUp> {
    const auto began = std::chrono::steady_clock::now();
    std::string last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::shared_ptr<wa::Client> client = waClient.Get();
        if (!client)
            return std::unexpected(GaveUp{true, ""});
        auto answer = call(*client);
        if (answer) {
            if constexpr (std::is_void_v<typename decltype(answer)::value_type>)
                return {};
            else
                return std::move(*answer);
        }
        last = answer.error();
        onFailure(last);
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        if (attempt + 1 < attempts && !client->IsConnected())
            (void)client->WaitConnected(began + client->RequestTimeout());
    }
    return std::unexpected(GaveUp{false, last});
}

}  // namespace corvane
