// A WhatsApp client: one linked device's connection to the network. The session code works
// against this interface; the library's own implementation comes from NewClient, and tests of the
// session logic run against a scripted one (every operation beyond the first six has a default
// that answers "not supported", so a scripted client overrides only what its test needs).
//
// Threads: every method may be called from any thread except where noted. Event handlers run on
// the client's event thread; a handler may call any method of its client, but a handler that
// waits for a later event of the same client waits for ever.
//
// Delivery: an event from the network is acknowledged to it only once every handler has returned
// from it (a handler that throws counts as done, except with NotHandled), so that what a client did
// not handle before it stopped or lost its connection comes again at the next login; handlers must
// therefore take a repeat calmly (one that ran when the client stopped may hear its event twice).
// An event that no handler heard (all were removed) is not acknowledged either. The network holds
// each unacknowledged event on its own: the events after it are acknowledged as they are handled,
// and it alone comes again, after them, at the next login of the device (a reconnection after a
// lost connection, or the next client of the device). While the handlers are behind by 64 events
// the client reads nothing more from the network, which then holds the rest; only while a request
// waits for its answer does it read on, up to 32 MiB of events, since the answer may come behind
// them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wa/events.h"
#include "wa/info.h"
#include "wa/logger.h"
#include "wa/types.h"

namespace wa {

class Device;
class ContactStore;

using EventHandler = std::function<void(const Event&)>;

// Thrown by a handler that could not do what its event asked of it, such as storing what it
// brought (a full disk) or handing it to a session that is gone: the event is not acknowledged,
// so that the network delivers it again at the next login. The client logs what() and goes on
// with its next event; the other handlers still hear this one.
class NotHandled : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One item of the QR channel. Event is "code" (Code holds the text to show; Timeout is how long it
// is accepted), "timeout" (no code was scanned in time), "success" (the phone scanned a code), or
// an error kind: "error" (Error tells; also when the network refuses the pairing or names the new
// device with a JID that does not parse) or "err-client-outdated" (the network says this client
// is too old to be linked). Each of the last four ends the pairing and is the channel's last item.
struct QRChannelItem {
    std::string Event;
    std::string Code;
    std::chrono::milliseconds Timeout{0};
    std::string Error;
};

// The pairing's QR items in order. The client closes the channel when pairing ends one way or
// another (success, timeout, error, Disconnect, the client's end), so Next always returns.
class QRChannel {
  public:
    // The next item; none once the channel is closed and drained.
    std::optional<QRChannelItem> Next();
    // The same, giving up after timeout (none, with the channel possibly still open).
    std::optional<QRChannelItem> NextFor(std::chrono::milliseconds timeout);
    bool Closed() const;

    // Producer side (the client).
    void Push(QRChannelItem item);
    void Close();

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<QRChannelItem> items_;
    bool closed_ = false;
};

// Extra parameters of a send.
struct SendRequestExtra {
    std::string ID;  // the message ID; empty: the client generates one
};

// A proxy for the client's connections.
struct ProxyAddress {
    std::string Scheme;  // "http" or "socks5"
    std::string Host;
    uint16_t Port = 0;
    std::string User;
    std::string Password;
};

// Accepts "http://[user:pass@]host[:port]" (port 80 by default) and
// "socks5://[user:pass@]host[:port]" (also "socks5h", port 1080 by default), with at most a "/"
// after them, the host and port as base::ParseUrl reads them; the user name and password are
// taken as written (they may hold any character but "/", the last "@" ends them). None for any
// other text, which callers then ignore.
std::optional<ProxyAddress> ParseProxyURL(std::string_view text);

class Client {
  public:
    virtual ~Client() = default;

    // The JID under which the device store keeps this device; none while the device is not paired.
    virtual std::optional<JID> DeviceJID() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool IsLoggedIn() const = 0;

    // Unlinks the device from the account and removes it from the device store.
    virtual std::expected<void, std::string> Logout() = 0;
    // Lets a handler that runs now finish (2 seconds at most; not when called from a handler),
    // then closes the connection once what is queued on it is written (a second at most), so that
    // the acknowledgements of the events handled so far reach the network; stops reconnecting and
    // drops a connection being made meanwhile before it logs in; returns within a few seconds at
    // most. Events already queued for the handlers are still handed to them.
    virtual void Disconnect() = 0;
    virtual void RemoveEventHandlers() = 0;

    // ---- set-up ----
    // Handlers run in the order they were added; the id removes one again.
    virtual uint32_t AddEventHandler(EventHandler handler);
    virtual bool RemoveEventHandler(uint32_t id);
    // On: a connection lost while logged in is made again with growing pauses.
    virtual void EnableAutoReconnect(bool on);
    // Sets the proxy for the next connections; an error value for a text that is not a proxy URL
    // (the proxy is then left as it was).
    virtual std::expected<void, std::string> SetProxyAddress(std::string_view url);
    // The channel of QR items for pairing a new device; must be called before Connect. An error
    // value for a paired device or a client that is already connected.
    virtual std::expected<std::shared_ptr<QRChannel>, std::string> GetQRChannel();
    // Connects, and for a paired device logs in (the outcome comes as Connected or LoggedOut
    // event). An error value when the connection cannot be made.
    virtual std::expected<void, std::string> Connect();
    // Waits until the client is connected and logged in, so that a request can go out, at most
    // until deadline; true when it is. A client that lost its connection makes it again by itself
    // (automatic reconnection), and a request made meanwhile fails at once: a caller that tries
    // again waits here first. Ends at once, with the state of the moment, when no login can come:
    // the device is not paired, automatic reconnection is off, or the client was disconnected
    // (also during the wait). The default, for a scripted client, waits for nothing.
    virtual bool WaitConnected(std::chrono::steady_clock::time_point deadline);
    // How long one request may wait for the login and its answer (ClientOptions::RequestTimeout);
    // zero by default, for a scripted client.
    virtual std::chrono::milliseconds RequestTimeout() const;

    // ---- account data ----
    // The device store's record of this device (JID, push name, business name, contacts); null
    // for a scripted client without one.
    virtual std::shared_ptr<Device> Store() const;
    // The contact store of the account; null when there is none.
    virtual std::shared_ptr<ContactStore> Contacts() const;

    // ---- requests (each fails with an error value after the client's request time-out) ----
    // A request made while connected but not yet logged in (a moment after Connect or a
    // reconnection) waits for the login within that time-out ("not logged in" when none comes);
    // one made while a new device is still pairing fails at once ("not logged in: the device is
    // not paired yet"), and without a connection it fails at once too ("websocket not
    // connected"). A full write queue (256 frames) makes it wait as well ("send queue full" when
    // no room comes). No request goes out before the login, which would cost the connection.
    virtual std::expected<void, std::string> SendPresence(Presence presence);
    virtual std::string GenerateMessageID();
    // message: a serialised record of the message schema of the client's generation.
    virtual std::expected<SendResponse, std::string> SendMessageBytes(const JID& to, std::string id,
                                                                      std::string message);
    // Media transfers go to the network's media host only (see MediaURL) and end, as an error
    // value, at the first of: no connection within the request time-out; no byte moved either
    // way for the request time-out (a stall); once that first stretch is over, fewer bytes moved
    // than MediaFloorBytesPerSecond for every second since it ended (a trickle); the client's
    // MediaDeadline for the whole transfer.
    virtual std::expected<UploadResponse, std::string> Upload(std::string_view content,
                                                              MediaType kind);
    // Fetches, decrypts and verifies a media file from MediaURL(directPath); a file that fails
    // the checks is an error value, and so is a direct path that MediaURL refuses (logged as a
    // warning): nothing is fetched then. The URL a message carries beside its direct path is
    // never fetched, so that no sender can point the device at another host.
    virtual std::expected<std::string, std::string> DownloadMedia(std::string_view directPath,
                                                                  std::string_view mediaKey,
                                                                  std::string_view fileEncSHA256,
                                                                  std::string_view fileSHA256,
                                                                  MediaType kind);
    // The address of a file on the network's media host: the HTTP address of the network this
    // client connects to, followed by the file's direct path as a message or a picture answer
    // names it. The one address at which anything a message or the network names (media, profile
    // pictures) may be fetched; the URLs such records carry are not used, since a contact can put
    // any host into them (a service on this machine, a private address, a server that trickles).
    // An error value when the client knows no media host, or when directPath is not a path on it:
    // it must begin with "/" and hold only the characters of a URL's path and query (no space,
    // control character, backslash, "#" or byte outside ASCII).
    virtual std::expected<std::string, std::string> MediaURL(std::string_view directPath) const;
    virtual std::expected<void, std::string> MarkRead(const std::vector<std::string>& ids,
                                                      UnixTime timestamp, const JID& chat,
                                                      const JID& sender);
    virtual std::expected<std::vector<IsOnWhatsAppResponse>, std::string> IsOnWhatsApp(
        const std::vector<std::string>& phones);
    virtual std::expected<GroupInfo, std::string> GetGroupInfo(const JID& group);
    virtual std::expected<std::vector<GroupInfo>, std::string> GetJoinedGroups();
    virtual std::expected<JID, std::string> JoinGroupWithLink(std::string_view link);
    // An error value such as "not set" when the account has no picture or hides it.
    virtual std::expected<ProfilePictureInfo, std::string> GetProfilePictureInfo(
        const JID& jid, const GetProfilePictureParams& params);
    // Asks the network for another history-sync batch (delivered as a HistorySync event).
    virtual std::expected<void, std::string> RequestHistorySync();
};

// A media transfer that has not ended after this long fails: received media are fetched on the
// account's event thread, which handles nothing else meanwhile. 64 MiB, the largest file the
// library takes, needs about 9 minutes at 1 Mbit/s; a link slower than that cannot carry such
// files anyway, and an account never waits longer than this for one file.
inline constexpr std::chrono::minutes DefaultMediaDeadline{10};
// Once the first request time-out of a transfer is over, it must move at least this many bytes
// for every second since then, or it fails: 128 kbit/s, the pace of an old mobile link, at which
// a 1 MiB photo takes a minute. A server that sends a byte now and then, never stalling, is cut
// off after the request time-out instead of holding the account for the whole deadline.
inline constexpr std::int64_t MediaFloorBytesPerSecond = 16 * 1024;

struct ClientOptions {
    // The network's WebSocket address.
    std::string ServerURL = "ws://127.0.0.1:23116/ws";
    // How long a request waits for the login and its answer, a connection attempt for its
    // handshakes, and a media transfer without progress; also the first stretch of a media
    // transfer, after which its floor rate holds.
    std::chrono::milliseconds RequestTimeout{20000};
    // The longest a media transfer may take as a whole (see Client::Upload).
    std::chrono::milliseconds MediaDeadline{DefaultMediaDeadline};
    // A connection on which nothing arrives for this long is dead; a ping goes out after half.
    std::chrono::milliseconds IdleTimeout{30000};
    // The pause before the first reconnection attempt, doubled after each failure up to the
    // maximum; the pauses start again from the minimum only after a login that lasted 10 seconds,
    // so that a connection dropped right after it opened keeps backing off.
    std::chrono::milliseconds ReconnectMin{1000};
    std::chrono::milliseconds ReconnectMax{30000};
};

// The companion properties announced when a device pairs (process-wide; e.g. "darwin", 1).
void SetDeviceProps(std::string os, uint32_t platform);

// The library's client for a device of the store. Not connected yet; automatic reconnection off.
std::shared_ptr<Client> NewClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> logger,
                                  ClientOptions options = {});

}  // namespace wa
