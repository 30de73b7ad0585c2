// The requests of a client that wait for their answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "proto/wire.pb.h"

namespace wa::internal {

// The answer to a request: the network's response (which may carry the network's own error), or
// the text of why none came.
using RequestAnswer = std::expected<wire::Response, std::string>;

// Pending requests by id. A request is entered before its frame goes out, so that an answer can
// never come before its entry; it leaves the table when answered, failed or timed out, and an
// answer that finds no entry is dropped.
//
// All members are safe from any thread: requests wait on the threads that make them, answers
// come on the I/O thread.
class RequestTable {
  public:
    // A request's place in the table; its id goes on the request's frame.
    struct Ticket {
        uint64_t Id = 0;
        std::future<RequestAnswer> Answer;
    };

    // Enters a request under a new id, never 0 (the id of pushes).
    Ticket Open();
    // Waits at most timeout for the answer to the ticket's request; "request timed out" after
    // that, and the entry is gone.
    RequestAnswer Await(Ticket ticket, std::chrono::milliseconds timeout);
    // Answers request id; false when it is not waiting (timed out, failed, or never made).
    bool Complete(uint64_t id, wire::Response response);
    // Fails request id with error; false when it is not waiting.
    bool Fail(uint64_t id, const std::string& error);
    // Fails every waiting request with error (the connection is gone).
    void FailAll(const std::string& error);
    // How many requests wait for their answers.
    std::size_t Waiting() const;

  private:
    std::optional<std::promise<RequestAnswer>> take(uint64_t id);

    std::atomic<uint64_t> lastId_{0};
    base::Guarded<std::map<uint64_t, std::promise<RequestAnswer>>> waiting_;
};

}  // namespace wa::internal
