// Media transfer: the encrypted file goes to and comes from the media server over plain HTTP
// (libcurl, through the client's proxy when it has one), each request naming the device as
// wa/mediaAuth.h describes; encryption and checks are the media crypto's.
#include <curl/curl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "clientInternal.h"
#include "wa/mediaAuth.h"
#include "wa/mediaCrypto.h"

namespace wa::internal {

namespace {

// The kind goes into both encryption and decryption, so a new media type needs a case here as well
// as in kindName.
MediaKind kindOf(MediaType t) {
    switch (t) {
        case MediaType::Image:
            return MediaKind::Image;
        case MediaType::Video:
            return MediaKind::Video;
        case MediaType::Audio:
            return MediaKind::Audio;
        case MediaType::Document:
            return MediaKind::Document;
    }
    return MediaKind::Document;
}

const char* kindName(MediaType t) {
    switch (t) {
        case MediaType::Image:
            return "image";
        case MediaType::Video:
            return "video";
        case MediaType::Audio:
            return "audio";
        case MediaType::Document:
            return "document";
    }
    return "document";
}

// Media files are at most this large; a bigger answer is cut off as an error.
constexpr std::size_t kMaxMedia = 64 * 1024 * 1024;

// What collect gathers from one answer. tooBig lets perform tell its own cut-off from a failure of
// the connection.
struct Sink {
    std::string body;
    bool tooBig = false;
};

// libcurl calls this for each block of the answer. Returning less than the block's size makes it
// abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    // Checked before the append, so the body never grows past the limit; a body of exactly the
    // limit still passes.
    if (sink->body.size() + size * n > kMaxMedia) {
        sink->tooBig = true;
        return 0;
    }
    sink->body.append(data, size * n);
    return size * n;
}

// A limit in whole seconds for an error text, at least one.
long wholeSeconds(std::chrono::milliseconds limit) {
    return std::max(1L, static_cast<long>((limit.count() + 999) / 1000));
}

// Watches a transfer against its limits (Client::Upload in wa/client.h) on libcurl's progress
// calls, which come at least once a second. libcurl's own low-speed limit looks at an average
// over several seconds, so a stall would show late, and it has no floor that starts later.
struct Pace {
    explicit Pace(TransferLimits l) : limits(l) {}

    // Why the transfer must end now; empty while it may go on.
    std::string check(curl_off_t total, std::chrono::steady_clock::time_point now) {
        if (total != moved) {
            moved = total;
            movedAt = now;
        } else if (now - movedAt >= limits.Stall) {
            return "no progress for " + std::to_string(wholeSeconds(limits.Stall)) + " s";
        }
        const auto afterFirst = now - start - limits.Stall;
        if (afterFirst.count() > 0 &&
            moved < MediaFloorBytesPerSecond * std::chrono::duration<double>(afterFirst).count())
            return "slower than " + std::to_string(MediaFloorBytesPerSecond / 1024) + " KiB/s";
        if (now - start >= limits.Deadline)
            return deadlinePassed();
        return "";
    }
    std::string deadlinePassed() const {
        return "not done within " + std::to_string(wholeSeconds(limits.Deadline)) + " s";
    }

    const TransferLimits limits;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    curl_off_t moved = 0;
    std::chrono::steady_clock::time_point movedAt = start;
    std::string fault;  // why the transfer was cut off
};

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* p = static_cast<Pace*>(user);
    p->fault = p->check(downloaded + uploaded, std::chrono::steady_clock::now());
    return p->fault.empty() ? 0 : 1;  // non-zero aborts the transfer
}

// A finished exchange with whatever status the server gave; judging the status is left to the
// caller.
struct Exchange {
    long status = 0;
    std::string body;
};

std::expected<Exchange, std::string> perform(const std::string& url, const std::string& proxy,
                                             TransferLimits limits,
                                             const std::vector<std::string>& extraHeaders,
                                             const std::string* postBody) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::unexpected("cannot start an HTTP exchange");
    Sink sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The client's proxy, or none at all (never the environment's).
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // Through an HTTP proxy, tunnel as the WebSocket connection does.
    if (!proxy.empty())
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.Stall.count()));
    // The progress calls cut a transfer off; libcurl's own limit makes sure of the deadline.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.Deadline.count()));
    Pace pace(limits);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &pace);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_slist* headers = nullptr;
    for (const auto& h : extraHeaders)
        headers = curl_slist_append(headers, h.c_str());
    if (postBody) {
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(postBody->size()));
    }
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl);
    Exchange ex;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.status);
    // Once connected, only the deadline times a transfer out.
    curl_off_t connected = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
    if (pace.fault.empty() && rc == CURLE_OPERATION_TIMEDOUT && connected > 0)
        pace.fault = pace.deadlinePassed();

    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (sink.tooBig)
        return std::unexpected("media file too large");
    if (!pace.fault.empty())
        return std::unexpected("media request failed: " + pace.fault);
    if (rc != CURLE_OK)
        return std::unexpected(std::string("media request failed: ") + curl_easy_strerror(rc));
    ex.body = std::move(sink.body);
    return ex;
}

// A character of a URL's path or query: unreserved, a sub-delimiter, ":", "@", "/", "?", or the
// "%" of an escape. Nothing that would end the path ("#"), be read as another separator (a
// backslash) or break a request line (spaces, control characters).
bool isPathChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
}

// An empty identity is allowed; the request then goes out without the device's headers.
std::vector<std::string> identityFor(const MediaIdentity& identity, std::string_view method,
                                     std::string_view target) {
    if (!identity)
        return {};
    return identity(method, target);
}

}  // namespace

std::vector<std::string> MediaIdentityHeaders(
    const std::string& deviceJid, const std::function<std::string(std::string_view)>& sign,
    std::string_view method, std::string_view target, int64_t time) {
    const std::string signature = sign(mediaauth::SigningText(method, target, time));
    return {std::string(mediaauth::DeviceHeader) + ": " + deviceJid,
            std::string(mediaauth::TimeHeader) + ": " + std::to_string(time),
            std::string(mediaauth::SignatureHeader) + ": " + base::Base64Encode(signature)};
}

std::expected<UploadResponse, std::string> UploadMedia(
    const std::string& httpBase, const std::string& proxy, TransferLimits limits,
    const MediaIdentity& identity, std::string_view content, MediaType kind, Logger& log) {
    if (httpBase.empty())
        return std::unexpected("no media server address");
    EncryptedMedia enc = EncryptMedia(content, kindOf(kind));
    const std::string target = std::string("/media/upload?kind=") + kindName(kind);
    auto ex =
        perform(httpBase + target, proxy, limits, identityFor(identity, "POST", target), &enc.file);
    if (!ex)
        return std::unexpected(ex.error());
    if (ex->status != 200) {
        std::string why;
        auto body = nlohmann::json::parse(ex->body, nullptr, false);
        if (body.is_object() && body.contains("error") && body["error"].is_string())
            why = ": " + body["error"].get<std::string>();
        return std::unexpected("upload failed with status " + std::to_string(ex->status) + why);
    }
    auto body = nlohmann::json::parse(ex->body, nullptr, false);
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string() ||
        !body.contains("directPath") || !body["directPath"].is_string())
        return std::unexpected("upload answer is not understood");
    UploadResponse r;
    r.URL = body["url"].get<std::string>();
    r.DirectPath = body["directPath"].get<std::string>();
    r.MediaKey = std::move(enc.mediaKey);
    r.FileEncSHA256 = std::move(enc.fileEncSha256);
    r.FileSHA256 = std::move(enc.fileSha256);
    r.FileLength = enc.fileLength;
    log.Debugf("uploaded " + std::to_string(r.FileLength) + " bytes to " + r.DirectPath);
    return r;
}

std::expected<std::string, std::string> MediaURL(const std::string& httpBase,
                                                 std::string_view directPath) {
    if (httpBase.empty())
        return std::unexpected("no media server address");
    if (directPath.empty())
        return std::unexpected("no direct path on the media server");
    if (directPath.front() != '/' || !std::ranges::all_of(directPath, isPathChar))
        return std::unexpected("the direct path is not a path on the media server");
    return httpBase + std::string(directPath);
}

std::expected<std::string, std::string> DownloadMedia(
    const std::string& httpBase, const std::string& proxy, TransferLimits limits,
    const MediaIdentity& identity, std::string_view directPath, std::string_view mediaKey,
    std::string_view fileEncSHA256, std::string_view fileSHA256, MediaType kind, Logger& log) {
    auto target = MediaURL(httpBase, directPath);
    if (!target) {
        log.Warnf("Media not fetched: " + target.error());
        return target;
    }
    if (mediaKey.empty())
        return std::unexpected("no media key");
    auto ex = perform(
        *target, proxy, limits,
        identityFor(identity, "GET", std::string_view(*target).substr(httpBase.size())), nullptr);
    if (!ex)
        return std::unexpected(ex.error());
    if (ex->status != 200)
        return std::unexpected("download failed with status " + std::to_string(ex->status));
    return DecryptMedia(ex->body, mediaKey, kindOf(kind), fileEncSHA256, fileSHA256);
}

}  // namespace wa::internal
