// One control call as its handler sees it, and the steps every handler reads a call with: the
// members of its body and what they name in the world. Each throws ApiError for what it refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/network/apiError.h"

namespace sandbox {

struct Group;
struct World;

struct ControlCall {
    nlohmann::json body;  // POST: the JSON object sent; GET: an empty object
    std::string base;     // "http://<Host>", for the URLs an answer holds
    std::function<std::optional<std::string>(std::string_view)> query;  // a query parameter
};

namespace control {

// ---- members of a call's body ----

// A string (a whole number is taken as its digits); "" when absent and not required.
std::string str(const nlohmann::json& body, const char* key, bool required = true);
// A string member when present.
std::optional<std::string> optionalStr(const nlohmann::json& body, const char* key);
// An array of strings (or whole numbers, as their digits); empty when absent.
std::vector<std::string> strList(const nlohmann::json& body, const char* key);
int64_t num(const nlohmann::json& body, const char* key, int64_t fallback);
// A whole number from lo to hi; none when absent. range says which, for the error.
std::optional<int64_t> whole(const nlohmann::json& body, const char* key, int64_t lo, int64_t hi,
                             const char* range);
// Present and not null.
bool has(const nlohmann::json& body, const char* key);
// true or false; false when absent.
bool flag(const nlohmann::json& body, const char* key);

// ---- what a call names ----

// The phone of the account text names (404 when none).
std::string needAccount(const World& w, const std::string& text);
// The user JID of a phone or JID (400 when it is neither).
std::string needUser(const std::string& text);
// A device JID, or a phone / account JID naming all of that account's devices.
std::vector<std::string> targetDevices(World& w, const std::string& text);
Group& needGroup(World& w, const std::string& text);

}  // namespace control

}  // namespace sandbox
