// The calls that take records of the message schema, for the generation the including target is
// built for: sending a message and downloading the media of a received one. They work on any
// wa::Client (a scripted one included) through its byte-level operations.
#pragma once

#include <expected>
#include <string>

#include "wa/client.h"
#include "wa/schema.h"

namespace wa {

#ifdef WA_LEGACY
// The earlier generation's send: the message ID is a direct argument (empty: generated).
inline std::expected<SendResponse, std::string> SendMessage(Client& client, const JID& to,
                                                            std::string id,
                                                            const waproto::Message& message) {
    return client.SendMessageBytes(to, std::move(id), message.SerializeAsString());
}
#else
inline std::expected<SendResponse, std::string> SendMessage(Client& client, const JID& to,
                                                            const waproto::Message& message,
                                                            SendRequestExtra extra = {}) {
    return client.SendMessageBytes(to, std::move(extra.ID), message.SerializeAsString());
}
#endif

// Downloads the media of the first media member of message (image, video, audio, document,
// sticker) from the network's media host by its direct path (Client::DownloadMedia); an error
// value when it has none, the direct path is no path there, or the file is missing or fails the
// checks.
std::expected<std::string, std::string> DownloadAny(Client& client,
                                                    const waproto::Message& message);

}  // namespace wa
