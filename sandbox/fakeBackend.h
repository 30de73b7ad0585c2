// The fake backend: what the service's backend calls are answered with, and what arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/threadSafety.h"

namespace sandbox {

// How the fake backend answers one path. Absent status: 200; absent body: the path's default
// body; absent count: for good.
struct BackendRule {
    std::string Path;
    std::optional<int> Status;
    std::optional<std::string> Body;  // raw text, need not be JSON
    std::chrono::milliseconds Delay{0};
    std::optional<long long> Count;
};

// One request as it arrived. Header names keep the spelling they were sent with.
struct BackendRequest {
    std::chrono::system_clock::time_point At;
    std::string Method;
    std::string Path;
    std::string Query;  // the target's text after "?", as sent; empty when it has none
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
};

struct BackendAnswer {
    int Status = 200;
    std::string Body;
    std::chrono::milliseconds Delay{0};
    std::string ContentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> Headers{};  // besides Server, Content-Type
};

// The rules and the request record. By default each of the eight backend calls answers 200 with
// {"code":"001","data":...,"info":"success"}: data true for the yes/no calls, {"shouldSync":true,
// "canLogin":true} for the login log and "" for the two URL queries; any other path answers 404
// and any method but POST 405, both with {"error": ...}.
//
// Rules for a path apply in the order they were given, counted ones first, each until its count
// is used up; then the rule without count, if any (a new rule without count replaces the earlier
// one of that path); then the default.
//
// Thread-safe: connections of the backend port and the control API use it at the same time.
class FakeBackend {
  public:
    // The rule described by a control-API body {"path", "status"?, "body"?, "delayMs"?,
    // "count"?}, or the text of what is wrong with it.
    static std::expected<BackendRule, std::string> ParseRule(const nlohmann::json& body);

    void AddRule(BackendRule rule);

    // Records the request and picks its answer (using up one call of a counted rule).
    BackendAnswer Answer(BackendRequest request);

    // The recorded requests, oldest first; only those of path when given.
    std::vector<BackendRequest> Requests(const std::optional<std::string>& path) const;

    // The requests as the control API lists them: [{"at", "method", "path", "headers", "body"}].
    static nlohmann::json RequestsJson(const std::vector<BackendRequest>& requests);

    // Forgets all rules and requests.
    void Reset();

    // At most this many requests are kept; the oldest go first.
    static constexpr std::size_t kMaxRequests = 10000;

  private:
    mutable base::Mutex mu_;
    std::map<std::string, std::deque<BackendRule>> counted_ GUARDED_BY(mu_);
    std::map<std::string, BackendRule> lasting_ GUARDED_BY(mu_);
    std::deque<BackendRequest> requests_ GUARDED_BY(mu_);
};

}  // namespace sandbox
