/*
 * Picks the reply to each backend call and records what arrived. ParseRule turns a control-API
 * body into a rule, AddRule files it under its path, and Answer tries a counted rule, then a
 * lasting one, then the built-in default. A rule only changes parts of the default answer. Rules
 * and record share one mutex, held for the whole of each function that touches them; ParseRule and
 * RequestsJson are static and take no lock. A delay is handed back in the answer, not waited for
 * here.
 */
#include "sandbox/fakeBackend.h"

#include "sandbox/jsonText.h"
#include "sandbox/network/support.h"
#include "sandbox/rfc3339.h"

namespace sandbox {

namespace {

using nlohmann::json;

// The data member each of the eight calls answers with when no rule says otherwise.
const std::map<std::string, json, std::less<>>& defaultData() {
    // Built on the first call and only read afterwards. Paths match exactly, so one of these with
    // a trailing slash is an unknown path.
    static const std::map<std::string, json, std::less<>> table = {
        {"/whatsapp/whatsChatMessage/chatIsReplay", true},
        {"/whatsapp/whatsChatMessage/upsert", true},
        {"/whatsapp/whatsChatProfile/upsert", true},
        {"/whatsapp/whatsAppAccount/saveWhatsAppAccountLoginLog",
         json{{"shouldSync", true}, {"canLogin", true}}},
        {"/whatsapp/whatsAppAccount/refresh", true},
        {"/whatsapp/whatsAppAccount/waLoginOut", true},
        {"/whatsapp/whatsChatMessage/queryOss", ""},
        {"/whatsapp/whatsChatProfile/queryOss", ""},
    };
    return table;
}

std::string errorBody(const std::string& text) {
    return jsonText(json{{"error", text}});
}

BackendAnswer defaultAnswer(const BackendRequest& request) {
    // The path is checked before the method: a GET of an unknown path answers 404, a GET of a
    // known one 405.
    auto it = defaultData().find(request.Path);
    if (it == defaultData().end())
        return {.Status = 404, .Body = errorBody("no backend call " + request.Path)};
    if (request.Method != "POST")
        return {.Status = 405, .Body = errorBody("backend calls are POST requests")};
    return {.Status = 200,
            .Body = jsonText(json{{"code", "001"}, {"data", it->second}, {"info", "success"}})};
}

BackendAnswer fromRule(const BackendRule& rule, const BackendRequest& request) {
    BackendAnswer answer = defaultAnswer(request);
    // A body without a status means 200, even where the default is an error: for the unknown path
    // "/x", a rule with only a body answers 200, one with only a delay keeps the 404, and one with
    // only status 500 sends 500 with the 404's error text.
    if (rule.Status)
        answer.Status = *rule.Status;
    else if (rule.Body)
        answer.Status = 200;
    if (rule.Body)
        answer.Body = *rule.Body;
    answer.Delay = rule.Delay;
    return answer;
}

}  // namespace

std::expected<BackendRule, std::string> FakeBackend::ParseRule(const json& body) {
    if (!body.is_object())
        return std::unexpected(std::string("the rule must be a JSON object"));
    BackendRule rule;
    auto path = body.find("path");
    // The type test has to come before get, which throws on a value that is not a string.
    if (path == body.end() || !path->is_string() || !path->get<std::string>().starts_with("/"))
        return std::unexpected(std::string("\"path\" must be a text starting with \"/\""));
    rule.Path = path->get<std::string>();
    for (const auto& [name, value] : body.items()) {
        // A null member counts as absent, whatever its name.
        if (name == "path" || value.is_null())
            continue;
        if (name == "status") {
            // Only JSON integers pass: 200.0 and "200" are refused.
            if (!value.is_number_integer() || value.get<long long>() < 200 ||
                value.get<long long>() > 599) {
                return std::unexpected(
                    std::string("\"status\" must be an integer from 200 to 599"));
            }
            rule.Status = value.get<int>();
        } else if (name == "body") {
            if (!value.is_string())
                return std::unexpected(std::string("\"body\" must be a text (the raw reply)"));
            rule.Body = value.get<std::string>();
        } else if (name == "delayMs") {
            if (!value.is_number_integer() || value.get<long long>() < 0 ||
                value.get<long long>() > kMaxDelayMs) {
                // The limit is spelled out in this text, so it has to change together with
                // kMaxDelayMs.
                return std::unexpected(
                    std::string("\"delayMs\" must be an integer from 0 to 86400000 (a day)"));
            }
            rule.Delay = std::chrono::milliseconds(value.get<long long>());
        } else if (name == "count") {
            if (!value.is_number_integer() || value.get<long long>() < 1)
                return std::unexpected(std::string("\"count\" must be a positive integer"));
            rule.Count = value.get<long long>();
        } else {
            // Refusing unknown names makes a misspelt member show up as an error instead of a rule
            // that silently lacks it.
            return std::unexpected("unknown rule member \"" + name +
                                   "\" (known: path, status, body, delayMs, count)");
        }
    }
    return rule;
}

void FakeBackend::AddRule(BackendRule rule) {
    base::MutexLock lock(mu_);
    if (rule.Count) {
        counted_[rule.Path].push_back(std::move(rule));
    } else {
        // The path is copied because both the map key and the stored rule need it, and the rule is
        // moved in the same call.
        std::string path = rule.Path;
        lasting_.insert_or_assign(std::move(path), std::move(rule));
    }
}

BackendAnswer FakeBackend::Answer(BackendRequest request) {
    base::MutexLock lock(mu_);
    BackendAnswer answer;
    // A used-up queue stays in the map empty, so finding the path is not enough before front().
    if (auto it = counted_.find(request.Path); it != counted_.end() && !it->second.empty()) {
        BackendRule& rule = it->second.front();
        answer = fromRule(rule, request);
        // With Count 2 the first call leaves 1 and the second reaches 0 and removes the rule. The
        // answer is already built, so nothing uses the reference after pop_front.
        if (--*rule.Count <= 0)
            it->second.pop_front();
    } else if (auto lasting = lasting_.find(request.Path); lasting != lasting_.end()) {
        answer = fromRule(lasting->second, request);
    } else {
        answer = defaultAnswer(request);
    }
    // Moved only now, since picking the answer still reads the request.
    requests_.push_back(std::move(request));
    while (requests_.size() > kMaxRequests)
        requests_.pop_front();
    return answer;
}

// Returns copies, so the caller can work on them after the lock is released.
std::vector<BackendRequest> FakeBackend::Requests(const std::optional<std::string>& path) const {
    base::MutexLock lock(mu_);
    std::vector<BackendRequest> out;
    for (const auto& request : requests_) {
        if (!path || request.Path == *path)
            out.push_back(request);
    }
    return out;
}

json FakeBackend::RequestsJson(const std::vector<BackendRequest>& requests) {
    json out = json::array();
    for (const auto& request : requests) {
        json headers = json::object();
        for (const auto& [name, value] : request.Headers) {
            // The lookup is case-sensitive: "X-A: 1" sent twice becomes "1, 1", while "X-A" and
            // "x-a" stay separate members.
            auto it = headers.find(name);
            if (it == headers.end())
                headers[name] = value;
            else
                *it = it->get<std::string>() + ", " + value;
        }
        out.push_back({{"at", rfc3339(request.At)},
                       {"method", request.Method},
                       {"path", request.Path},
                       {"headers", std::move(headers)},
                       {"body", request.Body}});
    }
    return out;
}

void FakeBackend::Reset() {
    base::MutexLock lock(mu_);
    counted_.clear();
    lasting_.clear();
    requests_.clear();
}

}  // namespace sandbox
