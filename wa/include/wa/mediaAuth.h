// How a device names itself on a media request, so that the media server can tell whose transfer
// it is. Media travel over plain HTTP beside the device's WebSocket connection, so the request
// carries three headers: the device JID, the time of the request (epoch seconds), and an Ed25519
// signature, made with the device's identity key, of the text below. The server checks the
// signature against the public key the device registered when it paired, and the time against its
// own clock; a name it cannot check counts as no name at all.
//
// The signed text holds the method and the request target (path and query) so that a signature
// is good for that one request only, and the time so that a seen signature stops working after
// a few minutes. The fixed first line keeps these signatures apart from the login challenge's
// (wa/loginAuth.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wa::mediaauth {

inline constexpr std::string_view DeviceHeader = "X-WA-Device";
inline constexpr std::string_view TimeHeader = "X-WA-Time";
inline constexpr std::string_view SignatureHeader = "X-WA-Signature";  // base64

// A request whose time is further than this from the server's clock is not taken as named.
inline constexpr int64_t MaxClockSkewSeconds = 300;

// The first line of every media request's signed text.
inline constexpr std::string_view SigningPrefix = "media-request\n";

inline std::string SigningText(std::string_view method, std::string_view target, int64_t time) {
    std::string text(SigningPrefix);
    text.append(method);
    text += '\n';
    text.append(target);
    text += '\n';
    text += std::to_string(time);
    return text;
}

}  // namespace wa::mediaauth
