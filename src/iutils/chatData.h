// Chat records for chats the local store does not know yet, and the downloads behind them: the
// chat's profile picture, and any image or file fetched by URL into a save folder (the sending of
// remote files uses the same download).
//
// Threads: the three operations run on the caller's thread and may be called from several threads
// at once; they keep no state. Each blocks its caller: a download for at most kDownloadTimeout,
// on top of the client's group-information and picture-information requests, which end after the
// client's own request time-out. Two threads that fetch the same picture at once may both download
// it and both write the same file; the content is the same.
//
// Nothing here raises to its caller but BuildChatData for a chat JID that does not parse.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "itypes/whatsChat.h"
#include "wa/types.h"

namespace wa {
class Client;
}  // namespace wa

namespace iutils {

// The whole of one download, from connecting to the last byte of the body.
inline constexpr std::chrono::seconds kDownloadTimeout{10};

// The largest body a download accepts: remote files sent as documents come through here too. A
// larger reply is a failed download.
inline constexpr std::size_t kMaxDownloadBytes = 100 * 1024 * 1024;

// The save folder of a contact's or group's profile pictures: "headerImg/<jid>/" with the JID as
// User "@" Server.
inline constexpr std::string_view kHeadImgFolder = "headerImg";

// The outcome of DownloadAndSaveImg.
struct SavedImg {
    // Absolute path of the file; empty when nothing could be fetched or written.
    std::string Path;
    // The body just downloaded; none when the file was there already or the download failed.
    std::optional<std::string> Content;
};

// The contact's full name in the client's contact store, empty when the store knows none; none
// when the lookup fails, which is logged as "获取联系人失败" followed by its error text.
std::optional<std::string> ContactFullName(wa::Client& client, const wa::JID& jid);

// Fills chat with a new record of the chat chatJid of the account myJid (both short JID texts):
// every field of chat is replaced, and those named below are set, the others left empty, false or
// zero.
//   ChatJid, MyJid   the arguments
//   IsGroup          chatJid contains "@g"
//   Name             contact: the contact's full name from the client's contact store, or empty;
//                    group: the group's name, or empty when the group request failed
//   IsAnnounce       group: only admins may send; contact: false
//   IsOwn            group: the group's owner, as User "@" Server, is myJid; contact: false
//   HeadUrl          DownLoadHeadImg(client, the chat's JID, proxy): the picture's path, or empty
// A failed contact lookup is logged as "获取联系人失败" followed by its error text, a failed group
// request as "获取群组信息失败"; the record is still filled. Throws RaisedError when chatJid does
// not parse as a JID.
void BuildChatData(std::string_view chatJid, std::string_view myJid, wa::Client& client,
                   std::string_view proxy, itypes::WhatsChat& chat);

// The absolute path of the contact's or group's profile picture (the full picture), downloaded
// from the network's media host (client.MediaURL of the picture's direct path; the URL of the
// answer is not fetched) into "headerImg/<jid as User@Server>/" under the last segment of that
// address without the query, or the file already there under that name; empty on every failure.
// The picture-information request failing (among others when the picture is not set or hidden)
// logs "下载用户头像失败"; a direct path that MediaURL refuses logs "下载图片失败" followed
// directly by the answer's URL, as a failed download does, and fetches nothing. A JID
// whose User "@" Server is not a safe folder name (see IsSafePathSegment) is refused before any
// request: logged as "拒绝不安全的文件路径" with the name quoted.
// proxy: the session's proxy address, as for DownloadAndSaveImg.
std::string DownLoadHeadImg(wa::Client& client, const wa::JID& jid, std::string_view proxy);

// Downloads imgUrl into the save folder savePath (relative to the resources folder, ending with
// "/") under the last segment of the URL without its query, and returns the file's absolute path
// and the body. When the file is there already, returns its path and no content without any
// request. Every failure gives an empty path and no content:
//   - a file name that is not a safe path segment (empty, "..", holding "/" or "\\"): logged as
//     "拒绝不安全的文件路径" with the name quoted; nothing is fetched or written;
//   - a failed exchange, a reply whose status is not 2xx, a body over maxBytes, or an exchange
//     over kDownloadTimeout: logged as "下载图片失败" followed directly by the URL;
//     nothing is written, so that an error page never stands in for the file;
//   - a file that cannot be written: logged as "图片写入文件失败" and then "下载图片失败", each
//     followed directly by the URL (a partly written file may stay).
// Before the request, "要下载的图片地址为:" followed by the URL is logged.
// proxy: empty, or a text that wa::ParseProxyURL does not read, connects directly (proxy variables
// of the environment are never used); a proxy URL it reads carries the request.
// maxBytes: the largest body accepted; pictures take the default, a file fetched for sending the
// bound of its kind.
SavedImg DownloadAndSaveImg(std::string_view savePath, std::string_view imgUrl,
                            std::string_view proxy, std::size_t maxBytes = kMaxDownloadBytes);

}  // namespace iutils
