// Media encryption: what the media server stores must open with the message's media key and
// nothing else, and any damage to a file must be reported, never passed on as content.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "wa/mediaCrypto.h"

namespace {

using wa::MediaKind;

// Turns two digits at a time into one byte, so "b6" becomes the single byte 0xb6. A leftover odd
// digit at the end is dropped silently, so expected values need an even number of digits.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Built byte by byte because the key starts with a zero byte, at which a plain C string would end.
// Its 32 bytes are the length that encryption accepts.
std::string sequenceKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) {
        key += static_cast<char>(i);
    }
    return key;
}

// Computed independently with the openssl command-line tool (kdf HKDF, enc -aes-256-cbc,
// dgst -hmac) for the media key 00 01 ... 1f and the content "hello, media".
TEST(MediaCrypto, MatchesTheSchemeComputedIndependently) {
    auto media = wa::EncryptMediaWithKey("hello, media", MediaKind::Image, sequenceKey());
    // The 12 bytes of content are padded to one 16-byte block, and 10 bytes of MAC follow: 26
    // bytes, or 52 hex digits.
    EXPECT_EQ(media.file, fromHex("b6ea7debcb5ab06a0adfac0b7daed331"  // ciphertext
                                  "7a16228a10d57fff4d98"));           // truncated MAC
    EXPECT_EQ(media.fileLength, 12u);
    // Same key and content as above: the kind alone changes both ciphertext and MAC, because it
    // takes part in deriving the keys.
    auto document = wa::EncryptMediaWithKey("hello, media", MediaKind::Document, sequenceKey());
    EXPECT_EQ(document.file, fromHex("698f19b31687ccab9f349c48e7b08f36"
                                     "5217927b6867f325baa7"));
}

TEST(MediaCrypto, InfoTextsAndStickersKeyedAsImages) {
    // These texts go into the key derivation, so a change of one letter would make files
    // unreadable for anyone using the old text.
    EXPECT_EQ(wa::MediaKeyInfo(MediaKind::Image), "WhatsApp Image Keys");
    EXPECT_EQ(wa::MediaKeyInfo(MediaKind::Video), "WhatsApp Video Keys");
    EXPECT_EQ(wa::MediaKeyInfo(MediaKind::Audio), "WhatsApp Audio Keys");
    EXPECT_EQ(wa::MediaKeyInfo(MediaKind::Document), "WhatsApp Document Keys");
    // With a fixed key the output is repeatable, so equal files mean equal derived keys.
    EXPECT_EQ(wa::EncryptMediaWithKey("s", MediaKind::Sticker, sequenceKey()).file,
              wa::EncryptMediaWithKey("s", MediaKind::Image, sequenceKey()).file);
}

class MediaRoundTrip : public ::testing::TestWithParam<std::tuple<MediaKind, size_t>> {};

TEST_P(MediaRoundTrip, DecryptsWhatWasEncrypted) {
    auto [kind, size] = GetParam();
    std::string content(size, '\0');
    // Neighbouring 16-byte blocks differ in this pattern, so a lost or swapped block would show in
    // the comparison.
    for (size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>(i * 7 + 3);
    }
    auto media = wa::EncryptMedia(content, kind);
    ASSERT_EQ(media.mediaKey.size(), wa::MediaKeySize);
    EXPECT_EQ(media.fileLength, size);
    // PKCS#7 always adds padding: whole blocks, at least one byte more than the content.
    EXPECT_EQ(media.file.size(), (size / 16 + 1) * 16 + wa::MediaMacSize);
    auto back =
        wa::DecryptMedia(media.file, media.mediaKey, kind, media.fileEncSha256, media.fileSha256);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, content);
}

// Sizes 0 and 15 fit one padded block (26-byte file), 16 needs a second block made up of padding
// alone (42 bytes), and 1000 takes 63 blocks (1018 bytes).
INSTANTIATE_TEST_SUITE_P(KindsAndBlockEdges, MediaRoundTrip,
                         ::testing::Combine(::testing::Values(MediaKind::Image, MediaKind::Video,
                                                              MediaKind::Audio, MediaKind::Document,
                                                              MediaKind::Sticker),
                                            ::testing::Values(0, 15, 16, 1000)));

TEST(MediaCrypto, EveryUploadGetsItsOwnKey) {
    auto a = wa::EncryptMedia("same", MediaKind::Image);
    auto b = wa::EncryptMedia("same", MediaKind::Image);
    EXPECT_NE(a.mediaKey, b.mediaKey);
    EXPECT_NE(a.file, b.file);
    // This hash covers the plain content, so it doesn't depend on the key.
    EXPECT_EQ(a.fileSha256, b.fileSha256);
}

TEST(MediaCrypto, DamageIsReported) {
    const std::string content(100, 'x');
    const auto media = wa::EncryptMedia(content, MediaKind::Video);
    // Has the proper length, so the wrong key gets past the length check and must be caught by the
    // MAC.
    const std::string otherKey(32, '\x5a');
    struct Case {
        const char* name;
        std::function<void(std::string& file, std::string& key, MediaKind& kind)> damage;
        // When false, no hashes are passed and the file's own length and MAC checks must find the
        // damage.
        bool checkHashes;
        const char* error;
    };
    // The rows also pin the order of the checks: length first, then the file's hash, then the MAC.
    // The 100-byte content makes a file of 112 + 10 bytes. Erasing 16 bytes at 26 from the end
    // removes the last ciphertext block and keeps the MAC, so the length stays plausible and the
    // MAC has to object. The wrong kind is Audio, since two kinds that share keys, such as Image
    // and Sticker, would decrypt each other's files.
    const Case cases[] = {
        {"mac byte flipped", [](auto& f, auto&, auto&) { f.back() ^= 1; }, false,
         "invalid media hmac"},
        {"ciphertext byte flipped", [](auto& f, auto&, auto&) { f[0] ^= 0x80; }, false,
         "invalid media hmac"},
        {"last block dropped", [](auto& f, auto&, auto&) { f.erase(f.size() - 26, 16); }, false,
         "invalid media hmac"},
        {"wrong key", [&](auto&, auto& k, auto&) { k = otherKey; }, false, "invalid media hmac"},
        {"wrong kind", [](auto&, auto&, auto& kind) { kind = MediaKind::Audio; }, false,
         "invalid media hmac"},
        {"tampered, hashes checked", [](auto& f, auto&, auto&) { f[5] ^= 1; }, true,
         "file enc sha256 mismatch"},
        {"truncated by a byte", [](auto& f, auto&, auto&) { f.pop_back(); }, false,
         "invalid media file length"},
        {"only a MAC", [](auto& f, auto&, auto&) { f = f.substr(f.size() - 10); }, false,
         "invalid media file length"},
        {"empty", [](auto& f, auto&, auto&) { f.clear(); }, true, "invalid media file length"},
        {"short key", [](auto&, auto& k, auto&) { k.pop_back(); }, false,
         "invalid media key length"},
    };
    for (const auto& c : cases) {
        // Fresh copies for each row, so that damage doesn't add up from one row to the next.
        std::string file = media.file;
        std::string key = media.mediaKey;
        MediaKind kind = MediaKind::Video;
        c.damage(file, key, kind);
        auto result = c.checkHashes
                          ? wa::DecryptMedia(file, key, kind, media.fileEncSha256, media.fileSha256)
                          : wa::DecryptMedia(file, key, kind, "", "");
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(MediaCrypto, HashesMustMatchWhenGiven) {
    auto media = wa::EncryptMedia("content", MediaKind::Document);
    // File and key are intact, so decryption gets as far as comparing the content's hash, which
    // can't be done earlier.
    auto wrongPlain = wa::DecryptMedia(media.file, media.mediaKey, MediaKind::Document,
                                       media.fileEncSha256, std::string(32, '\0'));
    ASSERT_FALSE(wrongPlain.has_value());
    EXPECT_EQ(wrongPlain.error(), "file sha256 mismatch");
    // The SHA-256 of the content is not the SHA-256 of the file.
    auto swapped =
        wa::DecryptMedia(media.file, media.mediaKey, MediaKind::Document, media.fileSha256, "");
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error(), "file enc sha256 mismatch");
}

// Encryption throws on a bad key length, whereas decryption returns an error.
TEST(MediaCrypto, KeyOfWrongSizeIsRefusedForEncryption) {
    EXPECT_THROW(wa::EncryptMediaWithKey("x", MediaKind::Image, "short"), std::invalid_argument);
}

}  // namespace
