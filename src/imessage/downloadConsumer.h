// The download of a received message's media file into the chat's folder under the resources
// folder: message/<chat>/<account>/<file name>.
#pragma once

#include <string>

#include "wa/client.h"
#include "wa/schema.h"

namespace imessage {

// The absolute path of the message's media file, or empty: without media (or for a sticker,
// which has no file name), when the download or the write fails, or when the chat, the account
// or the file name is not a plain path segment (refused and logged, nothing fetched). A path the
// store already has for the message is returned first, then a file already on disk, and only then
// is the file downloaded, decrypted and written. Runs on the calling thread for as long as the
// media server takes; throws nothing of its own.
std::string DownLoadMessageMedia(const waproto::Message* message, wa::Client& client,
                                 const std::string& chatJid, const std::string& myjid,
                                 const std::string& messageId, const std::string& senderJid);

}  // namespace imessage
