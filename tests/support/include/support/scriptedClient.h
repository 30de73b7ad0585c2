// A scripted client for the tests of the service's packages: its state is set by the test, its
// requests answer from scripts, and every call is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/printers.h"
#include "support/scriptedContacts.h"
#include "wa/client.h"

namespace support {

// The answers of one request kind, in order; the last one stays once the others are used, and
// none scripted answers "not scripted". Every argument it was called with is kept.
template <class Answer, class Asked>
struct Script {
    std::deque<Answer> answers;
    std::vector<Asked> asked;

    Answer next(Asked arguments) {
        asked.push_back(std::move(arguments));
        if (answers.empty())
            return std::unexpected(std::string("not scripted"));
        Answer a = answers.front();
        if (answers.size() > 1)
            answers.pop_front();
        return a;
    }
    // Fails n times with error, then answers with then.
    void failThen(int n, const std::string& error, Answer then) {
        answers.assign(n, std::unexpected(error));
        answers.push_back(std::move(then));
    }
};

// What a read mark was asked for.
struct MarkReadCall {
    std::vector<std::string> ids;
    wa::UnixTime timestamp;
    wa::JID chat, sender;
};

// A client whose state a test sets and whose calls it records: each request kind answers from a
// script of its own (a fresh one answers "not scripted"), the media server from `media`, the
// address book from `contacts`.
class ScriptedClient : public wa::Client {
  public:
    std::optional<wa::JID> jid;
    bool connected = true;
    bool loggedIn = true;
    std::atomic<int> logouts{0}, disconnects{0}, handlerRemovals{0}, presences{0};

    std::optional<wa::JID> DeviceJID() const override { return jid; }
    bool IsConnected() const override { return connected; }
    bool IsLoggedIn() const override { return loggedIn; }
    std::expected<void, std::string> Logout() override {
        ++logouts;
        return {};
    }
    void Disconnect() override { ++disconnects; }

    // The waits for a connection: the deadline of each, in order. A client that reconnects is
    // connected again when its first wait begins; one that does not waits until the deadline.
    bool reconnects = true;
    std::chrono::milliseconds requestTimeout{0};
    std::vector<std::chrono::steady_clock::time_point> waits;
    bool WaitConnected(std::chrono::steady_clock::time_point deadline) override {
        waits.push_back(deadline);
        if (reconnects)
            connected = true;
        else
            std::this_thread::sleep_until(deadline);
        return connected;
    }
    std::chrono::milliseconds RequestTimeout() const override { return requestTimeout; }
    void RemoveEventHandlers() override { ++handlerRemovals; }
    std::expected<void, std::string> SendPresence(wa::Presence) override {
        ++presences;
        return {};
    }

    // ---- the requests of read marking, the account check and the groups ----
    // A read mark's answer is looked up by its sender's user: each has a script of its own.
    std::map<std::string, Script<std::expected<void, std::string>, MarkReadCall>> markRead;
    std::vector<MarkReadCall> markReads;  // every read mark, of all senders, in order
    Script<std::expected<std::vector<wa::IsOnWhatsAppResponse>, std::string>,
           std::vector<std::string>>
        isOnWhatsApp;
    Script<std::expected<wa::GroupInfo, std::string>, wa::JID> groupInfo;
    Script<std::expected<wa::JID, std::string>, std::string> joinGroup;
    std::shared_ptr<ScriptedContacts> contacts;  // none: the client has no address book
    std::atomic<int> messageIds{0};

    std::expected<void, std::string> MarkRead(const std::vector<std::string>& ids,
                                              wa::UnixTime timestamp, const wa::JID& chat,
                                              const wa::JID& sender) override {
        MarkReadCall call{ids, timestamp, chat, sender};
        markReads.push_back(call);
        auto& script = markRead[sender.User];
        // A sender without a script is marked read.
        if (script.answers.empty()) {
            script.asked.push_back(call);
            return {};
        }
        return script.next(call);
    }
    std::expected<std::vector<wa::IsOnWhatsAppResponse>, std::string> IsOnWhatsApp(
        const std::vector<std::string>& phones) override {
        return isOnWhatsApp.next(phones);
    }
    std::expected<wa::GroupInfo, std::string> GetGroupInfo(const wa::JID& group) override {
        return groupInfo.next(group);
    }
    std::expected<wa::JID, std::string> JoinGroupWithLink(std::string_view link) override {
        return joinGroup.next(std::string(link));
    }
    std::shared_ptr<wa::ContactStore> Contacts() const override { return contacts; }
    std::string GenerateMessageID() override { return "CUSTOM" + std::to_string(++messageIds); }

    // ---- profile pictures and media ----
    // Every picture request answers `picture`; the network's media host is mediaHost (none: the
    // client knows none), and a download answers `media` (none: the media server answers 404).
    std::expected<wa::ProfilePictureInfo, std::string> picture =
        std::unexpected(std::string("not set"));
    std::vector<std::pair<wa::JID, wa::GetProfilePictureParams>> picturesAsked;
    std::optional<std::string> mediaHost;
    std::optional<std::string> media;
    std::atomic<int> downloads{0};

    std::expected<wa::ProfilePictureInfo, std::string> GetProfilePictureInfo(
        const wa::JID& who, const wa::GetProfilePictureParams& params) override {
        picturesAsked.emplace_back(who, params);
        return picture;
    }
    // A picture at directPath on the media host, whose answer names url.
    void pictureAt(std::string directPath, std::string url) {
        wa::ProfilePictureInfo info;
        info.DirectPath = std::move(directPath);
        info.URL = std::move(url);
        picture = info;
    }
    std::expected<std::string, std::string> MediaURL(std::string_view directPath) const override {
        if (!mediaHost)
            return std::unexpected(std::string("no media host"));
        if (!directPath.starts_with("/"))
            return std::unexpected(std::string("no direct path"));
        return *mediaHost + std::string(directPath);
    }
    std::expected<std::string, std::string> DownloadMedia(std::string_view, std::string_view,
                                                          std::string_view, std::string_view,
                                                          wa::MediaType) override {
        ++downloads;
        if (!media)
            return std::unexpected(std::string("media server answered 404"));
        return *media;
    }
};

}  // namespace support
