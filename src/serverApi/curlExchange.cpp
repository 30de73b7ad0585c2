// The backend exchange over libcurl: one easy handle per call, so calls on different threads
// share nothing but curl's global state, which is set up once.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "serverApi/serverApi.h"

namespace serverApi {

namespace {

// A reply larger than this is not a reply of the backend's calls; reading stops there so that a
// misbehaving server cannot fill the memory.
constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::string body;
    bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > kMaxReplyBytes) {
        sink->tooLarge = true;
        return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        return false;
    list.release();
    list.reset(grown);
    return true;
}

class CurlExchange final : public Exchange {
  public:
    explicit CurlExchange(CurlOptions options) : options_(std::move(options)) { initCurlOnce(); }

    std::expected<ExchangeReply, std::string> Post(const std::string& url,
                                                   const std::string& authorization,
                                                   const std::string& body) override {
        Easy easy(curl_easy_init(), &curl_easy_cleanup);
        if (!easy)
            return std::unexpected(std::string("cannot create an HTTP request"));
        CURL* h = easy.get();

        HeaderList headers(nullptr, &curl_slist_free_all);
        // "Name;" is curl's form for a header with an empty value ("Name:" would drop it).
        const std::string auth = authorization.empty() ? std::string("Authorization;")
                                                       : "Authorization: " + authorization;
        // "Expect:" keeps curl from waiting for a "100 Continue" before larger bodies.
        if (!append(headers, "Content-Type: application/json") || !append(headers, auth) ||
            !append(headers, "Expect:")) {
            return std::unexpected(std::string("cannot build the request headers"));
        }

        Sink sink;
        char errorText[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        // Connect directly: a proxy named by the environment must not see the token.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.CaFile.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, options_.CaFile.c_str());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.ConnectTimeout.count()));

        const CURLcode code = curl_easy_perform(h);
        if (code != CURLE_OK) {
            if (sink.tooLarge)
                return std::unexpected(std::string("the reply is larger than 16 MiB"));
            std::string text = curl_easy_strerror(code);
            if (errorText[0] != '\0')
                text += std::string(": ") + errorText;
            return std::unexpected(std::move(text));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return ExchangeReply{status, std::move(sink.body)};
    }

  private:
    CurlOptions options_;
};

}  // namespace

std::shared_ptr<Exchange> NewCurlExchange(CurlOptions options) {
    return std::make_shared<CurlExchange>(std::move(options));
}

}  // namespace serverApi
