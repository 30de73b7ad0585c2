// The message record that message analysis and sending produce and the message store keeps, and
// the unread group that read marking works with. Plain values: each stage copies what it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "itypes/dateTime.h"

namespace itypes {

struct WhatsMessage {
    std::optional<DateTime> CreatedTime;  // not filled: the store sets created_time itself
    std::optional<DateTime> UpdatedTime;
    std::optional<DateTime> DeletedTime;
    std::string MsgId;      // WhatsApp message ID
    std::string ChatJid;    // short JID of the contact or group
    std::string SenderJid;  // short JID of the author
    std::string Msg;        // the whole WhatsApp message as JSON text, or a notice's sentence
    bool FromMe = false;    // sent by the account itself (from this or another of its devices)
    std::optional<DateTime> SendTime;  // none is stored as NULL
    std::string MsgType;  // the message kind, "custom" for the service's own notices, or a system
                          // message name
    std::string MyJid;    // the account's short JID
    std::string FileUrl;  // absolute path of the downloaded media file, or empty
    int64_t DownloadTimes = 0;
    int64_t DownloadStatus = 0;
    int64_t Status = 0;       // WhatsApp's status number: 0 error ... 3 delivered, 4 read, 5 played
    std::string OriginalUrl;  // the file reference the front end gave for a sent message
    std::string MediaData;    // media bytes; nothing fills or reads them
};

// The unread messages of one sender in one chat.
struct MarkMessageReadDto {
    std::string ChatJid;
    std::string SenderJid;
    std::vector<std::string> MessageIds;

    bool operator==(const MarkMessageReadDto&) const = default;
};

}  // namespace itypes
