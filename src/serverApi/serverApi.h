// The client of the backend server: eight HTTPS POST calls with a JSON body and a JSON reply.
//
// Every call reads the backend token whole once, sends it unchanged as the "Authorization" header
// (empty before the front end has set one) and gives up after an overall time-out (30 seconds by
// default), so that a backend that accepts a connection and never answers cannot hold the calling
// task for ever. Only HTTP status 200 with the business code "001" counts as success. Calls keep
// no state between them and retry nothing; any thread may make any call at any time.
//
// The token is a secret: it never appears in a log entry or in an error text of this package.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iutils/commonUtil.h"
#include "iutils/metrics.h"

namespace serverApi {

// ---- reply records ----------------------------------------------------------------------------
//
// Reply members are matched to the fields without regard to letter case ("CODE" fills Code);
// unknown members are ignored, and a missing member or one of the wrong JSON type leaves the field
// empty or false.

struct ChatIsReplay {
    std::string Code;
    std::string Info;
    bool Data = false;
};

struct OssUrlResponse {
    std::string Code;
    std::string Data;
};

struct ReplyData {
    bool ShouldSync = false;  // the account's messages are to be synchronised to the backend
    bool CanLogin = false;    // the login on this machine is allowed
};

struct SaveLogResult {
    std::string Code;
    std::string Info;
    std::optional<ReplyData> Data;  // absent when the reply has no "data" object
};

// A reply body decoded into its record. A body that is not a JSON object gives an empty record
// (and so an empty business code).
ChatIsReplay DecodeChatIsReplay(const std::string& body);
OssUrlResponse DecodeOssUrlResponse(const std::string& body);
SaveLogResult DecodeSaveLogResult(const std::string& body);

// ---- the exchange -----------------------------------------------------------------------------

// What came back from one POST: the HTTP status and the whole body.
struct ExchangeReply {
    long Status = 0;
    std::string Body;
};

// Sends one POST with a JSON body to a URL and returns the status and body of the reply, or the
// transport failure (no connection, TLS failure, time-out, broken reply) as an error text. The
// error text never contains the authorization value. Implementations must be safe for concurrent
// calls from several threads.
class Exchange {
  public:
    virtual ~Exchange() = default;
    virtual std::expected<ExchangeReply, std::string> Post(const std::string& url,
                                                           const std::string& authorization,
                                                           const std::string& body) = 0;
};

struct CurlOptions {
    // A CA bundle (PEM) to verify the backend's certificate with; empty: the system store.
    // Certificates and host names are always verified.
    std::string CaFile;
    // The whole exchange, from connecting to the last byte of the reply, ends after this long.
    std::chrono::milliseconds Timeout = std::chrono::seconds(30);
    std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
};

// The exchange over libcurl with OpenSSL. It connects directly (a proxy named by the environment
// is never used) and sends "Content-Type: application/json" and the "Authorization" header.
std::shared_ptr<Exchange> NewCurlExchange(CurlOptions options);

// ---- the client -------------------------------------------------------------------------------

using MacSource = std::function<std::expected<std::vector<std::string>, std::string>()>;

struct ClientOptions {
    // Scheme and host of the backend without a trailing "/"; each call appends its path. Empty:
    // every call fails at once without a request.
    std::string BaseUrl;
    std::shared_ptr<Exchange> Transport;
    // The machine's hardware addresses for SaveLoginLog.
    MacSource Macs = iutils::GetLocalMac;
    // The token sent with each call, read once per call. Default: iglobal::HttpToken.
    std::function<std::string()> Token;
};

// The eight backend calls over one transport. Results and texts as for the free functions below.
class Client {
  public:
    explicit Client(ClientOptions options);

    std::expected<bool, std::string> QueryChatIsReplay(const std::string& chatJid,
                                                       const std::string& myJid) const;
    std::expected<bool, std::string> SaveNewMessage(
        const std::vector<iutils::JsonMap>& messageList) const;
    std::expected<bool, std::string> SaveWhatsProfile(
        const std::vector<iutils::JsonMap>& messageList) const;
    std::expected<std::optional<ReplyData>, std::string> SaveLoginLog(const std::string& cid,
                                                                      const std::string& jid,
                                                                      bool isCheckSync) const;
    std::expected<bool, std::string> RefreshLogin(const std::string& cid,
                                                  const std::string& jid) const;
    std::expected<bool, std::string> WaLoginOut(const std::string& cid,
                                                const std::string& jid) const;
    std::string QueryOssUrl(const iutils::JsonMap& messageData) const;
    std::string QueryProfileOssUrl(const iutils::JsonMap& messageData) const;

  private:
    // Counts a call that is not sent or fails on the way; the caller counts the rest.
    std::expected<ExchangeReply, std::string> post(iutils::BackendCall call,
                                                   const std::string& path,
                                                   const std::string& body) const;

    ClientOptions options_;
};

// ---- the service's calls ----------------------------------------------------------------------
//
// Each builds a Client from the settings in force (KESTRUNE_BACKEND_URL, KESTRUNE_CA_FILE) over
// the curl exchange with its default time-outs, and sends iglobal::HttpToken. Failures are
// returned; the texts of refusals and non-200 statuses are the ones logged, transport failures are
// not logged. Nothing is thrown but the RaisedError of a body that cannot be made into JSON.

// Asks whether the backend counts the chat chatJid of the account myJid as replied to.
std::expected<bool, std::string> QueryChatIsReplay(const std::string& chatJid,
                                                   const std::string& myJid);

// Hands the backend a list of message objects; true when it accepted them. Logs the URL first.
std::expected<bool, std::string> SaveNewMessage(const std::vector<iutils::JsonMap>& messageList);

// Hands the backend a list of profile objects; true when it accepted them. Logs the URL first.
std::expected<bool, std::string> SaveWhatsProfile(const std::vector<iutils::JsonMap>& messageList);

// Records a login of the account cid on the device jid together with the machine's hardware
// addresses (last listed first, joined by ","). Fails without a request when the addresses
// cannot be listed. Gives the backend's decision, or none when an accepted reply carried no "data"
// object (callers treat that like no answer: nothing is decided).
std::expected<std::optional<ReplyData>, std::string> SaveLoginLog(const std::string& cid,
                                                                  const std::string& jid,
                                                                  bool isCheckSync);

// Asks whether the account cid may stay logged in on the device jid. Gives the reply's data.
std::expected<bool, std::string> RefreshLogin(const std::string& cid, const std::string& jid);

// Tells the backend that the account cid logged out on the device jid. Gives the reply's data.
std::expected<bool, std::string> WaLoginOut(const std::string& cid, const std::string& jid);

// The public URL the backend knows for a message's media file (the member "serverFileUrl" is
// never sent), or empty text when it knows none or the call failed.
std::string QueryOssUrl(const iutils::JsonMap& messageData);

// The public URL the backend knows for a profile picture ("headUrl" the local path), or empty text.
std::string QueryProfileOssUrl(const iutils::JsonMap& messageData);

}  // namespace serverApi
