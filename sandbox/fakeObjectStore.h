// The fake object store: the bucket side of the media upload, answering on the backend port.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/threadSafety.h"
#include "sandbox/fakeBackend.h"

namespace sandbox {

// One stored object.
struct StoredObject {
    std::string Bucket;
    std::string Key;
    std::string ContentType;
    std::string Md5;  // lower-case hexadecimal MD5 of Body
    std::string Body;
};

// A key pair the store accepts, as the control API sets it.
struct OssKey {
    std::string AccessKeyId;
    std::string AccessKeySecret;
};

// Speaks the object store's protocol as far as the service uses it: a PUT of an object, signed
// with an access key in the store's header signature ("Authorization: OSS <id>:<signature>",
// Base64 of the HMAC-SHA1 of "PUT\n<Content-MD5>\n<Content-Type>\n<date>\n", the request's
// x-oss-* headers as "name:value\n" (names in lower case, values trimmed, sorted by name), then
// "/<bucket>/<key>" and the signed sub-resources of the query, sorted, after "?"; <date> is
// x-oss-date where the request has it, else Date), and an anonymous GET of a stored object (the
// bucket is public-read). The bucket comes from the Host header (virtual host,
// "<bucket>.<endpoint>") unless the Host is an IP address or "localhost", where it is the first
// segment of the path. Refusals answer the store's XML error document with its codes:
// AccessDenied (no signature), InvalidAccessKeyId, SignatureDoesNotMatch, RequestTimeTooSkewed
// (the date more than 15 minutes off), NotImplemented (a correctly signed PUT with a
// sub-resource: only whole objects are kept), InvalidDigest (Content-MD5 does not match the body),
// InvalidBucketName, NoSuchKey, MethodNotAllowed, and InternalError for a fault set
// through the control API. Objects are kept in memory until Reset.
//
// Thread-safe: connections of the backend port and the control API use it at the same time.
class FakeObjectStore {
  public:
    // The key pair of a control-API body {"accessKeyId", "accessKeySecret"}, or what is wrong.
    static std::expected<OssKey, std::string> ParseKey(const nlohmann::json& body);
    // The fault count of a body {"count"}, or what is wrong.
    static std::expected<long long, std::string> ParseFault(const nlohmann::json& body);

    // Accepts the key from now on (a new secret for a known id replaces the old one).
    void AddKey(OssKey key);
    // The next count PUTs answer 500 InternalError, whatever their signature.
    void FailPuts(long long count);

    // Answers one PUT or GET (any other method: 405).
    BackendAnswer Answer(const BackendRequest& request);

    // [{"bucket", "key", "size", "contentType", "md5"}], by bucket and key.
    nlohmann::json ObjectsJson() const;

    // Forgets every key, object and fault.
    void Reset();

  private:
    BackendAnswer put(const BackendRequest& request, std::string bucket, std::string key)
        EXCLUDES(mu_);

    mutable base::Mutex mu_;
    std::map<std::string, std::string> secrets_ GUARDED_BY(mu_);  // access key id -> secret
    std::map<std::pair<std::string, std::string>, StoredObject> objects_ GUARDED_BY(mu_);
    long long failPuts_ GUARDED_BY(mu_) = 0;
};

}  // namespace sandbox
