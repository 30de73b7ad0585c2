// The schema-dependent calls of wa/send.h.
#include "wa/send.h"

namespace wa {

std::expected<std::string, std::string> DownloadAny(Client& client, const waproto::Message& m) {
    // The accessors are the same in both generations (protobuf lower-cases the member names).
    auto fetch = [&](const auto& media, MediaType kind) {
        return client.DownloadMedia(media.directpath(), media.mediakey(), media.fileencsha256(),
                                    media.filesha256(), kind);
    };
    if (m.has_imagemessage())
        return fetch(m.imagemessage(), MediaType::Image);
    if (m.has_videomessage())
        return fetch(m.videomessage(), MediaType::Video);
    if (m.has_audiomessage())
        return fetch(m.audiomessage(), MediaType::Audio);
    if (m.has_documentmessage())
        return fetch(m.documentmessage(), MediaType::Document);
    if (m.has_stickermessage())
        return fetch(m.stickermessage(), MediaType::Image);
    return std::unexpected("message has no media to download");
}

}  // namespace wa
