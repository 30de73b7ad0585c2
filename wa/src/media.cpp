// Media transfer: the encrypted file goes to and comes from the media server over plain HTTP
// (libcurl, through the client's proxy when it has one), each request naming the device as
// wa/mediaAuth.h describes; encryption and checks are the media crypto's.
#include <curl/curl.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "clientInternal.h"
#include "wa/mediaAuth.h"
#include "wa/mediaCrypto.h"
#include "wa/messageJson.h"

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

// The stall limit in whole seconds (libcurl's unit), at least one.
long stallSeconds(std::chrono::milliseconds timeout) {
    // Rounds up: 1500 ms gives 2, 1000 ms gives 1, and 0 ms is raised to 1. It only serves the
    // error text, since onProgress compares the exact duration.
    return std::max(1L, static_cast<long>((timeout.count() + 999) / 1000));
}

// Watches a transfer for a stall: no byte moved either way for the stall time. libcurl's own
// low-speed limit looks at an average over several seconds, so a stall would show late.
struct Progress {
    std::chrono::milliseconds stall;
    // No byte count equals -1, so the first call of onProgress counts as movement and starts the
    // stall clock.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point movedAt = std::chrono::steady_clock::now();
    bool stalled = false;
};

// libcurl also calls this while nothing moves, which is what lets a stall be noticed at all.
int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* p = static_cast<Progress*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Both directions are added up, so an upload followed by its answer counts as one continuing
    // transfer. With a stall time of 10 s, a sum that stays at 5000 for 10 s aborts the request.
    if (downloaded + uploaded != p->moved) {
        p->moved = downloaded + uploaded;
        p->movedAt = now;
        return 0;
    }
    p->stalled = now - p->movedAt >= p->stall;
    return p->stalled ? 1 : 0;  // non-zero aborts the transfer
}

// A finished exchange with whatever status the server gave; judging the status is left to the
// caller.
struct Exchange {
    long status = 0;
    std::string body;
};

// Runs one request and blocks until it ends: a GET if postBody is null, otherwise a POST. An error
// means that no complete answer came, whereas a 404 is returned as an Exchange. Each call has its
// own handle, so calls share no connection or settings.
std::expected<Exchange, std::string> perform(const std::string& url, const std::string& proxy,
                                             std::chrono::milliseconds timeout,
                                             const std::vector<std::string>& extraHeaders,
                                             const std::string* postBody) {
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::unexpected("cannot start an HTTP exchange");
    Sink sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, as they would affect the whole process
    // and its other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The client's proxy, or none at all (never the environment's).
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // Through an HTTP proxy, tunnel as the WebSocket connection does.
    if (!proxy.empty())
        curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // No limit on the whole transfer, which on a slow link takes as long as the file needs; a
    // transfer that moves no byte for the stall time fails.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    // libcurl holds plain pointers to progress and sink, so both must live until the transfer is
    // over.
    Progress progress{timeout};
    // Progress calls are off by default; without this line onProgress would never run and a stall
    // would go unnoticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_slist* headers = nullptr;
    for (const auto& h : extraHeaders)
        headers = curl_slist_append(headers, h.c_str());
    if (postBody) {
        // Without this header libcurl would label the body as form data.
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        // The body is not copied, so the caller's string must stay unchanged until the transfer is
        // over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
        // The size is given because encrypted bytes may contain zeros, and libcurl would otherwise
        // stop at the first one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(postBody->size()));
    }
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl);
    Exchange ex;
    // Has to be read before the cleanup below, which destroys the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex.status);

    // libcurl uses the list during the transfer without copying it, so it is freed only now.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The two flags come before rc: an abort from either callback also sets rc, but with a general
    // text that would hide the cause.
    if (sink.tooBig)
        return std::unexpected("media file too large");
    if (progress.stalled)
        return std::unexpected("media request failed: no progress for " +
                               std::to_string(stallSeconds(timeout)) + " s");
    if (rc != CURLE_OK)
        return std::unexpected(std::string("media request failed: ") + curl_easy_strerror(rc));
    ex.body = std::move(sink.body);
    return ex;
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
    // The signature covers the method, the target and the time, and the same time goes into a
    // header so that the server can rebuild the signed text. The raw signature is sent as Base64
    // because a header cannot carry arbitrary bytes.
    const std::string signature = sign(mediaauth::SigningText(method, target, time));
    return {std::string(mediaauth::DeviceHeader) + ": " + deviceJid,
            std::string(mediaauth::TimeHeader) + ": " + std::to_string(time),
            std::string(mediaauth::SignatureHeader) + ": " + Base64Encode(signature)};
}

std::expected<UploadResponse, std::string> UploadMedia(
    const std::string& httpBase, const std::string& proxy, std::chrono::milliseconds timeout,
    const MediaIdentity& identity, std::string_view content, MediaType kind, Logger& log) {
    if (httpBase.empty())
        return std::unexpected("no media server address");
    EncryptedMedia enc = EncryptMedia(content, kindOf(kind));
    // The same string is signed and appended to httpBase, query included. If the two differed, the
    // signature would not fit the request.
    const std::string target = std::string("/media/upload?kind=") + kindName(kind);
    auto ex = perform(httpBase + target, proxy, timeout, identityFor(identity, "POST", target),
                      &enc.file);
    if (!ex)
        return std::unexpected(ex.error());
    if (ex->status != 200) {
        std::string why;
        // With exceptions turned off, text that is not JSON gives a value that is no object, so
        // just the status is reported. A 413 with an error field "too big" ends in "status 413:
        // too big".
        auto body = nlohmann::json::parse(ex->body, nullptr, false);
        if (body.is_object() && body.contains("error") && body["error"].is_string())
            why = ": " + body["error"].get<std::string>();
        return std::unexpected("upload failed with status " + std::to_string(ex->status) + why);
    }
    auto body = nlohmann::json::parse(ex->body, nullptr, false);
    // Both addresses must be present as strings; an answer with only one of them fails the upload
    // even though its status was 200.
    if (!body.is_object() || !body.contains("url") || !body["url"].is_string() ||
        !body.contains("directPath") || !body["directPath"].is_string())
        return std::unexpected("upload answer is not understood");
    // The server's answer supplies only the two addresses; the key, hashes and length come from
    // the local encryption.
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

std::expected<std::string, std::string> DownloadMedia(
    const std::string& httpBase, const std::string& proxy, std::chrono::milliseconds timeout,
    const MediaIdentity& identity, std::string_view directPath, std::string_view url,
    std::string_view mediaKey, std::string_view fileEncSHA256, std::string_view fileSHA256,
    MediaType kind) {
    std::string target;
    // The direct path on the client's own server is preferred, and url is the fallback. The
    // leading slash is required because the path is joined straight to httpBase and would
    // otherwise run into the host name.
    if (!directPath.empty() && directPath.front() == '/' && !httpBase.empty()) {
        target = httpBase + std::string(directPath);
    } else if (url.starts_with("http://") || url.starts_with("https://")) {
        target = std::string(url);
    } else {
        return std::unexpected("no media URL to download from");
    }
    // Checked before the request, so nothing is fetched that could not be decrypted.
    if (mediaKey.empty())
        return std::unexpected("no media key");
    std::vector<std::string> named;
    // Only requests to the client's own server name the device. The added slash keeps out a longer
    // host name that merely begins with httpBase. A full url that points to that server is signed
    // too, with the part after httpBase as its target.
    if (!httpBase.empty() && target.starts_with(httpBase + "/"))
        named = identityFor(identity, "GET", std::string_view(target).substr(httpBase.size()));
    auto ex = perform(target, proxy, timeout, named, nullptr);
    if (!ex)
        return std::unexpected(ex.error());
    // The body of any other status is not the file, so it never reaches the decryption.
    if (ex->status != 200)
        return std::unexpected("download failed with status " + std::to_string(ex->status));
    return DecryptMedia(ex->body, mediaKey, kindOf(kind), fileEncSHA256, fileSHA256);
}

}  // namespace wa::internal
