/*
 * Plays an object store that takes signed PUTs and hands the stored bodies back on GET. Answer
 * derives bucket and key from Host and path, refuses bad names, then passes a PUT to put or looks
 * the object up. put rebuilds the text the client signed, computes its HMAC with the secret
 * registered through AddKey, and stores the body only after every check has passed. Keys, objects
 * and the number of PUTs still to fail are shared between calls and guarded by one mutex. A key
 * therefore has to be added before a PUT can succeed.
 */
#include "sandbox/fakeObjectStore.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "base/base64.h"
#include "base/url.h"

namespace sandbox {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Applies in both directions and includes the limits: at 12:00 a PUT may be dated from 11:45 to
// 12:15.
constexpr auto kAllowedSkew = 15min;

// Returns the first header of that name, ignoring case. None means it was not sent, which differs
// from an empty value.
std::optional<std::string> header(const BackendRequest& request, std::string_view name) {
    for (const auto& [n, v] : request.Headers) {
        // The sizes are compared first because std::equal reads as many characters of name as n
        // has.
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                // tolower is undefined for negative values, so a char above 127 has to pass
                // through unsigned char.
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return std::nullopt;
}

std::string base64(const unsigned char* data, std::size_t size) {
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The 16-byte digest as 32 lower-case hex digits, used for the ETag and the object list, or as
// base64, the form Content-MD5 is compared in.
std::string md5(const std::string& body, bool hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr);
    if (!hex)
        return base64(digest, length);
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // Room for two digits and the terminating zero that snprintf writes.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// HMAC-SHA1 of the text in base64: 20 bytes give 28 characters.
std::string signature(const std::string& secret, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
    return base64(mac, length);
}

// Each input character is looked at once, so the "&" of an inserted entity is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Quotes stay as they are, so the result fits element text, not
// attribute values.
std::string xmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The store's error document.
BackendAnswer refusal(int status, std::string_view code, std::string_view message,
                      const std::string& hostId, std::string_view extra = "") {
    BackendAnswer answer;
    answer.Status = status;
    answer.ContentType = "application/xml";
    // code and extra go in unescaped, since extra carries whole elements. A caller that puts
    // request text into extra has to escape it first.
    answer.Body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" +
                  std::string(code) + "</Code>\n  <Message>" + xmlEscape(message) +
                  "</Message>\n  <RequestId>wa-sandbox</RequestId>\n  <HostId>" +
                  xmlEscape(hostId) + "</HostId>\n" + std::string(extra) + "</Error>\n";
    return answer;
}

// A malformed escape leaves the text as it came: such a key is stored under its raw name.
std::string percentDecoded(std::string_view text) {
    return base::PercentDecode(text).value_or(std::string(text));
}

// Accepts 3 to 63 lower-case letters, digits and hyphens, with no hyphen at either end:
// "my-bucket" passes, "ab", "-abc" and "a.b" do not. The length test comes first, so front() and
// back() never see an empty name.
bool validBucket(std::string_view bucket) {
    auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (bucket.size() < 3 || bucket.size() > 63 || !plain(bucket.front()) || !plain(bucket.back()))
        return false;
    for (char c : bucket) {
        if (!plain(c) && c != '-')
            return false;
    }
    return true;
}

// The Host without its port, in lower case (an IPv6 address without its brackets), and whether it
// addresses the bucket by path: an IP address or "localhost". A Host that is no authority names
// no bucket.
struct HostName {
    std::string name;
    bool byPath = false;
};
HostName hostName(std::string_view host) {
    const auto authority = base::ParseAuthority(host);
    // The empty name leads locate to an empty bucket, which Answer refuses as InvalidBucketName.
    if (!authority)
        return {};
    return {authority->Host,
            authority->Kind != base::HostKind::Name || authority->Host == "localhost"};
}

// Bucket and key of a request, by virtual host or by path.
std::pair<std::string, std::string> locate(const BackendRequest& request) {
    // With Host "localhost", "/photos/a%20b.jpg" gives bucket "photos" and key "a b.jpg". With
    // Host "photos.store.test", "/x/a.jpg" gives bucket "photos" and key "x/a.jpg".
    const HostName host = hostName(header(request, "Host").value_or(""));
    // Decoding comes before the split, so an escaped slash (%2F) separates bucket and key like a
    // plain one.
    std::string path = percentDecoded(request.Path);
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (host.byPath) {
        const auto slash = path.find('/');
        // A path that names only a bucket gives an empty key, which Answer refuses.
        if (slash == path.npos)
            return {path, ""};
        return {path.substr(0, slash), path.substr(slash + 1)};
    }
    // The bucket is the label before the first dot, or the whole name when there is no dot.
    return {host.name.substr(0, host.name.find('.')), path};
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of nothing but blanks has to leave here: substr would throw on a start of npos.
    if (first == text.npos)
        return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// CanonicalizedOSSHeaders: every x-oss-* header as "name:value\n", the name in lower case and the
// value trimmed, sorted by name; repeated headers joined by ",".
std::string canonicalOssHeaders(const BackendRequest& request) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.Headers) {
        std::string lower = lowerCase(name);
        if (!lower.starts_with("x-oss-"))
            continue;
        // try_emplace keeps a value that is already there, so a repeated header is appended in
        // order of arrival: "X-Oss-Meta-A: 1" and "x-oss-meta-a: 2" give "x-oss-meta-a:1,2".
        auto [it, fresh] = headers.try_emplace(std::move(lower), trimmed(value));
        if (!fresh)
            it->second += "," + trimmed(value);
    }
    std::string out;
    for (const auto& [name, value] : headers)
        out += name + ":" + value + "\n";
    return out;
}

// The query parameters the store signs as sub-resources: those that name a part of a bucket or
// object or an operation on it, or override the headers of a GET's answer.
const std::set<std::string, std::less<>>& subResources() {
    // Names match with their case. Adding one has two effects: the parameter becomes part of the
    // signed text, and put answers 501 to a PUT that carries it.
    static const std::set<std::string, std::less<>> names = {
        "acl",
        "append",
        "bucketInfo",
        "cname",
        "comp",
        "continuation-token",
        "cors",
        "delete",
        "encryption",
        "endTime",
        "img",
        "inventory",
        "inventoryId",
        "lifecycle",
        "live",
        "location",
        "logging",
        "objectMeta",
        "partNumber",
        "policy",
        "position",
        "qos",
        "referer",
        "replication",
        "replicationLocation",
        "replicationProgress",
        "requestPayment",
        "response-cache-control",
        "response-content-disposition",
        "response-content-encoding",
        "response-content-language",
        "response-content-type",
        "response-expires",
        "restore",
        "security-token",
        "sequential",
        "startTime",
        "stat",
        "status",
        "style",
        "styleName",
        "symlink",
        "tagging",
        "transferAcceleration",
        "uploadId",
        "uploads",
        "versionId",
        "versioning",
        "versions",
        "vod",
        "website",
        "worm",
        "wormExtend",
        "wormId",
        "x-oss-process",
        "x-oss-traffic-limit",
    };
    return names;
}

// The sub-resources of a query, decoded and sorted by name: {name, value or none}.
std::map<std::string, std::optional<std::string>> subResourcesOf(std::string_view query) {
    // Other parameters are dropped and so stay unsigned: "uploads&x=1&partNumber=2" yields
    // partNumber with "2" and uploads without a value.
    std::map<std::string, std::optional<std::string>> found;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == query.npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = item.find('=');
        // Without "=", eq is npos and substr takes the whole item as the name.
        std::string name = percentDecoded(item.substr(0, eq));
        if (!subResources().contains(name))
            continue;
        // "acl" and "acl=" stay distinct, none against an empty value, because they are signed
        // differently. The last value wins when a name is repeated.
        found[std::move(name)] =
            eq == item.npos ? std::nullopt : std::optional(percentDecoded(item.substr(eq + 1)));
    }
    return found;
}

// CanonicalizedResource: "/<bucket>/<key>", then the sub-resources after "?", joined by "&",
// each as "name" or "name=value".
std::string canonicalResource(const std::string& bucket, const std::string& key,
                              const std::map<std::string, std::optional<std::string>>& subs) {
    // The key is the decoded one from locate, so a client has to sign "a b.jpg", not "a%20b.jpg".
    // With the sub-resources above, the result is "/photos/a.jpg?partNumber=2&uploads" for key
    // "a.jpg".
    std::string out = "/" + bucket + "/" + key;
    char separator = '?';
    for (const auto& [name, value] : subs) {
        out += separator + name + (value ? "=" + *value : "");
        separator = '&';
    }
    return out;
}

// The request's Date as a moment; none when it is missing or not an HTTP date.
std::optional<std::chrono::system_clock::time_point> dateOf(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime returns where it stopped reading; anything left after "GMT" makes the date invalid.
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::expected<OssKey, std::string> FakeObjectStore::ParseKey(const json& body) {
    auto text = [&](const char* name) -> std::optional<std::string> {
        // The order matters: on a const object, operator[] must not be used with a missing name,
        // and get throws on the wrong type. An empty text counts as missing.
        if (!body.is_object() || !body.contains(name) || !body[name].is_string() ||
            body[name].get<std::string>().empty())
            return std::nullopt;
        return body[name].get<std::string>();
    };
    auto id = text("accessKeyId");
    auto secret = text("accessKeySecret");
    if (!id || !secret)
        return std::unexpected(
            std::string("\"accessKeyId\" and \"accessKeySecret\" must be non-empty texts"));
    return OssKey{*id, *secret};
}

std::expected<long long, std::string> FakeObjectStore::ParseFault(const json& body) {
    if (!body.is_object() || !body.contains("count") || !body["count"].is_number_integer() ||
        body["count"].get<long long>() < 1)
        return std::unexpected(std::string("\"count\" must be a positive integer"));
    return body["count"].get<long long>();
}

void FakeObjectStore::AddKey(OssKey key) {
    base::MutexLock lock(mu_);
    // Adding an id again replaces its secret.
    secrets_.insert_or_assign(std::move(key.AccessKeyId), std::move(key.AccessKeySecret));
}

void FakeObjectStore::FailPuts(long long count) {
    base::MutexLock lock(mu_);
    // Calls add up: FailPuts(2) followed by FailPuts(3) fails the next five PUTs that reach put.
    failPuts_ += count;
}

BackendAnswer FakeObjectStore::Answer(const BackendRequest& request) {
    auto [bucket, key] = locate(request);
    const std::string hostId = header(request, "Host").value_or("");
    if (!validBucket(bucket))
        return refusal(400, "InvalidBucketName", "The specified bucket is not valid.", hostId,
                       "  <BucketName>" + xmlEscape(bucket) + "</BucketName>\n");
    if (key.empty())
        return refusal(400, "InvalidObjectName", "The object name is empty.", hostId);
    // put locks mu_ itself, so it has to be called before the lock is taken below.
    if (request.Method == "PUT")
        return put(request, std::move(bucket), std::move(key));
    if (request.Method != "GET")
        return refusal(405, "MethodNotAllowed", "The specified method is not allowed.", hostId);
    base::MutexLock lock(mu_);
    // A GET is answered without looking at Authorization or the query.
    const auto it = objects_.find({bucket, key});
    if (it == objects_.end())
        return refusal(404, "NoSuchKey", "The specified key does not exist.", hostId);
    BackendAnswer answer;
    answer.ContentType = it->second.ContentType;
    answer.Body = it->second.Body;
    return answer;
}

BackendAnswer FakeObjectStore::put(const BackendRequest& request, std::string bucket,
                                   std::string key) {
    const std::string hostId = header(request, "Host").value_or("");
    const std::string contentType = header(request, "Content-Type").value_or("");
    const std::string contentMd5 = header(request, "Content-MD5").value_or("");
    // x-oss-date stands for Date where a client sends it (one whose HTTP library will not set
    // Date), in the Date line of the signature too.
    const std::string date =
        header(request, "x-oss-date").or_else([&] { return header(request, "Date"); }).value_or("");
    const std::string authorization = header(request, "Authorization").value_or("");

    base::MutexLock lock(mu_);
    // Comes before the signature checks, so an unsigned PUT also uses up one planned failure. A
    // PUT with a bad bucket or object name does not, as Answer has already refused it.
    if (failPuts_ > 0) {
        --failPuts_;
        return refusal(500, "InternalError", "We encountered an internal error.", hostId);
    }
    if (!authorization.starts_with("OSS ") || authorization.find(':') == std::string::npos)
        return refusal(403, "AccessDenied", "You have no right to access this object.", hostId);
    // The header reads "OSS id:signature", and 4 skips "OSS ". In "OSS abc:xyz" the colon is at 7,
    // so 7 - 4 = 3 characters give "abc".
    const std::string id = authorization.substr(4, authorization.find(':') - 4);
    const std::string given = authorization.substr(authorization.find(':') + 1);
    const auto secret = secrets_.find(id);
    if (secret == secrets_.end())
        return refusal(403, "InvalidAccessKeyId",
                       "The OSS Access Key Id you provided does not exist in our records.", hostId,
                       "  <OSSAccessKeyId>" + xmlEscape(id) + "</OSSAccessKeyId>\n");
    const auto subs = subResourcesOf(request.Query);
    // A missing header leaves its line empty, but the line break stays. canonicalOssHeaders ends
    // each of its lines itself, so with no such header the resource follows the date line
    // directly. An x-oss-date is signed twice, in the date line and among these headers.
    const std::string toSign = "PUT\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n" +
                               canonicalOssHeaders(request) + canonicalResource(bucket, key, subs);
    if (signature(secret->second, toSign) != given)
        return refusal(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you "
                       "provided.",
                       hostId, "  <OSSAccessKeyId>" + xmlEscape(id) + "</OSSAccessKeyId>\n");
    // Checked after the signature, so a stale request with a wrong signature is told
    // SignatureDoesNotMatch. A missing or unreadable date gets the same refusal as one too far
    // off.
    const auto at = dateOf(date);
    const auto now = std::chrono::system_clock::now();
    if (!at || *at < now - kAllowedSkew || *at > now + kAllowedSkew)
        return refusal(403, "RequestTimeTooSkewed",
                       "The difference between the request time and the current time is too "
                       "large.",
                       hostId);
    // Refused only at this point because the sub-resources are part of the signed text, so a wrong
    // signature is reported first.
    if (!subs.empty())
        return refusal(501, "NotImplemented",
                       "This store keeps whole objects only: a PUT with a sub-resource is not "
                       "implemented.",
                       hostId);
    // The body is compared only when the client sent Content-MD5.
    if (!contentMd5.empty() && contentMd5 != md5(request.Body, false))
        return refusal(400, "InvalidDigest",
                       "The Content-MD5 you specified did not match what we received.", hostId);

    // bucket and key are copied here because they are moved into the map key below.
    StoredObject object{bucket, key, contentType.empty() ? "application/octet-stream" : contentType,
                        md5(request.Body, true), request.Body};
    BackendAnswer answer;
    // The quotes are part of the ETag value.
    answer.Headers.emplace_back("ETag", "\"" + object.Md5 + "\"");
    answer.Body = "";
    // A PUT to an existing bucket and key replaces the whole object, content type included.
    objects_.insert_or_assign({std::move(bucket), std::move(key)}, std::move(object));
    return answer;
}

// Lists what was stored without the bodies; size is in bytes.
json FakeObjectStore::ObjectsJson() const {
    base::MutexLock lock(mu_);
    json out = json::array();
    for (const auto& [where, object] : objects_) {
        out.push_back({{"bucket", object.Bucket},
                       {"key", object.Key},
                       {"size", object.Body.size()},
                       {"contentType", object.ContentType},
                       {"md5", object.Md5}});
    }
    return out;
}

// Planned failures are dropped as well. Keys have to be added again, or the next signed PUT is
// refused with InvalidAccessKeyId.
void FakeObjectStore::Reset() {
    base::MutexLock lock(mu_);
    secrets_.clear();
    objects_.clear();
    failPuts_ = 0;
}

}  // namespace sandbox
