#include "iutils/ossutil.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "base/base64.h"
#include "base/text.h"
#include "base/url.h"
#include "iutils/commonUtil.h"
#include "iutils/fileUtils.h"
#include "iutils/httpClient.h"
#include "iutils/metrics.h"
#include "iutils/raise.h"

namespace iutils {

namespace {

using namespace std::chrono_literals;

// The largest file the service ever puts into the store: a document of the largest size sending
// accepts.
constexpr std::size_t kMaxUploadBytes = 100 * 1024 * 1024;
// A large video on a slow line still fits; a store that stops answering does not hold a sync job
// for longer than this.
constexpr auto kUploadTimeout = 10min;
// The store answers a PUT with an empty body or a short error document.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct Endpoint {
    std::string Host;  // an IPv6 address in its brackets
    std::string Port;  // digits, or empty
    // Selects the address form in ObjectUrl: a bucket name can be put in front of a host name as a
    // further label, but not in front of an IP address.
    bool IsIp = false;
};

// "host[:port]", optionally with "https://" in front and "/" after; a bare IPv6 address too.
std::expected<Endpoint, std::string> parseEndpoint(std::string_view text) {
    const std::string notHttps =
        "the object-store endpoint must be a host with an optional port, reached over HTTPS";
    std::string_view authorityText = text;
    if (const auto url = base::SplitUrl(text)) {
        if (!base::EqualFold(url->Scheme, "https") ||
            url->Rest.find_first_not_of('/') != std::string_view::npos)
            return std::unexpected(notHttps);
        authorityText = url->Authority;
    } else if (text.find("://") != std::string_view::npos) {
        return std::unexpected(notHttps);
    } else {
        while (authorityText.ends_with('/'))
            authorityText.remove_suffix(1);
        if (authorityText.find_first_of("/?#") != std::string_view::npos)
            return std::unexpected(notHttps);
    }
    const auto authority = base::ParseAuthority(authorityText, {.BareIpv6 = true});
    if (!authority)
        return std::unexpected("the object-store endpoint " + authority.error());
    Endpoint endpoint;
    endpoint.Host = base::HostText(authority->Host);
    endpoint.Port = authority->Port ? std::to_string(*authority->Port) : "";
    endpoint.IsIp = authority->Kind != base::HostKind::Name;
    return endpoint;
}

// The key as a URL path: every byte but the unreserved ones and "/" percent-encoded.
std::string pathOf(std::string_view key) {
    std::string out;
    // The bytes must be unsigned: a negative char is outside what isalnum accepts and would print
    // as more than two hex digits. The UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else {
            // Room for "%", two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Content-MD5 carries the Base64 of the 16 raw digest bytes, 24 characters, not the hex form.
std::string contentMd5(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr) != 1)
        Raise("MD5 of the upload failed");
    return base64(digest, length);
}

// The HTTP date of now, as the store's signature takes it: "Tue, 07 May 2024 02:00:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point now) {
    // Fixed English names, since strftime would follow the process locale. The order matters:
    // tm_wday counts from Sunday as 0 and tm_mon from January as 0.
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// The error code of the store's error document ("<Code>AccessDenied</Code>"), or empty. Only the
// code is taken: the document also names the access key id.
std::string errorCode(std::string_view body) {
    const auto open = body.find("<Code>");
    if (open == body.npos)
        return "";
    // Steps over the 6 characters of the opening tag. With the tag at 0, "AccessDenied" runs from
    // 6 to 18, a length of 12.
    const auto from = open + 6;
    const auto close = body.find("</Code>", from);
    if (close == body.npos || close - from > 64)
        return "";
    std::string code(body.substr(from, close - from));
    // Only letters and digits pass, so no other part of a malformed reply can reach the error
    // text.
    for (char c : code) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return "";
    }
    return code;
}

// Covers the settings that need no parsing; the endpoint is judged later by ObjectUrl.
std::expected<void, std::string> checkConfig(const OssConfig& config) {
    if (!IsValidBucketName(config.Bucket))
        return std::unexpected("the bucket name \"" + config.Bucket +
                               "\" does not follow the object store's naming rules");
    if (config.AccessKeyId.empty() || config.AccessKeySecret.empty())
        return std::unexpected(std::string("the object-store access key is not set"));
    return {};
}

// The type, digest and date are each computed once and used both in the signature and in the
// headers. The store recomputes the signature from the headers it receives, so a value that
// differed between the two would get the upload refused.
HttpRequest putRequest(const OssConfig& config, const std::string& url, const std::string& key,
                       std::string content) {
    const std::string type(ContentTypeOf(FileExtension(key)));
    const std::string md5 = contentMd5(content);
    const std::string date = httpDate(std::chrono::system_clock::now());
    // The resource takes the key as it is, not the percent-encoded form used in the address.
    const std::string signature = OssSignature(config.AccessKeySecret, "PUT", md5, type, date,
                                               "/" + config.Bucket + "/" + key);
    HttpRequest request;
    request.Method = HttpMethod::Put;
    request.Url = url;
    request.Headers = {{"Content-Type", type},
                       {"Content-MD5", md5},
                       {"Date", date},
                       {"Authorization", "OSS " + config.AccessKeyId + ":" + signature}};
    // Moved only now, because contentMd5 above still needed the bytes.
    request.Body = std::move(content);
    request.Timeout = kUploadTimeout;
    request.CaFile = config.CaFile;
    request.MaxReplyBytes = kMaxReplyBytes;
    return request;
}

}  // namespace

std::string FileExtension(std::string_view path) {
    // Cutting off the directories first keeps a dot in a directory name from counting. In the last
    // segment the final dot decides: "a.tar.gz" gives ".gz", and ".profile" is returned whole.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == path.npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot == name.npos ? "" : std::string(name.substr(dot));
}

bool IsValidBucketName(std::string_view bucket) {
    auto letterOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The length test comes first, as front() and back() are undefined on an empty view. The upper
    // limit of 63 is also that of a DNS label, which the bucket becomes in a host name.
    if (bucket.size() < 3 || bucket.size() > 63 || !letterOrDigit(bucket.front()) ||
        !letterOrDigit(bucket.back()))
        return false;
    return std::all_of(bucket.begin(), bucket.end(),
                       [&](char c) { return letterOrDigit(c) || c == '-'; });
}

std::string_view ContentTypeOf(std::string_view extension) {
    // Built once, on the first call, and thread-safe as a function-local static. The values view
    // string literals, so the returned view stays valid. New keys must be lower case, because the
    // lookup lowers its argument.
    static const std::map<std::string, std::string_view, std::less<>> types = {
        {".3gp", "video/3gpp"},
        {".aac", "audio/aac"},
        {".amr", "audio/amr"},
        {".avi", "video/x-msvideo"},
        {".bmp", "image/bmp"},
        {".csv", "text/csv"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".gif", "image/gif"},
        {".heic", "image/heic"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".json", "application/json"},
        {".m4a", "audio/mp4"},
        {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".mpeg", "video/mpeg"},
        {".oga", "audio/ogg"},
        {".ogg", "audio/ogg"},
        {".opus", "audio/opus"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".rar", "application/vnd.rar"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain"},
        {".wav", "audio/wav"},
        {".webm", "video/webm"},
        {".webp", "image/webp"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".zip", "application/zip"},
    };
    std::string lower(extension);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto it = types.find(lower);
    return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

std::string OssSignature(std::string_view secret, std::string_view verb,
                         std::string_view contentMd5, std::string_view contentType,
                         std::string_view date, std::string_view resource) {
    std::string text;
    // Each of the four values ends with a newline even when it is empty; the resource follows
    // without one.
    for (std::string_view line : {verb, contentMd5, contentType, date})
        (text += line) += '\n';
    text += resource;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is 20 raw bytes, which become 28 Base64 characters.
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
             &length) == nullptr)
        Raise("the object-store signature could not be made");
    return base64(mac, length);
}

// The bucket is inserted unescaped, so it should have passed IsValidBucketName before; only the
// key is encoded here.
std::expected<std::string, std::string> ObjectUrl(std::string_view endpointText,
                                                  std::string_view bucket, std::string_view key) {
    auto endpoint = parseEndpoint(endpointText);
    if (!endpoint)
        return std::unexpected(endpoint.error());
    const std::string port = endpoint->Port.empty() ? "" : ":" + endpoint->Port;
    if (endpoint->IsIp)
        return "https://" + endpoint->Host + port + "/" + std::string(bucket) + "/" + pathOf(key);
    // Bucket "media" with endpoint "store:8443" gives the host part "media.store:8443".
    return "https://" + std::string(bucket) + "." + endpoint->Host + port + "/" + pathOf(key);
}

std::string getKey(std::string_view diskName, std::string_view fileType,
                   std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    // The month is padded but the day is not: 7 May 2024 gives "/2024/05/7/".
    std::snprintf(date, sizeof date, "/%04d/%02d/%d/", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return std::string(diskName) + date + Uuid() + std::string(fileType);
}

std::string getKey(std::string_view diskName, std::string_view fileType) {
    return getKey(diskName, fileType, std::chrono::system_clock::now());
}

std::expected<std::string, std::string> UploadMediaData(const OssConfig& config,
                                                        std::string_view fileUrl) {
    Metrics& metrics = ServiceMetrics();
    auto notSent = [&](std::string why) {
        metrics.UploadEnded(Outcome::NotSent, 0);
        return std::unexpected(std::move(why));
    };
    if (auto checked = checkConfig(config); !checked)
        return notSent(checked.error());
    const std::string key = getKey("whatsapp", FileExtension(fileUrl));
    auto url = ObjectUrl(config.Endpoint, config.Bucket, key);
    if (!url)
        return notSent(url.error());
    auto content = ReadRegularFile(fileUrl, kMaxUploadBytes);
    if (!content) {
        metrics.UploadEnded(Outcome::Failed, 0);
        return std::unexpected(content.error());
    }
    auto reply = SendHttpRequest(putRequest(config, *url, key, std::move(*content)));
    if (!reply) {
        metrics.UploadEnded(Outcome::Failed, 0);
        return std::unexpected("the upload to the object store failed: " + reply.error());
    }
    if (reply->Status != 200) {
        metrics.UploadEnded(Outcome::HttpError, reply->Status);
        const std::string code = errorCode(reply->Body);
        return std::unexpected("the object store refused the upload: HTTP " +
                               std::to_string(reply->Status) + (code.empty() ? "" : " " + code));
    }
    metrics.UploadEnded(Outcome::Ok, reply->Status);
    return config.MediaBaseUrl + pathOf(key);
}

}  // namespace iutils
