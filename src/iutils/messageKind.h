// Questions about a message's kind that several packages ask. The message records differ between
// the two client generations, so the media test is a template over the record type; both
// generations name the media members alike.
#pragma once

#include <string_view>

namespace iutils {

// True when the message has an image, video, audio, document or sticker member: the members whose
// file the media download fetches. False for no message at all.
template <class WaMessage>
bool IsMediaMessage(const WaMessage* message) {
    if (message == nullptr)
        return false;
    return message->has_imagemessage() || message->has_videomessage() ||
           message->has_audiomessage() || message->has_documentmessage() ||
           message->has_stickermessage();
}

// False for exactly the kinds that never become a stored message: protocol messages (revocations,
// key shares and the like) and the two kinds of sender-key distribution.
inline bool IsMessageTypeOk(std::string_view kind) {
    return kind != "ProtocolMessage" && kind != "SenderKeyDistributionMessage" &&
           kind != "FastRatchetKeySenderKeyDistributionMessage";
}

}  // namespace iutils
