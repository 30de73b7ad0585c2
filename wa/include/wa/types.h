// JIDs: WhatsApp's addresses of users, devices and groups, and their text forms.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wa {

inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view GroupServer = "g.us";

struct JID {
    std::string User;
    uint8_t RawAgent = 0;
    uint16_t Device = 0;
    uint16_t Integrator = 0;  // not part of any text form
    std::string Server;

    // The full device form: User.Agent:Device@Server, User:Device@Server, User@Server, or the
    // Server alone when there is no user.
    std::string String() const;

    // The short form, User "@" Server, also when User is empty.
    std::string ShortString() const;

    // The same JID without agent and device.
    JID ToNonAD() const;

    bool IsEmpty() const { return Server.empty(); }

    bool operator==(const JID&) const = default;
};

// Parses a JID text. An error text describes a text that does not have a JID's shape.
std::expected<JID, std::string> ParseJID(std::string_view text);

}  // namespace wa
