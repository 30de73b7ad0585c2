// Media files as the media server keeps them: encrypted with keys derived from a random media
// key that travels inside the message (mediaKey), and authenticated with a truncated MAC.
//
//   keys  = HKDF-SHA256(mediaKey, no salt, info of the media kind) -> 112 bytes:
//           IV (16), cipher key (32), MAC key (32), the rest unused
//   file  = AES-256-CBC(cipher key, IV, content with PKCS#7 padding)
//           + the first 10 bytes of HMAC-SHA256(MAC key, IV + ciphertext)
//   fileSHA256 = SHA-256(content), fileEncSHA256 = SHA-256(file), fileLength = size of content
//
// All functions are pure and may be called from any thread. Byte strings are std::string, as in
// the schema's bytes members.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wa {

// Stickers are keyed like images.
enum class MediaKind { Image, Video, Audio, Document, Sticker };

// The HKDF info text of a kind ("WhatsApp Image Keys", ...).
std::string_view MediaKeyInfo(MediaKind kind);

inline constexpr size_t MediaKeySize = 32;
inline constexpr size_t MediaMacSize = 10;

struct EncryptedMedia {
    std::string mediaKey;       // 32 random bytes
    std::string file;           // what is uploaded
    std::string fileSha256;     // SHA-256 of the content
    std::string fileEncSha256;  // SHA-256 of `file`
    uint64_t fileLength = 0;    // size of the content
};

// Encrypts `content` under a new random media key. Throws std::runtime_error only when the
// crypto library itself fails (no randomness, allocation).
EncryptedMedia EncryptMedia(std::string_view content, MediaKind kind);

// The same with a given media key (32 bytes; the IV comes from the key, so the result is
// deterministic). Throws std::invalid_argument for a key of another size.
EncryptedMedia EncryptMediaWithKey(std::string_view content, MediaKind kind,
                                   std::string_view mediaKey);

// Checks and decrypts a downloaded file. An empty expected hash is not checked (the MAC still
// authenticates the file); a non-empty one must match. Errors: "invalid media key length",
// "invalid media file length", "file enc sha256 mismatch", "invalid media hmac",
// "media decryption failed", "file sha256 mismatch". Any tampered or truncated file yields an
// error value, never an exception or a partial content.
std::expected<std::string, std::string> DecryptMedia(std::string_view file,
                                                     std::string_view mediaKey, MediaKind kind,
                                                     std::string_view expectedEncSha256,
                                                     std::string_view expectedSha256);

}  // namespace wa
