// How a paired device proves at login that it holds its identity key: the server sends a nonce of
// NonceSize random bytes, and the device answers with the Ed25519 signature of the text below.
//
// The same key signs media requests (wa/mediaAuth.h), so a signature made at login must never be
// good for anything else, whatever bytes a server sends as its nonce. The device signs only
// nonces of the fixed size and puts a fixed first line before them, which no media request's text
// starts with: the two texts differ in their first byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wa/mediaAuth.h"

namespace wa::loginauth {

inline constexpr std::size_t NonceSize = 32;

inline constexpr std::string_view ChallengePrefix = "login-challenge\n";

static_assert(ChallengePrefix.front() != mediaauth::SigningPrefix.front(),
              "login and media signing texts must never be equal");

// The text the device signs for a nonce of NonceSize bytes.
inline std::string ChallengeSigningText(std::string_view nonce) {
    std::string text(ChallengePrefix);
    text.append(nonce);
    return text;
}

}  // namespace wa::loginauth
