/*
 * Turns JIDs into the text forms used as keys elsewhere, finishes and decodes JSON texts, and asks
 * the operating system and OpenSSL for interface addresses, random bytes and the home directory.
 * Failures travel in two ways: functions that return a plain value raise, while those that return
 * std::expected hand the error text back. The two styles meet where a raising function wraps
 * another, as GetCurrentPath does with HomeDir. No results are cached between calls, so a changed
 * environment or network shows up in the next call.
 */
#include "iutils/commonUtil.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#if defined(__linux__)
#include <net/if_arp.h>
#include <netpacket/packet.h>
#ifndef ARPHRD_IP6GRE
#define ARPHRD_IP6GRE 823  // GRE over IPv6; newer than the C library's header
#endif
#elif defined(__APPLE__)
#include <net/if_dl.h>
#include <net/if_types.h>
#endif

#include "ilog/ilog.h"
#include "iutils/raise.h"
#include "wa/client.h"
#include "wa/info.h"

namespace iutils {

// ---- JIDs -------------------------------------------------------------------------------------

std::string FormatJidStr(const wa::JID& jid) {
    return jid.ShortString();
}

// Raise does not return, so the dereference at the end is reached only with a parsed JID.
wa::JID ParseJidFromStr(std::string_view text) {
    auto jid = wa::ParseJID(text);
    if (!jid)
        Raise(jid.error());
    return *std::move(jid);
}

std::string FormShortJid(std::string_view text) {
    return ParseJidFromStr(text).ShortString();
}

// A missing client and an unpaired device both give empty text, so a caller cannot tell them
// apart. FormatCjid follows the same path but drops the device part.
std::string FormatLoginJid(const wa::Client* client) {
    if (!client)
        return "";
    auto jid = client->DeviceJID();
    return jid ? jid->String() : "";
}

std::string FormatCjid(const wa::Client* client) {
    if (!client)
        return "";
    auto jid = client->DeviceJID();
    return jid ? FormatJidStr(*jid) : "";
}

// The result points into the caller's vector and is valid only while that vector lives and is not
// reallocated.
const wa::GroupInfo* IsInGroup(std::string_view groupJid,
                               const std::vector<wa::GroupInfo>& groups) {
    for (const auto& group : groups) {
        // The comparison is on exact text, so groupJid must already be in short form to match.
        if (FormatJidStr(group.Jid) == groupJid)
            return &group;
    }
    return nullptr;
}

// ---- JSON -------------------------------------------------------------------------------------

namespace detail {

std::string escapeDumped(std::string dumped) {
    // Outside strings a JSON text holds none of these characters, so one pass over the whole
    // text escapes exactly those inside strings.
    std::string out;
    // An eighth more is only a first guess (800 bytes reserve 900). One escaped "<" grows from 1
    // byte to 6, and the string reallocates if there are many.
    out.reserve(dumped.size() + dumped.size() / 8);
    for (std::size_t i = 0; i < dumped.size(); ++i) {
        const char c = dumped[i];
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            // E2 also starts other characters, such as the euro sign (E2 82 AC), so the two bytes
            // after it decide. The length test keeps that look-ahead inside the text.
            case '\xE2':
                // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
                if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
                    (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
                    out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    // Together with the loop's own step this passes all three bytes of the
                    // character.
                    i += 2;
                } else {
                    out += c;
                }
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Called from the catch block of ToJson. The log gets the fixed text only; the reason travels in
// the raised error.
void toJsonFailed(const std::exception& reason) {
    ilog::Log("转json失败");
    Raise(std::string("转json失败: ") + reason.what());
}

}  // namespace detail

std::expected<JsonMap, std::string> JsonStrToMap(std::string_view text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Valid JSON is not enough: "[1]" ends here with "cannot decode a JSON array into a map",
    // while "{}" passes and gives an empty map.
    if (!parsed.is_object()) {
        return std::unexpected(std::string("cannot decode a JSON ") + parsed.type_name() +
                               " into a map");
    }
    JsonMap map;
    // The values can be moved out because parsed is local and is dropped right after.
    for (auto& [key, value] : parsed.items())
        map.emplace(key, std::move(value));
    return map;
}

// ---- UUID, hardware addresses -----------------------------------------------------------------

std::string Uuid() {
    unsigned char b[16];
    // RAND_bytes reports success only as 1, and the buffer must not be used after any other
    // result.
    if (RAND_bytes(b, sizeof b) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        Raise(std::string("random source failed: ") + reason);
    }
    // The low four bits stay random: a7 becomes 47, so the third group starts with "4".
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become 10: c5 becomes 85, so the fourth group starts with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives 8-4-4-4-12 digits and, with 32
        // digits and 4 hyphens, the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

namespace {

// A hardware address as lower-case hexadecimal bytes joined by ":"; empty when the address is
// absent or all zero (loopback and some virtual interfaces report zeros).
std::string formatHardwareAddress(const unsigned char* bytes, std::size_t length) {
    // Stays false for a length of 0 too, so an absent address takes the same exit as an all-zero
    // one.
    bool nonZero = false;
    for (std::size_t i = 0; i < length; ++i)
        nonZero = nonZero || bytes[i] != 0;
    if (!nonZero)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0)
            out += ':';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0f];
    }
    return out;
}

// The interface's hardware address, or empty when this entry does not carry one.
std::string hardwareAddressOf(const ifaddrs& entry) {
    // ifa_addr may be null for an interface without an address, so it is tested before its family
    // is read.
    if (entry.ifa_addr == nullptr || (entry.ifa_flags & IFF_LOOPBACK) != 0)
        return {};
#if defined(__linux__)
    // getifaddrs lists an interface once per address; only the AF_PACKET entry holds the hardware
    // address, not the IPv4 and IPv6 ones.
    if (entry.ifa_addr->sa_family != AF_PACKET)
        return {};
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
    switch (ll->sll_hatype) {
        // Tunnels report their endpoint's IP address, not a hardware address.
        case ARPHRD_LOOPBACK:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
        case ARPHRD_NONE:
        case ARPHRD_VOID:
            return {};
        default:
            break;
    }
    // sll_addr has room for 8 bytes, so a longer reported length, such as 20, is cut to 8 to keep
    // the read inside the field.
    const std::size_t length = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
    return formatHardwareAddress(ll->sll_addr, length);
#elif defined(__APPLE__)
    if (entry.ifa_addr->sa_family != AF_LINK)
        return {};
    const auto* dl = reinterpret_cast<const sockaddr_dl*>(entry.ifa_addr);
    if (dl->sdl_type == IFT_LOOP || dl->sdl_type == IFT_GIF || dl->sdl_type == IFT_STF)
        return {};
    // LLADDR skips the interface name, which is stored in front of the address in the same data
    // field.
    return formatHardwareAddress(reinterpret_cast<const unsigned char*>(LLADDR(dl)), dl->sdl_alen);
#else
    return {};
#endif
}

}  // namespace

std::expected<std::vector<std::string>, std::string> GetLocalMac() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // The error text is taken before logging, since later calls may change errno.
        std::string reason = std::string("getifaddrs: ") + std::strerror(errno);
        ilog::Log("获取mac地址失败%v", reason);
        return std::unexpected(std::move(reason));
    }
    // Frees the list on every way out, including an exception; the entries walked below belong to
    // it.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    std::vector<std::string> addresses;
    std::set<std::string> seen;  // interface names already listed
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        std::string address = hardwareAddressOf(*entry);
        if (address.empty())
            continue;
        // The name is recorded only after an address was found, so an interface's IP entries do
        // not use it up before its hardware entry comes.
        if (!seen.insert(entry->ifa_name ? entry->ifa_name : "").second)
            continue;
        addresses.push_back(std::move(address));
    }
    return addresses;
}

// ---- data directory ---------------------------------------------------------------------------

std::expected<std::string, std::string> HomeDir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; the search then starts at 1024 bytes, and
    // eight doubling attempts reach 131072.
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    // The entry's texts must fit the buffer; grow it a few times, not without end.
    for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        // getpwuid_r returns its error number instead of setting errno, so rc is what gets
        // compared and put into words.
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE)
            continue;
        if (rc != 0) {
            return std::unexpected(std::string("cannot look up the current user: ") +
                                   std::strerror(rc));
        }
        // A return of 0 with a null found means that the lookup worked but the user has no entry.
        if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
            return std::unexpected(std::string("the current user has no home directory"));
        }
        // pw_dir points into buffer, which ends with this loop pass, so the text is copied out
        // here.
        return std::string(found->pw_dir);
    }
    return std::unexpected(std::string("cannot look up the current user: entry too large"));
}

// Only builds the path, "/home/a" giving "/home/a/brevant"; it does not create the folder or check
// that it exists.
std::string GetCurrentPath() {
    auto home = HomeDir();
    if (!home)
        Raise(home.error());
    return *home + "/brevant";
}

}  // namespace iutils
