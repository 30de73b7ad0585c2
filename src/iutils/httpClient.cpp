// One exchange over libcurl: an easy handle set up one step at a time for each call. A few handles
// are kept between calls with the connection of their last exchange, so that the backend's
// frequent calls do not pay for a TCP and TLS handshake each; a handle is used by one call at a
// time, and calls on different threads share nothing else but curl's global state, which is set
// up once.
#include "iutils/httpClient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/guarded.h"
#include "base/url.h"
#include "iutils/fileUtils.h"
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

// ---- kept handles -----------------------------------------------------------------------------

// How many idle handles are kept, each with at most one open connection (and the two descriptors
// of its wake-up pair): a bound on what the client holds between calls, whatever the load was.
constexpr std::size_t kKeptHandles = 4;
// A kept connection idle for longer is closed instead of used again.
constexpr long kConnectionIdleSeconds = 60;

// What decides which connection an exchange may use: the scheme, host and port of the URL, the
// proxy URL as given (its credentials too) and the CA file. A call takes only a handle kept under
// its own key, so that a connection made through one proxy, or checked against one CA file, never
// carries an exchange of another, whatever curl's own matching would allow.
std::string routeKey(const HttpRequest& request) {
    const std::string_view url = request.Url;
    const auto parts = base::SplitUrl(url);
    // A text that is no URL is keyed by what comes before its path.
    const std::size_t originEnd =
        parts ? parts->Scheme.size() + 3 + parts->Authority.size() : url.find_first_of("/?#");
    std::string key(url.substr(0, originEnd));
    for (const std::string* part : {&request.ProxyUrl, &request.CaFile}) {
        key += '\0';
        key += *part;
    }
    return key;
}

struct KeptHandle {
    std::string key;
    Easy easy{nullptr, &curl_easy_cleanup};
};

// The idle handles, the most recently used last. A handle in here has been reset: it points at
// no call's buffers, and only its connection, TLS session and name lookups remain.
class HandlePool {
  public:
    // A kept handle of this key, or a new one (empty when curl cannot make one).
    Easy Take(const std::string& key) {
        std::optional<Easy> found = kept_.With([&](std::vector<KeptHandle>& kept) {
            const auto it = std::find_if(kept.rbegin(), kept.rend(),
                                         [&](const KeptHandle& k) { return k.key == key; });
            if (it == kept.rend())
                return std::optional<Easy>();
            Easy easy = std::move(it->easy);
            kept.erase(std::next(it).base());
            return std::optional<Easy>(std::move(easy));
        });
        return found ? std::move(*found) : Easy(curl_easy_init(), &curl_easy_cleanup);
    }

    // Keeps the handle after its call; past the bound the least recently used one is closed.
    void Give(std::string key, Easy easy) {
        curl_easy_reset(easy.get());
        KeptHandle evicted = kept_.With([&](std::vector<KeptHandle>& kept) {
            kept.push_back({std::move(key), std::move(easy)});
            KeptHandle oldest;
            if (kept.size() > kKeptHandles) {
                oldest = std::move(kept.front());
                kept.erase(kept.begin());
            }
            return oldest;
        });
        // The evicted handle (if any) closes its connection here, outside the lock.
    }

  private:
    base::Guarded<std::vector<KeptHandle>> kept_;
};

// Never destroyed: a call may still be running on another thread while the process exits.
HandlePool& handlePool() {
    static auto* pool = new HandlePool;
    return *pool;
}

// A handle for one call, given back to the pool when the call ends.
class Lease {
  public:
    explicit Lease(std::string key) : key_(std::move(key)), easy_(handlePool().Take(key_)) {}
    ~Lease() {
        if (easy_)
            handlePool().Give(std::move(key_), std::move(easy_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const { return easy_.get(); }

  private:
    std::string key_;
    Easy easy_;
};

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
    std::string_view body;
    std::size_t at = 0;
};

std::size_t feed(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* source = static_cast<Source*>(user);
    const std::size_t n = std::min(size * count, source->body.size() - source->at);
    std::copy_n(source->body.data() + source->at, n, buffer);
    source->at += n;
    return n;
}

// Lets curl send the body again from the start: a kept connection that the server closed just as
// the request went out is given up, and the request is sent once more over a new one.
int rewind(void* user, curl_off_t offset, int origin) {
    auto* source = static_cast<Source*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > source->body.size())
        return CURL_SEEKFUNC_CANTSEEK;
    source->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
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
    source.body = request.Body;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &feed);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &rewind);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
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
    const std::string url =
        std::string(scheme->curlScheme) + base::HostPort(proxy->Host, std::to_string(proxy->Port));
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
    // Every new connection reads the CA file anew, as each call did before handles were kept, so
    // that a replaced file counts from the next connection on.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

// The handle keeps the connection of this exchange for the next call of the same key.
void setKeeping(CURL* h) {
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kConnectionIdleSeconds);
}

std::string transportError(CURLcode code, const char* errorText, const Sink& sink) {
    if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        return "the reply is larger than " + SizeText(sink.limit);
    std::string text = curl_easy_strerror(code);
    if (errorText[0] != '\0')
        text += std::string(": ") + errorText;
    return text;
}

// The exchange. A kept connection that the server closed just as the request went out can fail
// the sending before the request went out whole, so before the server could have acted on it;
// such a request is sent once more over a new connection, within what is left of the time limit.
// (curl does so itself when the close comes before any of the request was sent, or before any of
// the reply came.)
CURLcode perform(CURL* h, const HttpRequest& request, Source& source, Sink& sink, char* errorText) {
    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(h);
    long connectionsMade = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connectionsMade);
    const auto left = request.Timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started);
    if (code != CURLE_SEND_ERROR || connectionsMade != 0 ||
        left <= std::chrono::milliseconds::zero())
        return code;
    source.at = 0;
    sink.body.clear();
    errorText[0] = '\0';
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(left, request.ConnectTimeout).count()));
    return curl_easy_perform(h);
}

}  // namespace

std::expected<HttpReply, std::string> SendHttpRequest(const HttpRequest& request) {
    if (request.Timeout <= std::chrono::milliseconds::zero())
        return std::unexpected(std::string("the request has no time limit; no request sent"));
    auto headers = headerList(request.Headers);
    if (!headers)
        return std::unexpected(headers.error());
    // Everything the handle points to is declared before the lease, so that it outlives the
    // handle's use: the lease resets the handle when it gives it back.
    Sink sink;
    sink.limit = request.MaxReplyBytes;
    Source source;
    char errorText[CURL_ERROR_SIZE] = {0};

    initCurlOnce();
    const Lease lease(routeKey(request));
    CURL* h = lease.get();
    if (h == nullptr)
        return std::unexpected(std::string("cannot create an HTTP request"));
    if (auto routed = setRoute(h, request.ProxyUrl); !routed)
        return std::unexpected(routed.error());
    setTransfer(h, request, sink, errorText);
    setChecks(h, request);
    setKeeping(h);
    kMethods[static_cast<std::size_t>(request.Method)](h, request, source);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());

    const CURLcode code = perform(h, request, source, sink, errorText);
    if (code != CURLE_OK)
        return std::unexpected(transportError(code, errorText, sink));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply{status, std::move(sink.body)};
}

// A bundle of every CA there is stays well below this.
constexpr std::size_t kMaxCaBundleBytes = 16 * 1024 * 1024;

std::expected<void, std::string> CheckCaBundle(std::string_view path) {
    auto text = ReadRegularFile(path, kMaxCaBundleBytes);
    if (!text)
        return std::unexpected(text.error());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
    if (!bio)
        return std::unexpected(std::string("it cannot be read for certificates"));
    std::size_t certificates = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_free(certificate);
        ++certificates;
    }
    ERR_clear_error();  // the read past the last certificate leaves its error behind
    if (certificates == 0)
        return std::unexpected(std::string("it holds no PEM certificate"));
    return {};
}

}  // namespace iutils
