// Account identifiers, JSON texts, UUIDs, the machine's hardware addresses and the data directory.
// Every function here is safe to call from any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "iutils/jsonRecord.h"
#include "wa/types.h"

namespace wa {
class Client;
struct GroupInfo;
}  // namespace wa

namespace iutils {

// ---- JIDs -------------------------------------------------------------------------------------

// The short JID (User "@" Server) of a JID value.
std::string FormatJidStr(const wa::JID& jid);

// The short JID of a JID text: agent and device numbers are dropped, a short JID stays unchanged
// and a text without "@" gives "@" followed by the text. Throws RaisedError when the text does not
// parse.
std::string FormShortJid(std::string_view text);

// The JID value of a JID text. Throws RaisedError when the text does not parse.
wa::JID ParseJidFromStr(std::string_view text);

// The full device JID of the client's own device; empty when there is no client or its device is
// not paired yet.
std::string FormatLoginJid(const wa::Client* client);
// The short JID of the client's own device (the account); empty in the same cases.
std::string FormatCjid(const wa::Client* client);

// The first group of the list whose JID in short form is groupJid; null when none is.
const wa::GroupInfo* IsInGroup(std::string_view groupJid, const std::vector<wa::GroupInfo>& groups);

// Sets the companion properties that a device announces when it pairs: the operating system
// "darwin" and the platform CHROME (1). Process-wide; the same values every time.
void SetDeviceNameAndPlatform();

// ---- JSON -------------------------------------------------------------------------------------

namespace detail {
// Turns nlohmann's compact dump into the service's wire form ("<" ">" "&" U+2028 U+2029 escaped).
std::string escapeDumped(std::string dumped);
// Logs "转json失败" and throws RaisedError with the reason.
[[noreturn]] void toJsonFailed(const std::exception& reason);
}  // namespace detail

// The value's JSON text: compact, UTF-8 (invalid UTF-8 in texts is replaced by U+FFFD), with "<",
// ">", "&", U+2028 and U+2029 inside strings written as \u003c, \u003e, \u0026, \u2028, \u2029.
// Records declared with KESTRUNE_JSON_RECORD keep their declaration order; std::map and
// nlohmann::json objects come in ascending byte order of their keys (an unordered map would not:
// use std::map). When the value cannot be converted, logs "转json失败" and throws RaisedError.
template <class T>
std::string ToJson(const T& value) {
    try {
        const nlohmann::ordered_json j = value;
        return detail::escapeDumped(
            j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const nlohmann::json::exception& e) {
        detail::toJsonFailed(e);
    }
}

using JsonMap = std::map<std::string, nlohmann::json>;

// Decodes a JSON object into a map from member name to value. Integers stay integers (a payload
// decoded and encoded again keeps 3 as 3), other numbers are doubles, nested objects and arrays
// stay JSON values. Any other JSON value (an array, a number, ...) or invalid text gives the error
// text.
std::expected<JsonMap, std::string> JsonStrToMap(std::string_view text);

// ---- UUID, hardware addresses -----------------------------------------------------------------

// A random version 4 UUID: 36 lower-case characters, 8-4-4-4-12 hexadecimal digits joined by "-".
// Throws RaisedError when the random source fails.
std::string Uuid();

// The hardware addresses of the machine's network interfaces, in the order the operating system
// lists them, each once, as lower-case "aa:bb:cc:dd:ee:ff". Interfaces without a hardware address
// (loopback, tunnels, all-zero addresses) are left out. When the interfaces cannot be listed, logs
// "获取mac地址失败%v" and returns the error text.
std::expected<std::vector<std::string>, std::string> GetLocalMac();

// ---- data directory ---------------------------------------------------------------------------

// The home directory of the user running the process: $HOME when it is set and not empty,
// otherwise the user's entry in the password database; an error text when neither gives one.
std::expected<std::string, std::string> HomeDir();

// The data directory: the home directory followed by "/brevant" (no trailing separator). Throws
// RaisedError when the home directory cannot be determined (start-up checks HomeDir() first).
std::string GetCurrentPath();

}  // namespace iutils
