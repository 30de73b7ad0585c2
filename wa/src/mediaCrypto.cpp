/*
 * Encrypts media into ciphertext followed by a truncated MAC, and reverses it. Both directions
 * stretch the 32-byte media key with HKDF into an IV, a cipher key and a MAC key held in one
 * MediaKeys. Encryption runs cipher, then MAC, then the two hashes. Decryption goes the other way
 * and checks length, file hash and MAC before it deciphers anything. Bad input to decryption comes
 * back as an error text, while a failing libcrypto call throws.
 */
#include "wa/mediaCrypto.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace wa {

namespace {

constexpr size_t IvSize = 16;
constexpr size_t CipherKeySize = 32;
constexpr size_t MacKeySize = 32;
// IV, cipher key and MAC key take the first 16 + 32 + 32 = 80 bytes; the remaining 32 are derived
// but not read here.
constexpr size_t ExpandedSize = 112;
constexpr size_t BlockSize = 16;

// The expanded key material as one block, with the accessors pointing into it at offsets 0, 16 and
// 48. These pointers are valid only as long as the object lives.
struct MediaKeys {
    std::array<unsigned char, ExpandedSize> bytes{};
    const unsigned char* iv() const { return bytes.data(); }
    const unsigned char* cipherKey() const { return bytes.data() + IvSize; }
    const unsigned char* macKey() const { return bytes.data() + IvSize + CipherKeySize; }

    // Wipes the keys on every exit path, exceptions included. OPENSSL_cleanse is used because a
    // plain memset on a dying object may be optimised away.
    ~MediaKeys() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const unsigned char* bytesOf(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// For failures of the library itself, not of the caller's data, hence an exception even where the
// caller otherwise returns std::expected.
[[noreturn]] void cryptoFailure(const char* what) {
    throw std::runtime_error(std::string("media crypto: ") + what + " failed");
}

// HKDF-SHA256 without salt (RFC 5869 then uses a zero salt of the hash's length).
MediaKeys expandMediaKey(std::string_view mediaKey, MediaKind kind) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    if (!kdf) {
        cryptoFailure("HKDF fetch");
    }
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  &EVP_KDF_CTX_free);
    if (!ctx) {
        cryptoFailure("HKDF context");
    }
    // The info text separates the kinds: the same media key expands to different keys for an image
    // and a video.
    std::string_view info = MediaKeyInfo(kind);
    // A writable array, since the construct function takes a non-const char pointer; length 0
    // makes it measure the string itself.
    char digest[] = "SHA256";
    // The entries only point at digest, mediaKey and info, so all three must stay alive until the
    // derive call below.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(mediaKey.data()),
                                          mediaKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    MediaKeys keys;
    if (EVP_KDF_derive(ctx.get(), keys.bytes.data(), keys.bytes.size(), params) != 1) {
        cryptoFailure("HKDF");
    }
    return keys;
}

// Returns the 32 raw digest bytes, not hex, so the hashes given to DecryptMedia must be raw as
// well.
std::string sha256(std::string_view data) {
    std::string out(32, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
                   EVP_sha256(), nullptr) != 1) {
        cryptoFailure("SHA-256");
    }
    return out;
}

// The first 10 bytes of HMAC-SHA256(MAC key, IV + ciphertext).
std::string mediaMac(const MediaKeys& keys, std::string_view ciphertext) {
    // The IV is not stored in the file, but the MAC covers it, so it is put in front of a copy of
    // the ciphertext here.
    std::string input(reinterpret_cast<const char*>(keys.iv()), IvSize);
    input += ciphertext;
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), keys.macKey(), MacKeySize, bytesOf(input), input.size(), mac.data(),
             &size) == nullptr) {
        cryptoFailure("HMAC-SHA256");
    }
    // HMAC-SHA256 yields 32 bytes; only the leading MediaMacSize go into the file.
    return std::string(reinterpret_cast<const char*>(mac.data()), MediaMacSize);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-CBC with PKCS#7 padding, either way. Decryption reports a bad padding as nullopt.
std::optional<std::string> aesCbc(const MediaKeys& keys, std::string_view input, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The null test comes first and short-circuits, so the init call is not reached without a
    // context.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.cipherKey(),
                                  keys.iv(), encrypt ? 1 : 0) != 1) {
        cryptoFailure("AES-256-CBC set-up");
    }
    // Padding adds 1 to 16 bytes, so one extra block is enough either way: 32 bytes of content
    // become exactly 48.
    std::string out(input.size() + BlockSize, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    // The length is passed as int, so callers must bound the input size first, as both public
    // functions do.
    if (EVP_CipherUpdate(ctx.get(), dst, &written, bytesOf(input),
                         static_cast<int>(input.size())) != 1) {
        if (encrypt) {
            cryptoFailure("AES-256-CBC");
        }
        return std::nullopt;
    }
    int last = 0;
    // Continues right after what the update wrote. When decrypting, the last block is held back
    // until this call, which is where the padding gets checked.
    if (EVP_CipherFinal_ex(ctx.get(), dst + written, &last) != 1) {
        if (encrypt) {
            cryptoFailure("AES-256-CBC");
        }
        return std::nullopt;
    }
    // Cuts the spare room: 20 bytes of content get a 36-byte buffer, of which 16 + 16 = 32 are
    // used.
    out.resize(static_cast<size_t>(written + last));
    return out;
}

}  // namespace

// These texts are input to the key derivation. Changing one changes the keys, and files encrypted
// before would then fail the MAC check. Images and stickers share a text and therefore keys.
std::string_view MediaKeyInfo(MediaKind kind) {
    switch (kind) {
        case MediaKind::Image:
        case MediaKind::Sticker:
            return "WhatsApp Image Keys";
        case MediaKind::Video:
            return "WhatsApp Video Keys";
        case MediaKind::Audio:
            return "WhatsApp Audio Keys";
        case MediaKind::Document:
            return "WhatsApp Document Keys";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "WhatsApp Document Keys";
}

EncryptedMedia EncryptMedia(std::string_view content, MediaKind kind) {
    std::string mediaKey(MediaKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(mediaKey.data()), MediaKeySize) != 1) {
        cryptoFailure("random media key");
    }
    return EncryptMediaWithKey(content, kind, mediaKey);
}

// Deterministic: the IV is derived from the media key too, so the same key, kind and content give
// the same file. EncryptMedia draws a new key for each call.
EncryptedMedia EncryptMediaWithKey(std::string_view content, MediaKind kind,
                                   std::string_view mediaKey) {
    if (mediaKey.size() != MediaKeySize) {
        throw std::invalid_argument("media key must be 32 bytes");
    }
    // Leaves room for the padding block, so that both the input length and the ciphertext length
    // fit the int that the cipher calls use.
    if (content.size() > static_cast<size_t>(INT32_MAX) - BlockSize) {
        throw std::invalid_argument("media content too large");
    }
    MediaKeys keys = expandMediaKey(mediaKey, kind);
    EncryptedMedia out;
    out.mediaKey = std::string(mediaKey);
    // The dereference needs no check, because aesCbc throws instead of returning nullopt when
    // encrypting.
    out.file = *aesCbc(keys, content, true);
    // The MAC is computed over the bare ciphertext before it is appended. Content of 20 bytes ends
    // up as 32 + 10 = 42 bytes.
    out.file += mediaMac(keys, out.file);
    out.fileSha256 = sha256(content);
    // Taken after the append, so this hash covers the MAC as well, while fileSha256 covers the
    // plain content.
    out.fileEncSha256 = sha256(out.file);
    out.fileLength = content.size();
    return out;
}

std::expected<std::string, std::string> DecryptMedia(std::string_view file,
                                                     std::string_view mediaKey, MediaKind kind,
                                                     std::string_view expectedEncSha256,
                                                     std::string_view expectedSha256) {
    if (mediaKey.size() != MediaKeySize) {
        return std::unexpected("invalid media key length");
    }
    // At least one cipher block and the MAC; the ciphertext is whole blocks.
    if (file.size() < BlockSize + MediaMacSize || (file.size() - MediaMacSize) % BlockSize != 0 ||
        file.size() > static_cast<size_t>(INT32_MAX)) {
        return std::unexpected("invalid media file length");
    }
    // Both expected hashes are optional: an empty one skips its check, and the MAC check still
    // applies.
    if (!expectedEncSha256.empty() && sha256(file) != expectedEncSha256) {
        return std::unexpected("file enc sha256 mismatch");
    }
    std::string_view ciphertext = file.substr(0, file.size() - MediaMacSize);
    std::string_view mac = file.substr(file.size() - MediaMacSize);
    MediaKeys keys = expandMediaKey(mediaKey, kind);
    std::string expectedMac = mediaMac(keys, ciphertext);
    // Compares in constant time, so the duration does not tell how many leading bytes matched. It
    // must stay ahead of the decryption, so that padding is looked at only in data that passed the
    // MAC.
    if (CRYPTO_memcmp(expectedMac.data(), mac.data(), MediaMacSize) != 0) {
        return std::unexpected("invalid media hmac");
    }
    auto content = aesCbc(keys, ciphertext, false);
    if (!content) {
        return std::unexpected("media decryption failed");
    }
    if (!expectedSha256.empty() && sha256(*content) != expectedSha256) {
        return std::unexpected("file sha256 mismatch");
    }
    return std::move(*content);
}

}  // namespace wa
