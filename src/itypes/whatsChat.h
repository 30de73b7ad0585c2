// The chat record: what the chat-data builder and the event handlers know about one chat of an
// account, handed to the chat list store (isqlLite::SaveOrUpdateChat) to create or refresh its row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "itypes/dateTime.h"

namespace itypes {

struct WhatsChat {
    std::optional<DateTime> CreatedTime;  // not stored from here: the store sets its own times
    std::optional<DateTime> UpdatedTime;
    std::optional<DateTime> DeletedTime;
    std::string ChatJid;                   // short JID of the contact or group
    std::string Name;                      // display name, for the profile row
    std::string PushName;                  // the contact's own name, for the profile row
    std::optional<DateTime> LastSendTime;  // time of the chat's latest message; none stores NULL
    bool ReadOnly = false;
    uint32_t UnreadCount = 0;  // set or added, see SaveOrUpdateChat
    std::string MyJid;         // short JID of the account
    std::string HeadUrl;       // profile picture reference, for the profile row
    bool IsGroup = false;
    bool IsAnnounce = false;
    bool IsLeave = false;
    bool IsOwn = false;
    bool IsReplay = false;  // not stored from here: a chat becomes replied only through the store
    bool IsDel = false;     // not stored from here: an upsert always undeletes
};

}  // namespace itypes
