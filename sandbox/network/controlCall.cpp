/*
 * Reads the members of a control call's JSON body and resolves the names in it to phones, JIDs,
 * devices and groups of the world. The body readers treat an explicit null like an absent member
 * and refuse a wrong JSON type with a 400 that carries the member's name; the lookups in the world
 * throw a 404 when nothing matches. A handler that does all this reading before its first change
 * leaves the world as it was when a call is refused.
 */
#include "sandbox/network/controlCall.h"

#include "sandbox/network/support.h"
#include "sandbox/network/world.h"
#include "wa/types.h"

namespace sandbox::control {

using json = nlohmann::json;

std::string str(const json& body, const char* key, bool required) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) {
        // Only absence and null are refused here: a member that is present but empty passes as "".
        if (required)
            throw ApiError{400, std::string("missing ") + key};
        return "";
    }
    if (it->is_string())
        return it->get<std::string>();
    // The number 4915 becomes the text "4915"; 4915.0 is a floating-point value to nlohmann::json
    // and ends in the 400 below.
    if (it->is_number_integer())
        return std::to_string(it->get<int64_t>());
    throw ApiError{400, std::string(key) + " must be a string"};
}

std::vector<std::string> strList(const json& body, const char* key) {
    std::vector<std::string> out;
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return out;
    if (!it->is_array())
        throw ApiError{400, std::string(key) + " must be an array"};
    for (const auto& v : *it) {
        if (v.is_string())
            out.push_back(v.get<std::string>());
        else if (v.is_number_integer())
            out.push_back(std::to_string(v.get<int64_t>()));
        else
            throw ApiError{400, std::string(key) + " must hold strings"};
    }
    return out;
}

int64_t num(const json& body, const char* key, int64_t fallback) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return fallback;
    // Fractions pass and lose their decimals in the conversion: 2.7 gives 2.
    if (!it->is_number())
        throw ApiError{400, std::string(key) + " must be a number"};
    return it->get<int64_t>();
}

std::optional<int64_t> whole(const json& body, const char* key, int64_t lo, int64_t hi,
                             const char* range) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    // The type test comes first, since get on a string or an array would throw nlohmann's own
    // exception instead of ApiError.
    if (!it->is_number_integer() || it->get<int64_t>() < lo || it->get<int64_t>() > hi)
        throw ApiError{400, std::string(key) + " must be a whole number " + range};
    return it->get<int64_t>();
}

bool has(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && !it->is_null();
}

bool flag(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw ApiError{400, std::string(key) + " must be true or false"};
    return it->get<bool>();
}

std::string needAccount(const World& w, const std::string& text) {
    auto p = w.AccountPhone(text);
    if (!p)
        throw ApiError{404, "no account " + text};
    return *p;
}

std::string needUser(const std::string& text) {
    std::string j = userJid(text);
    if (j.empty())
        throw ApiError{400, "not a phone or JID: " + text};
    return j;
}

std::vector<std::string> targetDevices(World& w, const std::string& text) {
    auto jid = wa::ParseJID(text);
    if (jid && w.devices.count(jid->String()))
        return {jid->String()};
    // A JID that parses but names no linked device still gets its chance as an account. An account
    // without devices gives an empty list, not an error.
    auto p = w.AccountPhone(text);
    if (!p)
        throw ApiError{404, "no device " + text};
    return w.accounts[*p].devices;
}

Group& needGroup(World& w, const std::string& text) {
    auto jid = wa::ParseJID(text);
    auto g = jid ? w.groups.find(jid->ToNonAD().ShortString()) : w.groups.end();
    if (g == w.groups.end())
        throw ApiError{404, "no group " + text};
    return g->second;
}

std::optional<std::string> optionalStr(const json& body, const char* key) {
    if (!has(body, key))
        return std::nullopt;
    return str(body, key);
}

}  // namespace sandbox::control
