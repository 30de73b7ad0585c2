// Records the client library answers with: group information, the account check, profile
// pictures, media uploads and sends. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wa/types.h"

namespace wa {

// Epoch seconds; 0 means "not set" and is written as the zero time "0001-01-01T00:00:00Z".
using UnixTime = int64_t;

struct GroupParticipantAddRequest {
    std::string Code;
    UnixTime Expiration = 0;
};

struct GroupParticipant {
    JID Jid;
    JID Lid;
    bool IsAdmin = false;
    bool IsSuperAdmin = false;
    std::string DisplayName;
    int Error = 0;
    std::optional<GroupParticipantAddRequest> AddRequest;
};

struct GroupInfo {
    JID Jid;
    JID OwnerJid;
    std::string Name;
    UnixTime NameSetAt = 0;
    JID NameSetBy;
    std::string Topic;
    std::string TopicID;
    UnixTime TopicSetAt = 0;
    JID TopicSetBy;
    bool TopicDeleted = false;
    bool IsLocked = false;
    bool IsAnnounce = false;
    std::string AnnounceVersionID;
    bool IsEphemeral = false;
    uint32_t DisappearingTimer = 0;
    bool IsIncognito = false;
    bool IsParent = false;
    std::string DefaultMembershipApprovalMode;
    JID LinkedParentJid;
    bool IsDefaultSubGroup = false;
    bool IsJoinApprovalRequired = false;
    UnixTime GroupCreated = 0;
    std::string ParticipantVersionID;
    std::vector<GroupParticipant> Participants;
    std::string MemberAddMode;
};

// The JSON form of a group record: members "JID", "OwnerJID", "Name", "NameSetAt", ... in
// declaration order; JIDs as their text ("" when unset); times as RFC 3339 in local time with the
// zone offset, the zero time when unset.
nlohmann::ordered_json GroupInfoToJson(const GroupInfo& info);

// RFC 3339 in local time with offset, e.g. "2024-05-01T18:00:00+08:00"; 0 gives
// "0001-01-01T00:00:00Z".
std::string FormatTime(UnixTime t);

struct IsOnWhatsAppResponse {
    std::string Query;  // the text as asked
    JID Jid;
    bool IsIn = false;
};

struct ProfilePictureInfo {
    std::string URL;
    std::string ID;
    std::string Type;
    std::string DirectPath;
};

struct GetProfilePictureParams {
    bool Preview = false;
    std::string ExistingID;
    bool IsCommunity = false;
};

enum class MediaType { Image, Video, Audio, Document };

struct UploadResponse {
    std::string URL;
    std::string DirectPath;
    std::string MediaKey;  // bytes
    std::string FileEncSHA256;
    std::string FileSHA256;
    uint64_t FileLength = 0;
};

struct SendResponse {
    UnixTime Timestamp = 0;
    std::string ID;
};

enum class Presence { Available, Unavailable };

}  // namespace wa
