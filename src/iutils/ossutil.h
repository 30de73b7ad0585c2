// The object-store upload: one local file put into the media bucket under a fresh key, and the
// public URL it is published under.
//
// The store is spoken to as its own tools do: an HTTPS PUT of the whole file, signed with the
// access key in the store's header signature ("Authorization: OSS <key id>:<signature>", an
// HMAC-SHA1 of the verb, Content-MD5, Content-Type, Date and the resource "/<bucket>/<key>"). A
// name endpoint is addressed by virtual host (https://<bucket>.<endpoint>/<key>), an endpoint that
// is an IP address by path (https://<endpoint>/<bucket>/<key>); either may carry a port.
//
// The access key id and secret are secrets: neither appears in an error text of this file, and
// nothing here logs.
//
// Threads: every function may be called from any thread at the same time; an upload shares
// nothing with another but curl's global state.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace iutils {

// Where uploads go and how they are published; the settings of the same names.
struct OssConfig {
    // The store's regional service: "host" or "host:port", optionally with "https://" in front;
    // an IPv6 address in brackets when it has a port.
    std::string Endpoint;
    std::string Bucket;
    std::string AccessKeyId;      // secret
    std::string AccessKeySecret;  // secret
    // Scheme and host under which the bucket's objects are published, ending with "/".
    std::string MediaBaseUrl;
    // A CA bundle (PEM) to verify the store's certificate with; empty: the system store.
    std::string CaFile;
};

// Puts the file at fileUrl (an absolute local path) into the bucket under getKey("whatsapp",
// <its extension>) and returns MediaBaseUrl followed by the key. Fails, with nothing stored and
// nothing logged, when the endpoint or the bucket name is not one the store accepts (checked
// before any request), when the file is missing, not a regular file or larger than 100 MiB, when
// the exchange fails, and when the store answers anything but 200 (the text then names the
// status and the store's error code, e.g. "the object store refused the upload: HTTP 403
// SignatureDoesNotMatch"). A new connection is made for every upload; it ends after 10 minutes
// at most.
std::expected<std::string, std::string> UploadMediaData(const OssConfig& config,
                                                        std::string_view fileUrl);

// The object key for an upload now: diskName "/" year "/" two-digit month "/" day "/" a new Uuid
// and fileType, in local time. Throws RaisedError when the random source fails.
std::string getKey(std::string_view diskName, std::string_view fileType);
// The same for the given moment.
std::string getKey(std::string_view diskName, std::string_view fileType,
                   std::chrono::system_clock::time_point now);

// The extension of a path's last segment from its last "." on, the "." included; empty when that
// segment has none ("a.b/data" has none).
std::string FileExtension(std::string_view path);

// Whether the store accepts the bucket name: 3 to 63 characters, lower-case letters, digits and
// "-", beginning and ending with a letter or a digit.
bool IsValidBucketName(std::string_view bucket);

// The content type the store is told for a file with this extension (".jpg", as FileExtension
// gives it; letter case does not matter); "application/octet-stream" for one it does not know.
std::string_view ContentTypeOf(std::string_view extension);

// The store's signature of a request: Base64 of the HMAC-SHA1, with the secret, of the verb,
// Content-MD5, Content-Type and Date lines followed by the resource ("/<bucket>/<key>").
std::string OssSignature(std::string_view secret, std::string_view verb,
                         std::string_view contentMd5, std::string_view contentType,
                         std::string_view date, std::string_view resource);

// Where a PUT of key into bucket is sent for the endpoint; an error text when the endpoint is
// not a host with an optional port reached over HTTPS.
std::expected<std::string, std::string> ObjectUrl(std::string_view endpoint,
                                                  std::string_view bucket, std::string_view key);

}  // namespace iutils
