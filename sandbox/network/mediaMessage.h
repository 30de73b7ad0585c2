// A media message as a phone sends it: the content encrypted under a fresh media key, the file
// uploaded, and a message whose media member tells where the file is and how to open it. The
// network does the same for a control call that sends "media": the file goes into the media store
// as an upload through POST /media/upload would, and the member is made in the schema's JSON form,
// so that it becomes a record the way any "message" of a call does.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sandbox {

class MediaStore;

struct MediaMessage {
    nlohmann::ordered_json message;  // the JSON form of the message: {"imageMessage": {...}}
    std::string directPath;          // of the kept file: /media/<kind>/<name>.enc
    std::string url;                 // the network's own URL of the file
};

// Keeps the file of media (the "media" member of POST /sandbox/messages: {"kind", "dataBase64",
// "caption"?, "fileName"?, "mimetype"?, "jpegThumbnailBase64"?}) in the store and makes its
// message; an image, video or document carries the thumbnail's bytes as its jpegThumbnail. A
// sticker is keyed and kept like an image. base is "http://<Host>", the start of the URL.
//
// Throws ApiError: 400 for a media member that is not an object, an unknown kind or member, a
// member of the wrong type, bad Base64, or a caption, file name or thumbnail that the kind does not
// carry; 413 when the encrypted file would be over MediaStore::MaxFileBytes, the upload limit; 500
// when the file cannot be written (the reason goes to standard error). Nothing is kept then.
//
// Writes a file: call it without the world lock. Thread-safe otherwise.
MediaMessage keepMediaMessage(MediaStore& store, const nlohmann::json& media,
                              const std::string& base);

}  // namespace sandbox
