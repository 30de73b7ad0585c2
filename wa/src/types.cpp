/*
 * Turns JIDs into text and back, the full form being user.agent:device@server. Parsing splits at
 * the at sign first and then takes agent and device off the user part, with strict number checks,
 * so a malformed number is an error and not a different address. The store uses the full text as a
 * device's key and the short text as a contact's.
 */
#include "wa/types.h"

#include <charconv>
#include <limits>

namespace wa {

std::string JID::String() const {
    // With an agent the device is written even when it is 0, as in 123.1:0@host; without one, a
    // device of 0 is left out.
    if (RawAgent > 0) {
        return User + "." + std::to_string(RawAgent) + ":" + std::to_string(Device) + "@" + Server;
    }
    if (Device > 0)
        return User + ":" + std::to_string(Device) + "@" + Server;
    if (!User.empty())
        return User + "@" + Server;
    return Server;
}

// Keeps the at sign even when User is empty, where String gives the server alone.
std::string JID::ShortString() const {
    return User + "@" + Server;
}

JID JID::ToNonAD() const {
    JID plain = *this;
    plain.RawAgent = 0;
    plain.Device = 0;
    return plain;
}

namespace {

// A decimal number made of digits only (no sign, no spaces) that fits T.
template <class T>
std::expected<T, std::string> parseDecimal(std::string_view digits, std::string_view what) {
    if (digits.empty())
        return std::unexpected(std::string(what) + " number is empty");
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::unexpected(std::string(what) + " number \"" + std::string(digits) +
                                   "\" is not a decimal number");
        }
    }
    // Parsed in the widest type and then compared with T's limit, so the cast cannot cut the
    // value: for uint8_t, 255 passes and 256 is out of range. Leading zeros are accepted, so 007
    // gives 7.
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        value > std::numeric_limits<T>::max()) {
        return std::unexpected(std::string(what) + " number \"" + std::string(digits) +
                               "\" is out of range");
    }
    return static_cast<T>(value);
}

std::string invalid(std::string_view text, std::string_view reason) {
    return "invalid JID \"" + std::string(text) + "\": " + std::string(reason);
}

std::size_t countOf(std::string_view s, char c) {
    std::size_t n = 0;
    for (char x : s)
        n += (x == c);
    return n;
}

}  // namespace

// For example 123.1:4@host gives user 123, agent 1 and device 4.
std::expected<JID, std::string> ParseJID(std::string_view text) {
    JID jid;
    const auto at = text.find('@');
    if (at == std::string_view::npos) {
        // Text without an at sign is all server, even when empty, and colons or dots in it are not
        // examined. This matches String, which writes a JID without user, agent and device as its
        // server.
        jid.Server = std::string(text);
        return jid;
    }
    std::string_view user = text.substr(0, at);
    std::string_view server = text.substr(at + 1);
    // Anything after a second "@" is not part of the JID.
    if (auto second = server.find('@'); second != std::string_view::npos) {
        server = server.substr(0, second);
    }
    jid.Server = std::string(server);

    // Looks at the user part alone, so the dots of a server name do not count. The dot is tried
    // before the colon because a device may follow the agent.
    if (user.find('.') != std::string_view::npos) {
        if (countOf(user, '.') != 1)
            return std::unexpected(invalid(text, "more than one \".\""));
        const auto dot = user.find('.');
        std::string_view rest = user.substr(dot + 1);
        user = user.substr(0, dot);
        std::string_view agentText = rest;
        std::string_view deviceText;
        if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
            if (countOf(rest, ':') != 1) {
                return std::unexpected(invalid(text, "more than one \":\" after the agent"));
            }
            agentText = rest.substr(0, colon);
            deviceText = rest.substr(colon + 1);
            auto device = parseDecimal<uint16_t>(deviceText, "device");
            if (!device)
                return std::unexpected(invalid(text, device.error()));
            jid.Device = *device;
        }
        auto agent = parseDecimal<uint8_t>(agentText, "agent");
        if (!agent)
            return std::unexpected(invalid(text, agent.error()));
        jid.RawAgent = *agent;
    } else if (user.find(':') != std::string_view::npos) {
        if (countOf(user, ':') != 1)
            return std::unexpected(invalid(text, "more than one \":\""));
        const auto colon = user.find(':');
        auto device = parseDecimal<uint16_t>(user.substr(colon + 1), "device");
        if (!device)
            return std::unexpected(invalid(text, device.error()));
        jid.Device = *device;
        user = user.substr(0, colon);
    }
    jid.User = std::string(user);
    return jid;
}

}  // namespace wa
