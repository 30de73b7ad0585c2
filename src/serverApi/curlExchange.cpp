// The backend exchange: one POST through the service's HTTP client, connecting directly so that a
// proxy named by the environment never sees the token.
#include <memory>

#include "iutils/httpClient.h"
#include "serverApi/serverApi.h"

namespace serverApi {

namespace {

// A reply larger than this is not a reply of the backend's calls.
constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

class CurlExchange final : public Exchange {
  public:
    explicit CurlExchange(CurlOptions options) : options_(std::move(options)) {}

    std::expected<ExchangeReply, std::string> Post(const std::string& url,
                                                   const std::string& authorization,
                                                   const std::string& body) override {
        iutils::HttpRequest request;
        request.Method = iutils::HttpMethod::Post;
        request.Url = url;
        // An empty token still sends the header, with an empty value.
        request.Headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
        request.Body = body;
        request.Timeout = options_.Timeout;
        request.ConnectTimeout = options_.ConnectTimeout;
        request.CaFile = options_.CaFile;
        request.MaxReplyBytes = kMaxReplyBytes;
        auto reply = iutils::SendHttpRequest(request);
        if (!reply)
            return std::unexpected(std::move(reply.error()));
        return ExchangeReply{reply->Status, std::move(reply->Body)};
    }

  private:
    CurlOptions options_;
};

}  // namespace

std::shared_ptr<Exchange> NewCurlExchange(CurlOptions options) {
    return std::make_shared<CurlExchange>(std::move(options));
}

}  // namespace serverApi
