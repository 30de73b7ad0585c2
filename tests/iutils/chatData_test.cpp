// Chat records and the downloads behind them, against a scripted client and a real local picture
// server, in a home folder of their own.
#include "iutils/chatData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpFixtures.h"
#include "iutils/raise.h"
#include "support/freePort.h"
#include "support/scriptedClient.h"
#include "wa/client.h"
#include "wa/store.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kMe = "8613800000000@s.whatsapp.net";
const std::string kAlice = "8613911111111@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";

wa::JID jidOf(const std::string& text) {
    return *wa::ParseJID(text);
}

// A scripted client with an address book; it answers the contact lookup, the group request and
// the picture request from its scripts and remembers what it was asked.
struct ChatClient : support::ScriptedClient {
    ChatClient() { contacts = std::make_shared<support::ScriptedContacts>(); }
};

wa::ContactInfo contactOf(bool found, std::string firstName, std::string fullName,
                          std::string pushName, std::string businessName) {
    wa::ContactInfo info;
    info.Found = found;
    info.FirstName = std::move(firstName);
    info.FullName = std::move(fullName);
    info.PushName = std::move(pushName);
    info.BusinessName = std::move(businessName);
    return info;
}

wa::GroupInfo groupOf(const wa::JID& owner, std::string name, bool announce) {
    wa::GroupInfo info;
    info.Jid = jidOf(kGroup);
    info.OwnerJid = owner;
    info.Name = std::move(name);
    info.IsAnnounce = announce;
    return info;
}

// A record full of values that BuildChatData must not keep.
itypes::WhatsChat staleChat() {
    itypes::WhatsChat chat;
    chat.ChatJid = "old@s.whatsapp.net";
    chat.Name = "old name";
    chat.PushName = "old push name";
    chat.UnreadCount = 7;
    chat.ReadOnly = true;
    chat.IsGroup = true;
    chat.IsAnnounce = true;
    chat.IsOwn = true;
    chat.IsLeave = true;
    chat.HeadUrl = "/old/picture.jpg";
    return chat;
}

class ChatData : public httptest::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        server_.Serve("/pp/alice.jpg", 200, "alice picture");
        server_.Serve("/pp/group.jpg", 200, "group picture");
        for (int i = 0; i < 4; ++i)
            server_.Serve("/pp/direct" + std::to_string(i) + ".jpg", 200, "direct picture");
        server_.Serve("/broken.jpg", 500, "<html>internal error</html>");
        server_.ServeStalled("/slow.jpg", "late picture");
        server_.Start();
        client_.mediaHost = server_.Url("");
    }

    // A picture of the media host, at the same address as its answer names.
    void pictureAt(const std::string& directPath) {
        client_.pictureAt(directPath, server_.Url(directPath));
    }

    std::string headImgPath(const std::string& jid, const std::string& name) const {
        return (resources() / "headerImg" / jid / name).string();
    }

    httptest::FileServer server_;
    ChatClient client_;
};

TEST_F(ChatData, AContactsRecordTakesItsFullNameOnly) {
    struct Case {
        const char* name;
        std::expected<wa::ContactInfo, std::string> contact;
        bool withStore;
        std::string wantName;
        std::string wantLog;  // empty: nothing about the contact is logged
    };
    const Case cases[] = {
        {"full name", contactOf(true, "", "Alice Liddell", "ali", ""), true, "Alice Liddell", ""},
        {"no full name", contactOf(true, "Alice", "", "ali", "Shop"), true, "", ""},
        {"unknown contact", wa::ContactInfo{}, true, "", ""},
        {"lookup failing", std::unexpected(std::string("database is locked")), true, "",
         "获取联系人失败database is locked"},
        {"no contact store", wa::ContactInfo{}, false, "",
         "获取联系人失败the client has no contact store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatClient client;
        client.contacts->answer = c.contact;
        if (!c.withStore)
            client.contacts = nullptr;
        itypes::WhatsChat chat = staleChat();
        iutils::BuildChatData(kAlice, kMe, client, "", chat);

        EXPECT_EQ(chat.ChatJid, kAlice);
        EXPECT_EQ(chat.MyJid, kMe);
        EXPECT_EQ(chat.Name, c.wantName);
        EXPECT_FALSE(chat.IsGroup);
        EXPECT_FALSE(chat.IsAnnounce);
        EXPECT_FALSE(chat.IsOwn);
        // Everything else starts from nothing.
        EXPECT_EQ(chat.PushName, "");
        EXPECT_EQ(chat.UnreadCount, 0u);
        EXPECT_FALSE(chat.ReadOnly);
        EXPECT_FALSE(chat.IsLeave);
        EXPECT_EQ(chat.HeadUrl, "");
        EXPECT_TRUE(client.groupInfo.asked.empty());
        if (c.withStore) {
            EXPECT_EQ(client.contacts->asked, std::vector<wa::JID>{jidOf(kAlice)});
        }
        const auto lines = logs();
        const auto contactLines = std::count_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.starts_with("获取联系人失败");
        });
        if (c.wantLog.empty()) {
            EXPECT_EQ(contactLines, 0);
        } else {
            EXPECT_THAT(lines, Contains(c.wantLog));
        }
    }
}

TEST_F(ChatData, AGroupsRecordComesFromTheGroupRequest) {
    const wa::JID other = jidOf("8613922222222@s.whatsapp.net");
    // The owner as the network names it, with a device number: compared as User "@" Server.
    const wa::JID meOnADevice = jidOf("8613800000000:5@s.whatsapp.net");
    struct Case {
        const char* name;
        std::expected<wa::GroupInfo, std::string> group;
        std::string wantName;
        bool wantAnnounce, wantOwn;
    };
    const Case cases[] = {
        {"owned by the account", groupOf(meOnADevice, "Family", false), "Family", false, true},
        {"owned by another", groupOf(other, "Club", false), "Club", false, false},
        {"only admins send", groupOf(other, "News", true), "News", true, false},
        {"request failing", std::unexpected(std::string("item-not-found")), "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatClient client;
        client.groupInfo.answers = {c.group};
        itypes::WhatsChat chat = staleChat();
        iutils::BuildChatData(kGroup, kMe, client, "", chat);

        EXPECT_EQ(chat.ChatJid, kGroup);
        EXPECT_EQ(chat.MyJid, kMe);
        EXPECT_TRUE(chat.IsGroup);
        EXPECT_EQ(chat.Name, c.wantName);
        EXPECT_EQ(chat.IsAnnounce, c.wantAnnounce);
        EXPECT_EQ(chat.IsOwn, c.wantOwn);
        EXPECT_EQ(chat.UnreadCount, 0u);
        EXPECT_EQ(client.groupInfo.asked, std::vector<wa::JID>{jidOf(kGroup)});
        EXPECT_TRUE(client.contacts->asked.empty());
        const auto lines = logs();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "获取群组信息失败"),
                  c.group.has_value() ? 0 : 1);
    }
}

TEST_F(ChatData, AJidHoldingAtGIsAGroup) {
    struct Case {
        std::string chatJid;
        bool group;
    };
    const Case cases[] = {
        {kGroup, true},
        // Any server that begins with "g".
        {"123@gmail.com", true},
        {"g@s.whatsapp.net", false},
        {kAlice, false},
        {"status@broadcast", false},
        {"123456@lid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chatJid);
        ChatClient client;
        itypes::WhatsChat chat;
        iutils::BuildChatData(c.chatJid, kMe, client, "", chat);
        EXPECT_EQ(chat.IsGroup, c.group);
        EXPECT_EQ(client.groupInfo.asked.size(), c.group ? 1u : 0u);
        EXPECT_EQ(client.contacts->asked.size(), c.group ? 0u : 1u);
    }
    // A chat JID that does not parse fails the caller.
    itypes::WhatsChat chat;
    EXPECT_THROW(iutils::BuildChatData("1.2.3@s.whatsapp.net", kMe, client_, "", chat),
                 iutils::RaisedError);
}

TEST_F(ChatData, APictureIsDownloadedOnceIntoItsChatsFolder) {
    const std::string url = server_.Url("/pp/alice.jpg?oh=0a1b&oe=65F0");
    pictureAt("/pp/alice.jpg?oh=0a1b&oe=65F0");
    const std::string want = headImgPath(kAlice, "alice.jpg");

    itypes::WhatsChat first;
    iutils::BuildChatData(kAlice, kMe, client_, "", first);
    EXPECT_EQ(first.HeadUrl, want);
    EXPECT_EQ(support::ReadFile(want), "alice picture");
    EXPECT_EQ(server_.Hits(), 1);
    EXPECT_THAT(logs(), Contains("要下载的图片地址为:" + url));
    // The full picture, no known picture ID, not as a community.
    ASSERT_EQ(client_.picturesAsked.size(), 1u);
    EXPECT_EQ(client_.picturesAsked[0].first, jidOf(kAlice));
    EXPECT_FALSE(client_.picturesAsked[0].second.Preview);
    EXPECT_EQ(client_.picturesAsked[0].second.ExistingID, "");
    EXPECT_FALSE(client_.picturesAsked[0].second.IsCommunity);

    itypes::WhatsChat again;
    iutils::BuildChatData(kAlice, kMe, client_, "", again);
    EXPECT_EQ(again.HeadUrl, want);
    EXPECT_EQ(server_.Hits(), 1);

    // The download hands over what it fetched, and nothing for a file that was there already.
    const auto fetched = iutils::DownloadAndSaveImg("send/0a1b/", server_.Url("/pp/group.jpg"), "");
    EXPECT_EQ(fetched.Path, (resources() / "send" / "0a1b" / "group.jpg").string());
    EXPECT_EQ(fetched.Content, "group picture");
    const auto kept = iutils::DownloadAndSaveImg("send/0a1b/", server_.Url("/pp/group.jpg"), "");
    EXPECT_EQ(kept.Path, fetched.Path);
    EXPECT_EQ(kept.Content, std::nullopt);
    EXPECT_EQ(server_.Hits(), 2);
}

TEST_F(ChatData, APictureThatCannotBeAskedForGivesNoPath) {
    client_.picture = std::unexpected(std::string("not set"));
    EXPECT_EQ(iutils::DownLoadHeadImg(client_, jidOf(kAlice), ""), "");
    EXPECT_THAT(logs(), Contains("下载用户头像失败"));
    EXPECT_EQ(server_.Hits(), 0);
    EXPECT_FALSE(fs::exists(resources()));
}

TEST_F(ChatData, APictureIsFetchedFromTheMediaHostOnly) {
    httptest::FileServer elsewhere;
    elsewhere.Serve("/pp/alice.jpg", 200, "a picture from elsewhere");
    elsewhere.Start();
    const std::string foreign = elsewhere.Url("/pp/alice.jpg");

    // The answer names another host: the picture still comes from the media host's path.
    client_.pictureAt("/pp/alice.jpg", foreign);
    const std::string got = iutils::DownLoadHeadImg(client_, jidOf(kAlice), "");
    EXPECT_EQ(got, headImgPath(kAlice, "alice.jpg"));
    EXPECT_EQ(support::ReadFile(got), "alice picture");
    EXPECT_EQ(server_.Hits(), 1);

    // An answer without a path on the media host is a failed download; nothing is asked of the
    // host its URL names.
    client_.pictureAt("", foreign);
    itypes::WhatsChat chat;
    iutils::BuildChatData(kGroup, kMe, client_, "", chat);
    EXPECT_EQ(chat.HeadUrl, "");
    EXPECT_THAT(logs(), Contains("下载图片失败" + foreign));
    EXPECT_EQ(elsewhere.Hits(), 0);
    EXPECT_EQ(server_.Hits(), 1);
    EXPECT_FALSE(fs::exists(resources() / "headerImg" / kGroup));
}

TEST_F(ChatData, AnErrorReplyIsAFailedDownloadAndWritesNothing) {
    struct Case {
        std::string target;  // the server answers 404 for any path it does not serve
        std::string fileName;
    };
    const Case cases[] = {{"/gone%20away.jpg", "gone%20away.jpg"}, {"/broken.jpg", "broken.jpg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string url = server_.Url(c.target);
        const auto before = server_.Hits();
        const auto saved = iutils::DownloadAndSaveImg("send/ffee/", url, "");
        EXPECT_EQ(saved.Path, "");
        EXPECT_EQ(saved.Content, std::nullopt);
        EXPECT_FALSE(fs::exists(resources() / "send" / "ffee" / c.fileName));
        // Logged whole, the URL's escapes untouched.
        EXPECT_THAT(logs(), Contains("下载图片失败" + url));
        // Nothing was kept, so the next attempt asks again.
        iutils::DownloadAndSaveImg("send/ffee/", url, "");
        EXPECT_EQ(server_.Hits(), before + 2);
    }
    EXPECT_THAT(logs(), Not(Contains(StartsWith("图片写入文件失败"))));
}

TEST_F(ChatData, APictureServerSlowerThanTheLimitGivesNoPicture) {
    const std::string url = server_.Url("/slow.jpg");
    pictureAt("/slow.jpg");
    itypes::WhatsChat chat;
    iutils::BuildChatData(kAlice, kMe, client_, "", chat);
    server_.Release();
    EXPECT_EQ(chat.HeadUrl, "");
    EXPECT_THAT(logs(), Contains("下载图片失败" + url));
    EXPECT_FALSE(fs::exists(headImgPath(kAlice, "slow.jpg")));
}

TEST_F(ChatData, AProxyUrlCarriesTheRequest) {
    httptest::OneShotProxy proxy("proxied picture");
    // A proxy the session names is used for every host, whatever the environment says.
    httptest::ScopedEnv env({{"no_proxy", "*"}, {"NO_PROXY", "*"}});
    const std::string url = "http://pictures.invalid/pp/bob.jpg?oh=1";
    const std::string proxyUrl = "http://user:pa55@127.0.0.1:" + std::to_string(proxy.Port());

    const auto saved = iutils::DownloadAndSaveImg("headerImg/bob@s.whatsapp.net/", url, proxyUrl);
    const std::string head = proxy.Head();

    EXPECT_EQ(saved.Path, headImgPath("bob@s.whatsapp.net", "bob.jpg"));
    EXPECT_EQ(saved.Content, "proxied picture");
    EXPECT_THAT(head, StartsWith("GET " + url + " HTTP/1.1\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nProxy-Authorization: Basic dXNlcjpwYTU1"));
    EXPECT_EQ(server_.Hits(), 0);
}

TEST_F(ChatData, AnEmptyOrNonUrlProxyConnectsDirectlyWhateverTheEnvironmentSays) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(support::FreePort());
    httptest::ScopedEnv env({{"http_proxy", dead},
                             {"HTTP_PROXY", dead},
                             {"https_proxy", dead},
                             {"ALL_PROXY", dead},
                             {"all_proxy", dead}});
    const std::string proxies[] = {"", "not a proxy", "127.0.0.1:8080", "ftp://127.0.0.1:21"};
    for (std::size_t i = 0; i < std::size(proxies); ++i) {
        SCOPED_TRACE("proxy \"" + proxies[i] + "\"");
        const std::string name = "direct" + std::to_string(i) + ".jpg";
        const auto saved =
            iutils::DownloadAndSaveImg("send/d/", server_.Url("/pp/" + name), proxies[i]);
        EXPECT_EQ(saved.Path, (resources() / "send" / "d" / name).string());
        EXPECT_EQ(saved.Content, "direct picture");
        EXPECT_EQ(server_.Hits(), static_cast<int>(i) + 1);
    }
}

TEST_F(ChatData, UnsafeNamesAreRefusedBeforeAnyRequest) {
    pictureAt("/pp/alice.jpg");
    // Folder names from a JID.
    struct JidCase {
        wa::JID jid;
        std::string logged;
    };
    const JidCase jids[] = {
        {{.User = "a/b", .Server = "s.whatsapp.net"},
         R"(拒绝不安全的文件路径"a/b@s.whatsapp.net")"},
        {{.User = "120363", .Server = "g.us/.."}, R"(拒绝不安全的文件路径"120363@g.us/..")"},
        {{.User = "a\\b", .Server = "s.whatsapp.net"},
         R"(拒绝不安全的文件路径"a\\b@s.whatsapp.net")"},
    };
    for (const auto& c : jids) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(iutils::DownLoadHeadImg(client_, c.jid, ""), "");
        EXPECT_THAT(logs(), Contains(c.logged));
    }
    EXPECT_TRUE(client_.picturesAsked.empty());
    // The same through a chat record, which is still made.
    itypes::WhatsChat chat;
    iutils::BuildChatData("a/b@s.whatsapp.net", kMe, client_, "", chat);
    EXPECT_EQ(chat.ChatJid, "a/b@s.whatsapp.net");
    EXPECT_EQ(chat.HeadUrl, "");

    // File names from a URL.
    struct Case {
        std::string url;
        std::string logged;
    };
    const std::string base = server_.Url("/pp");
    const Case cases[] = {
        {base + "/..", R"(拒绝不安全的文件路径"..")"},
        {base + "/.", R"(拒绝不安全的文件路径".")"},
        {base + "/", R"(拒绝不安全的文件路径"")"},
        {base + "/a\\b.jpg?x=1", R"(拒绝不安全的文件路径"a\\b.jpg")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto saved = iutils::DownloadAndSaveImg("send/aa/", c.url, "");
        EXPECT_EQ(saved.Path, "");
        EXPECT_EQ(saved.Content, std::nullopt);
        EXPECT_THAT(logs(), Contains(c.logged));
    }
    EXPECT_EQ(server_.Hits(), 0);
    EXPECT_FALSE(fs::exists(resources()));
}

}  // namespace
