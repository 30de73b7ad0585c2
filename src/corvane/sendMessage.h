// What a send from an account reads of the front end's request: the bounds on the media files it
// takes, the number of attempts, and how a file reference is taken apart. The send itself is
// Corvane::SendWhatsMessage (corvane.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// The largest media file a send takes, per kind, whether the file is local or fetched by URL. A
// send reads the whole file into memory and uploads it in one piece, so a path or a URL that names
// something huge must not be able to exhaust the service. A larger file ends the send with an error
// before anything is uploaded, sent or stored; a remote one is not kept either.
inline constexpr std::size_t kMaxImageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxVideoBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxDocumentBytes = 100 * 1024 * 1024;

// How many times a send asks the client before it gives up, with no pause between attempts.
inline constexpr int kSendAttempts = 20;

// The save folder, under the resources folder, of the cache of remote files fetched for sending.
inline constexpr std::string_view kSendFolder = "send";

// True when fileUrl names a remote file: it begins with "http:" or "https:", exactly as written
// (an "HTTP:" is a local path).
bool IsRemoteFile(std::string_view fileUrl);

// The extension of a local path: the text from its last "." on, provided no "/" follows that dot;
// empty otherwise ("/tmp/report" and "/tmp/a.b/file" have none).
std::string ParseFileType(std::string_view fileUrl);

// The file name of a local path: the part after its last "/" (the whole text when it has none).
std::string ParseFileName(std::string_view fileUrl);

}  // namespace corvane
