#include "iutils/chatData.h"

#include <exception>
#include <utility>

#include "base/text.h"
#include "ilog/ilog.h"
#include "iutils/commonUtil.h"
#include "iutils/fileUtils.h"
#include "iutils/httpClient.h"
#include "iutils/text.h"
#include "wa/client.h"
#include "wa/store.h"

namespace iutils {

namespace {

// ---- the chat record --------------------------------------------------------------------------

bool isGroupJid(std::string_view chatJid) {
    return chatJid.find("@g") != std::string_view::npos;
}

void fillContact(wa::Client& client, const wa::JID& jid, itypes::WhatsChat& chat) {
    if (auto name = ContactFullName(client, jid))
        chat.Name = std::move(*name);
}

void fillGroup(wa::Client& client, const wa::JID& jid, itypes::WhatsChat& chat) {
    const auto group = client.GetGroupInfo(jid);
    if (!group) {
        ilog::Log("获取群组信息失败");
        return;
    }
    chat.IsAnnounce = group->IsAnnounce;
    chat.IsOwn = FormatJidStr(group->OwnerJid) == chat.MyJid;
    chat.Name = group->Name;
}

// ---- downloads --------------------------------------------------------------------------------

// A folder or file name taken from outside must stay one segment under its save folder.
bool safeSegment(std::string_view name) {
    if (IsSafePathSegment(name))
        return true;
    ilog::Log(kUnsafePathLog, base::Quote(name));
    return false;
}

// The route of a download: a text that is no proxy URL means a direct connection.
std::string proxyRoute(std::string_view proxy) {
    return wa::ParseProxyURL(proxy) ? std::string(proxy) : std::string();
}

bool isSuccess(long status) {
    return status >= 200 && status < 300;
}

// The body of imgUrl; none when the exchange failed or the server answered with an error status,
// whose body (an error page) must never become a picture or a media file.
std::optional<std::string> fetch(std::string_view imgUrl, std::string_view proxy,
                                 std::size_t maxBytes) {
    HttpRequest request;
    request.Method = HttpMethod::Get;
    request.Url = std::string(imgUrl);
    request.Timeout = kDownloadTimeout;
    request.ConnectTimeout = kDownloadTimeout;
    request.MaxReplyBytes = maxBytes;
    request.ProxyUrl = proxyRoute(proxy);
    auto reply = SendHttpRequest(request);
    if (!reply || !isSuccess(reply->Status))
        return std::nullopt;
    return std::move(reply->Body);
}

// The steps of DownloadAndSaveImg after the name check; none when the download failed.
std::optional<SavedImg> downloadInto(std::string_view savePath, std::string_view fileName,
                                     std::string_view imgUrl, std::string_view proxy,
                                     std::size_t maxBytes) {
    const std::string path = GetFinalPath(savePath, fileName);
    // A test that fails (no permission) counts as no file: the download then tries, and the
    // write reports what is wrong.
    if (FileExists(path).value_or(false))
        return SavedImg{path, std::nullopt};
    ilog::Log("要下载的图片地址为:%s", imgUrl);
    auto body = fetch(imgUrl, proxy, maxBytes);
    if (!body)
        return std::nullopt;
    auto written = WriteFile(savePath, fileName, *body);
    if (!written) {
        ilog::Log("图片写入文件失败%s", imgUrl);
        return std::nullopt;
    }
    return SavedImg{std::move(*written), std::move(body)};
}

}  // namespace

std::optional<std::string> ContactFullName(wa::Client& client, const wa::JID& jid) {
    const auto contacts = client.Contacts();
    auto contact = contacts ? contacts->GetContact(jid)
                            : std::unexpected(std::string("the client has no contact store"));
    if (!contact) {
        ilog::Log("获取联系人失败%s", contact.error());
        return std::nullopt;
    }
    return std::move(contact->FullName);
}

void BuildChatData(std::string_view chatJid, std::string_view myJid, wa::Client& client,
                   std::string_view proxy, itypes::WhatsChat& chat) {
    itypes::WhatsChat record;
    record.ChatJid = std::string(chatJid);
    record.MyJid = std::string(myJid);
    const wa::JID jid = ParseJidFromStr(chatJid);
    record.IsGroup = isGroupJid(chatJid);
    if (record.IsGroup) {
        fillGroup(client, jid, record);
    } else {
        fillContact(client, jid, record);
    }
    record.HeadUrl = DownLoadHeadImg(client, jid, proxy);
    chat = std::move(record);
}

std::string DownLoadHeadImg(wa::Client& client, const wa::JID& jid, std::string_view proxy) {
    const std::string name = FormatJidStr(jid);
    if (!safeSegment(name))
        return "";
    const auto picture = client.GetProfilePictureInfo(
        jid, wa::GetProfilePictureParams{.Preview = false, .ExistingID = "", .IsCommunity = false});
    if (!picture) {
        ilog::Log("下载用户头像失败");
        return "";
    }
    // The answer's URL could name any host; the picture is fetched from the network's media host
    // by its direct path, as media are, and one that has none there is a failed download.
    const auto url = client.MediaURL(picture->DirectPath);
    if (!url) {
        ilog::Log("下载图片失败%s", picture->URL);
        return "";
    }
    const std::string savePath = std::string(kHeadImgFolder) + "/" + name + "/";
    return DownloadAndSaveImg(savePath, *url, proxy).Path;
}

SavedImg DownloadAndSaveImg(std::string_view savePath, std::string_view imgUrl,
                            std::string_view proxy, std::size_t maxBytes) {
    const std::string fileName = ParseMediaName(imgUrl);
    if (!safeSegment(fileName))
        return {};
    try {
        if (auto saved = downloadInto(savePath, fileName, imgUrl, proxy, maxBytes))
            return *std::move(saved);
    } catch (const std::exception&) {
        // Falls through: whatever went wrong, the caller gets no file and the log says which URL.
    }
    ilog::Log("下载图片失败%s", imgUrl);
    return {};
}

}  // namespace iutils
