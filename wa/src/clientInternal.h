// Pieces of the client shared by its translation units (and the network server's tests); not part
// of the public API.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wa/client.h"
#include "wa/events.h"
#include "wa/info.h"
#include "wa/logger.h"

namespace wa::wire {
class Event;
class GroupInfo;
}  // namespace wa::wire

namespace wa::internal {

// The visitor of a std::variant made of one lambda per alternative.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

struct WsTarget {
    std::string Scheme;  // "ws"
    std::string Host;    // lower case; an IPv6 address without its brackets
    std::string Port;
    std::string Path;  // with the query
};
// Accepts "ws://host[:port][/path][?query]" as base::ParseUrl reads it (the host also as "[IPv6
// address]", no user information, no fragment); port 80, path "/" by default.
std::optional<WsTarget> ParseWsURL(std::string_view url);
// "http://host:port" of a ws:// URL.
std::string HttpBase(std::string_view wsURL);
std::string ProxyToURL(const ProxyAddress& proxy);

std::string NewMessageID();

// Joins t; on t itself (the last reference to its owner went away on that thread) lets it go
// instead, to end on its own.
void JoinOrDetach(std::thread& t);

std::expected<GroupInfo, std::string> GroupFromWire(const wire::GroupInfo& g);
void GroupToWire(const GroupInfo& info, wire::GroupInfo& out);

// What follows the end of a connection that was not closed on purpose.
enum class AfterEnd {
    // A passing fault: a paired device connects again (when reconnection is on).
    Reconnect,
    // The end is final for this connection's device: pairing is over, the login was refused, the
    // device was unlinked.
    Stay,
    // Another connection of the device took over. Reconnecting would only take the device back
    // from that one, which would then do the same.
    Replaced,
};

// Why a connection ended and what follows.
struct ConnectionEnd {
    std::string Reason;
    AfterEnd Then = AfterEnd::Reconnect;
};

// 2 for the current generation, 1 for the earlier one (the build's schema decides).
uint32_t Generation();
// The library event of a pushed event; none (logged) for one whose JIDs do not parse or whose
// kind is unknown.
std::optional<Event> EventFromWire(const wire::Event& event, Logger& log);

// The header lines that name the device on a media request of method to target (path and query
// on the media server; wa/mediaAuth.h); none for a device that cannot name itself. May be empty.
using MediaIdentity =
    std::function<std::vector<std::string>(std::string_view method, std::string_view target)>;

// The header lines of wa/mediaAuth.h for a device with this JID, signed by sign at time.
std::vector<std::string> MediaIdentityHeaders(
    const std::string& deviceJid, const std::function<std::string(std::string_view)>& sign,
    std::string_view method, std::string_view target, int64_t time);

// The bounds of one media transfer (Client::Upload in wa/client.h).
struct TransferLimits {
    // Connecting, a stall, and the first stretch of the transfer, after which the floor rate holds.
    std::chrono::milliseconds Stall;
    // The whole transfer.
    std::chrono::milliseconds Deadline;
};

// httpBase followed by directPath, or why not (Client::MediaURL).
std::expected<std::string, std::string> MediaURL(const std::string& httpBase,
                                                 std::string_view directPath);

// Both go to the media server at httpBase only, naming the device.
std::expected<UploadResponse, std::string> UploadMedia(
    const std::string& httpBase, const std::string& proxy, TransferLimits limits,
    const MediaIdentity& identity, std::string_view content, MediaType kind, Logger& log);
// A direct path that MediaURL refuses is logged as a warning and fetches nothing.
std::expected<std::string, std::string> DownloadMedia(
    const std::string& httpBase, const std::string& proxy, TransferLimits limits,
    const MediaIdentity& identity, std::string_view directPath, std::string_view mediaKey,
    std::string_view fileEncSHA256, std::string_view fileSHA256, MediaType kind, Logger& log);

}  // namespace wa::internal
