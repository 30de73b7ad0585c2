#include "sandbox/network/mediaMessage.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/base64.h"
#include "sandbox/network/apiError.h"
#include "sandbox/network/mediaStore.h"
#include "sandbox/network/support.h"
#include "wa/mediaCrypto.h"

namespace sandbox {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// One kind of media as a call names it, and what the phone makes of it.
struct Kind {
    std::string_view name;
    std::string_view member;  // the message's member, as the schema names it
    std::string_view stored;  // the media store's kind
    wa::MediaKind keys;
    std::string_view mimetype;  // when the call gives none
    bool caption;               // carries a caption
    bool fileName;              // carries a file name, shown as its title too
    bool thumbnail;             // carries a small JPEG picture of the content
};

constexpr std::array<Kind, 5> kKinds = {{
    {"image", "imageMessage", "image", wa::MediaKind::Image, "image/jpeg", true, false, true},
    {"video", "videoMessage", "video", wa::MediaKind::Video, "video/mp4", true, false, true},
    {"audio", "audioMessage", "audio", wa::MediaKind::Audio, "audio/ogg; codecs=opus", false, false,
     false},
    {"document", "documentMessage", "document", wa::MediaKind::Document, "application/pdf", true,
     true, true},
    // A sticker is an image to the media server: keyed like one and kept among them.
    {"sticker", "stickerMessage", "image", wa::MediaKind::Sticker, "image/webp", false, false,
     false},
}};

constexpr std::array<std::string_view, 6> kMembers = {
    "kind", "dataBase64", "caption", "fileName", "mimetype", "jpegThumbnailBase64"};

// The names of a table, for the error that lists what is known.
template <class Table, class Name>
std::string known(const Table& table, Name name) {
    std::string out;
    for (const auto& entry : table)
        out += (out.empty() ? "" : ", ") + std::string(name(entry));
    return " (known: " + out + ")";
}

// A text member of media; none when it is absent or null.
std::optional<std::string> text(const json& media, const char* key) {
    auto it = media.find(key);
    if (it == media.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw ApiError{400, std::string("media.") + key + " must be a string"};
    return it->get<std::string>();
}

void checkMembers(const json& media) {
    if (!media.is_object())
        throw ApiError{400, "media must be an object"};
    for (const auto& [key, value] : media.items()) {
        if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end())
            throw ApiError{400, "media: unknown member " + key +
                                    known(kMembers, [](std::string_view m) { return m; })};
    }
}

const Kind& kindOf(const json& media) {
    const auto name = text(media, "kind");
    if (!name)
        throw ApiError{400, "media: missing kind"};
    auto it =
        std::find_if(kKinds.begin(), kKinds.end(), [&](const Kind& k) { return k.name == *name; });
    if (it == kKinds.end())
        throw ApiError{400, "media: unknown kind " + *name +
                                known(kKinds, [](const Kind& k) { return k.name; })};
    return *it;
}

// A member the kind does not carry is refused rather than dropped, so that a call never sends
// less than it says.
std::optional<std::string> carried(const json& media, const char* key, bool carries,
                                   const Kind& kind) {
    auto value = text(media, key);
    if (value && !carries)
        throw ApiError{400, "media: kind " + std::string(kind.name) + " carries no " + key};
    return value;
}

std::string decoded(const std::string& text, const char* key) {
    auto bytes = base::Base64Decode(text);
    if (!bytes)
        throw ApiError{400, std::string("media.") + key + ": " + bytes.error()};
    return std::move(*bytes);
}

std::string contentOf(const json& media) {
    auto it = media.find("dataBase64");
    if (it == media.end() || !it->is_string())
        throw ApiError{400, "media.dataBase64 must be a string"};
    return decoded(it->get_ref<const std::string&>(), "dataBase64");
}

// The thumbnail's bytes go into the message as given: the network does not look at the picture,
// so that a test may send one that is no JPEG at all, as a hostile phone would.
std::optional<std::string> thumbnailOf(const json& media, const Kind& kind) {
    const auto text = carried(media, "jpegThumbnailBase64", kind.thumbnail, kind);
    if (!text)
        return std::nullopt;
    return decoded(*text, "jpegThumbnailBase64");
}

// The encrypted file must fit where an upload would, and the clients' downloads take no more.
void checkSize(const wa::EncryptedMedia& encrypted) {
    if (encrypted.file.size() > MediaStore::MaxFileBytes)
        throw ApiError{413, "media: the encrypted file would be " +
                                std::to_string(encrypted.file.size()) +
                                " bytes, over the upload limit of " +
                                std::to_string(MediaStore::MaxFileBytes)};
}

std::string keep(MediaStore& store, const Kind& kind, const wa::EncryptedMedia& encrypted) {
    auto direct = store.Put(kind.stored, encrypted.file);
    if (!direct) {
        logLine("cannot keep the media of a message: " + direct.error());
        throw ApiError{500, "cannot keep the media"};
    }
    return *direct;
}

}  // namespace

MediaMessage keepMediaMessage(MediaStore& store, const json& media, const std::string& base) {
    checkMembers(media);
    const Kind& kind = kindOf(media);
    const auto caption = carried(media, "caption", kind.caption, kind);
    const auto fileName = carried(media, "fileName", kind.fileName, kind);
    const auto thumbnail = thumbnailOf(media, kind);
    const std::string mimetype = text(media, "mimetype").value_or(std::string(kind.mimetype));
    const wa::EncryptedMedia encrypted = wa::EncryptMedia(contentOf(media), kind.keys);
    checkSize(encrypted);

    MediaMessage out;
    out.directPath = keep(store, kind, encrypted);
    out.url = base + out.directPath;
    ordered_json member = ordered_json::object();
    member["URL"] = out.url;
    member["mimetype"] = mimetype;
    if (caption)
        member["caption"] = *caption;
    member["fileSHA256"] = base::Base64Encode(encrypted.fileSha256);
    member["fileLength"] = encrypted.fileLength;
    member["mediaKey"] = base::Base64Encode(encrypted.mediaKey);
    member["fileEncSHA256"] = base::Base64Encode(encrypted.fileEncSha256);
    member["directPath"] = out.directPath;
    if (fileName) {
        member["fileName"] = *fileName;
        member["title"] = *fileName;
    }
    if (thumbnail)
        member["jpegThumbnail"] = base::Base64Encode(*thumbnail);
    out.message = ordered_json::object();
    out.message[std::string(kind.member)] = std::move(member);
    return out;
}

}  // namespace sandbox
