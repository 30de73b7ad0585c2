// One exchange over libcurl: one easy handle per call, set up one step at a time, so that calls on
// different threads share nothing but curl's global state, which is set up once.
#include "iutils/httpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "iutils/text.h"
#include "wa/client.h"

namespace iutils {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// ---- the reply body ---------------------------------------------------------------------------

struct Sink {
    std::size_t limit = 0;
    std::string body;
    bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > sink->limit - sink->body.size()) {
        sink->tooLarge = true;
        return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

// ---- the request body of a PUT ----------------------------------------------------------------

struct Source {
    std::string_view rest;
};

std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* source = static_cast<Source*>(user);
    const std::size_t n = std::min(size * count, source->rest.size());
    std::copy_n(source->rest.data(), n, buffer);
    source->rest.remove_prefix(n);
    return n;
}

// ---- headers ----------------------------------------------------------------------------------

bool fitsHeader(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        return false;
    list.release();
    list.reset(grown);
    return true;
}

std::expected<HeaderList, std::string> headerList(const std::vector<HttpHeader>& headers) {
    HeaderList list(nullptr, &curl_slist_free_all);
    for (const auto& header : headers) {
        if (!fitsHeader(header.Name) || !fitsHeader(header.Value)) {
            return std::unexpected(
                std::string("a request header holds a line break or NUL; no request sent"));
        }
        // "Name;" is curl's form for a header with an empty value ("Name:" would drop it).
        const std::string line =
            header.Value.empty() ? header.Name + ";" : header.Name + ": " + header.Value;
        if (!append(list, line))
            return std::unexpected(std::string("cannot build the request headers"));
    }
    // "Expect:" keeps curl from waiting for a "100 Continue" before larger bodies.
    if (!append(list, "Expect:"))
        return std::unexpected(std::string("cannot build the request headers"));
    return list;
}

// ---- the method -------------------------------------------------------------------------------

void setGet(CURL* h, const HttpRequest& /*request*/, Source& /*source*/) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
}

void setPost(CURL* h, const HttpRequest& request, Source& /*source*/) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
}

// An upload rather than POST fields, so that curl adds no form Content-Type of its own: an object
// store signs the headers it is sent.
void setPut(CURL* h, const HttpRequest& request, Source& source) {
    source.rest = request.Body;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &feed);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
}

using MethodSetup = void (*)(CURL*, const HttpRequest&, Source&);
// In the order of HttpMethod.
constexpr std::array<MethodSetup, 3> kMethods = {&setGet, &setPost, &setPut};
static_assert(static_cast<std::size_t>(HttpMethod::Put) + 1 == kMethods.size());

// ---- the route --------------------------------------------------------------------------------

struct ProxyScheme {
    std::string_view name;  // as wa::ParseProxyURL gives it
    std::string_view curlScheme;
};
// A SOCKS5 proxy resolves the names itself, as the client library's own connections have it.
constexpr ProxyScheme kProxySchemes[] = {{"http", "http://"}, {"socks5", "socks5h://"}};

std::string authority(const wa::ProxyAddress& proxy) {
    const bool ipv6 = proxy.Host.find(':') != std::string::npos;
    return (ipv6 ? "[" + proxy.Host + "]" : proxy.Host) + ":" + std::to_string(proxy.Port);
}

std::expected<void, std::string> setRoute(CURL* h, const std::string& proxyUrl) {
    if (proxyUrl.empty()) {
        // Set explicitly: without it curl would take a proxy from the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        return {};
    }
    // The URL is not echoed: it may carry the proxy's password.
    const auto proxy = wa::ParseProxyURL(proxyUrl);
    const auto scheme = proxy ? std::find_if(std::begin(kProxySchemes), std::end(kProxySchemes),
                                             [&](const auto& s) { return s.name == proxy->Scheme; })
                              : std::end(kProxySchemes);
    if (scheme == std::end(kProxySchemes))
        return std::unexpected(
            std::string("the proxy address is not a proxy URL; no request sent"));
    // Written out with its port: curl's own default port for a proxy is 1080 whatever the scheme.
    const std::string url = std::string(scheme->curlScheme) + authority(*proxy);
    curl_easy_setopt(h, CURLOPT_PROXY, url.c_str());
    // No host bypasses the proxy, whatever no_proxy of the environment says.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!proxy->User.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->User.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
    }
    return {};
}

// ---- the rest of the handle -------------------------------------------------------------------

void setTransfer(CURL* h, const HttpRequest& request, Sink& sink, char* errorText) {
    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
}

void setChecks(CURL* h, const HttpRequest& request) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.CaFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, request.CaFile.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.ConnectTimeout.count()));
    // A declared length over the bound ends the exchange before the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxReplyBytes));
}

std::string transportError(CURLcode code, const char* errorText, const Sink& sink) {
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return "the reply is larger than " + SizeText(sink.limit);
    std::string text = curl_easy_strerror(code);
    if (errorText[0] != '\0')
        text += std::string(": ") + errorText;
    return text;
}

}  // namespace

std::expected<HttpReply, std::string> SendHttpRequest(const HttpRequest& request) {
    if (request.Timeout <= std::chrono::milliseconds::zero())
        return std::unexpected(std::string("the request has no time limit; no request sent"));
    auto headers = headerList(request.Headers);
    if (!headers)
        return std::unexpected(headers.error());
    // Everything the handle points to is declared before it, so that it outlives the handle.
    Sink sink;
    sink.limit = request.MaxReplyBytes;
    Source source;
    char errorText[CURL_ERROR_SIZE] = {0};

    initCurlOnce();
    Easy easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy)
        return std::unexpected(std::string("cannot create an HTTP request"));
    CURL* h = easy.get();
    if (auto routed = setRoute(h, request.ProxyUrl); !routed)
        return std::unexpected(routed.error());
    setTransfer(h, request, sink, errorText);
    setChecks(h, request);
    kMethods[static_cast<std::size_t>(request.Method)](h, request, source);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK)
        return std::unexpected(transportError(code, errorText, sink));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply{status, std::move(sink.body)};
}

}  // namespace iutils
