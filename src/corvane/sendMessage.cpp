// Sending a message from an account: the media prepared and uploaded, the message sent with a few
// attempts, the chat kept up to date, the message stored and the front end told. Runs on the HTTP
// request's thread.
#include "corvane/sendMessage.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "corvane/attempts.h"
#include "corvane/corvane.h"
#include "ilog/ilog.h"
#include "imessage/messageAnalyser.h"
#include "isqlLite/whatsChat.h"
#include "isqlLite/whatsMessage.h"
#include "itypes/dateTime.h"
#include "itypes/params.h"
#include "iutils/chatData.h"
#include "iutils/commonUtil.h"
#include "iutils/fileUtils.h"
#include "iutils/metrics.h"
#include "iutils/text.h"
#include "wa/schema.h"
#include "wa/send.h"

namespace corvane {

namespace {

using itypes::SendMessageParam;

// The status of a message the network took.
constexpr int64_t kSent = 2;

// The copy of a local file made for one message. A send that fails before its message is stored
// removes the copy again, whether it returns an error or raises one: nothing refers to it, and
// the next send of the file makes a copy under its own message ID. The cache of a remote file is
// not such a copy: it stays for the next send of the same URL (and for the messages stored with
// it).
class MessageCopy {
  public:
    MessageCopy() = default;
    MessageCopy(const MessageCopy&) = delete;
    MessageCopy& operator=(const MessageCopy&) = delete;
    ~MessageCopy() {
        if (path_.empty())
            return;
        if (auto removed = iutils::RemoveFile(path_); !removed)
            ilog::Log("删除未发送消息的文件副本失败%s", removed.error());
    }

    // The copy at path is this message's.
    void Hold(std::string path) { path_ = std::move(path); }
    // The message is stored with the copy: it stays.
    void Keep() { path_.clear(); }

  private:
    std::string path_;
};

// A media file ready for the upload.
struct MediaFile {
    std::string Content;
    std::string FileUrl;   // absolute path of the copy under the resources folder
    std::string FileName;  // what a document is called
};

// ---- the message of each kind -----------------------------------------------------------------

template <class Media>
void setUploadFields(Media& media, const wa::UploadResponse& upload) {
    media.set_url(upload.URL);
    media.set_directpath(upload.DirectPath);
    media.set_mediakey(upload.MediaKey);
    media.set_fileencsha256(upload.FileEncSHA256);
    media.set_filesha256(upload.FileSHA256);
    media.set_filelength(upload.FileLength);
}

// A document carries no MIME type and no caption: only its name, as title and file name.
void fillDocument(waproto::Message& message, const wa::UploadResponse& upload,
                  const MediaFile& file, const std::string& /*text*/) {
    auto& document = *message.mutable_documentmessage();
    setUploadFields(document, upload);
    document.set_title(file.FileName);
    document.set_filename(file.FileName);
}

// The MIME types are fixed: the file's real content is not examined.
void fillImage(waproto::Message& message, const wa::UploadResponse& upload,
               const MediaFile& /*file*/, const std::string& text) {
    auto& image = *message.mutable_imagemessage();
    setUploadFields(image, upload);
    image.set_caption(text);
    image.set_mimetype("image/jpeg");
}

void fillVideo(waproto::Message& message, const wa::UploadResponse& upload,
               const MediaFile& /*file*/, const std::string& text) {
    auto& video = *message.mutable_videomessage();
    setUploadFields(video, upload);
    video.set_caption(text);
    video.set_mimetype("video/mp4");
}

struct MediaKind {
    wa::MediaType Upload;
    std::size_t MaxBytes;
    void (*Fill)(waproto::Message&, const wa::UploadResponse&, const MediaFile&,
                 const std::string& text);
};

// The media kind of a Type; none for a text and for the Types that name no kind.
const MediaKind* mediaKind(int64_t type) {
    static const std::map<int64_t, MediaKind> kinds = {
        {itypes::WA_DOCUMENT_MESSAGE, {wa::MediaType::Document, kMaxDocumentBytes, fillDocument}},
        {itypes::WA_IMAGE_MESSAGE, {wa::MediaType::Image, kMaxImageBytes, fillImage}},
        {itypes::WA_VIDEO_MESSAGE, {wa::MediaType::Video, kMaxVideoBytes, fillVideo}},
    };
    auto it = kinds.find(type);
    return it == kinds.end() ? nullptr : &it->second;
}

// ---- the media file ---------------------------------------------------------------------------

// A name taken from outside that is to stand as a folder or file name.
std::expected<void, std::string> safeSegment(std::string_view name) {
    if (iutils::IsSafePathSegment(name))
        return {};
    ilog::Log(iutils::kUnsafePathLog, base::Quote(name));
    return std::unexpected("refusing " + base::Quote(name) + " as a folder or file name");
}

// A remote file, fetched once into its cache folder and read from there by later sends of the
// same URL. A file that cannot be fetched ends the send: empty media are never sent.
std::expected<MediaFile, std::string> remoteFile(const std::string& url, std::size_t maxBytes) {
    const std::string cacheName = iutils::ParseMediaName(url);
    if (auto safe = safeSegment(cacheName); !safe)
        return std::unexpected(safe.error());
    const std::string savePath = std::string(kSendFolder) + "/" + iutils::Md5FilePath(url) + "/";
    MediaFile file;
    file.FileName = iutils::RemoteFileName(url);
    file.FileUrl = iutils::GetFinalPath(savePath, cacheName);
    // A test that fails counts as no copy: the download then says what is wrong.
    if (!iutils::FileExists(file.FileUrl).value_or(false)) {
        auto saved = iutils::DownloadAndSaveImg(savePath, url, "", maxBytes);
        if (saved.Path.empty())
            return std::unexpected("the file " + base::Quote(url) + " could not be fetched");
        // No content: another send stored the same file meanwhile.
        if (saved.Content) {
            file.Content = std::move(*saved.Content);
            return file;
        }
    }
    // The copy is bounded as the download is: it may have been fetched for a larger kind.
    auto content = iutils::ReadRegularFile(file.FileUrl, maxBytes);
    if (!content)
        return std::unexpected(content.error());
    file.Content = std::move(*content);
    return file;
}

// A local file, copied into the chat's folder under the message's ID and the file's extension;
// copy holds the copy from then on.
std::expected<MediaFile, std::string> localFile(const SendMessageParam& param,
                                                const std::string& messageId,
                                                const std::string& fromJidStr, std::size_t maxBytes,
                                                MessageCopy& copy) {
    const std::string newName = messageId + ParseFileType(param.File_url);
    MediaFile file;
    file.FileName = ParseFileName(param.File_url);
    auto copied = iutils::CopyFile(
        param.File_url, iutils::MessageFilePath(param.To_jid, fromJidStr), newName, maxBytes);
    if (!copied) {
        ilog::Log("复制文件失败%s", copied.error());
        return std::unexpected(copied.error());
    }
    file.FileUrl = *copied;
    copy.Hold(std::move(*copied));
    auto content = iutils::ReadFile(file.FileUrl);
    if (!content) {
        ilog::Log("发送文档消息，在读取文档内容时异常%s", content.error());
        return std::unexpected(content.error());
    }
    file.Content = std::move(*content);
    return file;
}

// The message of the request with its media uploaded, and the path of the media's copy (empty
// without media). A local file's copy is held by copy. A Type that names no kind is refused:
// a message without content is never sent.
std::expected<std::pair<waproto::Message, std::string>, std::string> buildMessage(
    wa::Client& client, const SendMessageParam& param, const std::string& messageId,
    const std::string& fromJidStr, MessageCopy& copy) {
    waproto::Message message;
    if (param.Type == itypes::WA_TXT_MESSAGE) {
        message.set_conversation(param.Text);
        return std::pair{std::move(message), std::string()};
    }
    const MediaKind* kind = mediaKind(param.Type);
    if (kind == nullptr)
        return std::unexpected("no kind of message has the Type " + std::to_string(param.Type));
    auto file = IsRemoteFile(param.File_url)
                    ? remoteFile(param.File_url, kind->MaxBytes)
                    : localFile(param, messageId, fromJidStr, kind->MaxBytes, copy);
    if (!file)
        return std::unexpected(file.error());
    auto upload = client.Upload(file->Content, kind->Upload);
    if (!upload) {
        ilog::Log("发送文档消息，在上传文档时异常%s", upload.error());
        return std::unexpected(upload.error());
    }
    kind->Fill(message, *upload, *file, param.Text);
    return std::pair{std::move(message), std::move(file->FileUrl)};
}

// ---- sending and storing ----------------------------------------------------------------------

// The end of a send whose session has lost its client (the account logged out meanwhile).
std::unexpected<std::string> clientGone(const std::string& fromJidStr) {
    ilog::Log("send Message 时当前客户端账号%s 已经退出了", fromJidStr);
    return std::unexpected(std::string("whatsapp账号已经退出"));
}

std::expected<wa::SendResponse, std::string> sendOnce(wa::Client& client, const wa::JID& target,
                                                      const std::string& messageId,
                                                      const waproto::Message& message) {
#ifdef WA_LEGACY
    return wa::SendMessage(client, target, messageId, message);
#else
    return wa::SendMessage(client, target, message, wa::SendRequestExtra{.ID = messageId});
#endif
}

// The request as a failed attempt's log line shows it.
std::string describe(const SendMessageParam& param) {
    return iutils::ToJson(nlohmann::ordered_json{{"Jid", param.Jid},
                                                 {"To_jid", param.To_jid},
                                                 {"Type", param.Type},
                                                 {"Text", param.Text},
                                                 {"File_url", param.File_url}});
}

itypes::WhatsMessage sentRecord(const SendMessageParam& param, const waproto::Message& message,
                                const std::string& messageId, const std::string& fromJidStr,
                                std::string fileUrl, wa::UnixTime sentAt) {
    itypes::WhatsMessage record;
    record.MsgId = messageId;
    record.ChatJid = param.To_jid;
    record.SenderJid = fromJidStr;
    record.MyJid = fromJidStr;
    record.Msg = imessage::AnalysisMessageContent(message);
    record.FromMe = true;
    record.SendTime = itypes::DateTime::FromUnixSeconds(sentAt);
    record.MsgType = imessage::AnalysisMessageType(message);
    record.FileUrl = std::move(fileUrl);
    record.OriginalUrl = param.File_url;
    record.Status = kSent;
    return record;
}

}  // namespace

bool IsRemoteFile(std::string_view fileUrl) {
    return fileUrl.starts_with("http:") || fileUrl.starts_with("https:");
}

std::string ParseFileType(std::string_view fileUrl) {
    const auto dot = fileUrl.rfind('.');
    if (dot == std::string_view::npos || fileUrl.find('/', dot) != std::string_view::npos)
        return "";
    return std::string(fileUrl.substr(dot));
}

std::string ParseFileName(std::string_view fileUrl) {
    return iutils::RemoteFileName(fileUrl);
}

std::expected<std::pair<std::shared_ptr<wa::Client>, wa::SendResponse>, std::string>
Corvane::sendWithRetries(const wa::JID& target, const std::string& messageId,
                         const waproto::Message& message, const std::string& fromJidStr,
                         const std::string& request) {
    // The client that answered is kept for the chat bookkeeping after the send.
    std::shared_ptr<wa::Client> used;
    auto sent = TryWithClient(
        WaClient, kSendAttempts, std::chrono::milliseconds(0),
        [&](wa::Client& client) {
            used = WaClient.Get();
            ilog::Log("开始调用wa客户端发送消息");
            ilog::Log("当前WA账号是否登录%s", client.IsLoggedIn() ? "true" : "false");
            return sendOnce(client, target, messageId, message);
        },
        [&](const std::string& error) {
            ilog::Log("发送whatsapp消息失败%s，消息的内容为%s", error, request);
        });
    if (sent && used)
        return std::pair{std::move(used), std::move(*sent)};
    if (!sent && !sent.error().NoClient) {
        ilog::Log("发送whatsapp消息失败%s，消息的内容为%s", sent.error().Error, request);
        return std::unexpected(sent.error().Error);
    }
    return clientGone(fromJidStr);
}

std::expected<bool, std::string> Corvane::keepSentChat(wa::Client& client,
                                                       const std::string& chatJid,
                                                       const std::string& myJid) {
    auto exists = isqlLite::QueryChatExists(chatJid, myJid, std::nullopt);
    if (!exists) {
        ilog::Log("查询whatsapp账号是否存在报错%s", exists.error());
        return std::unexpected(exists.error());
    }
    if (!*exists) {
        itypes::WhatsChat chat;
        iutils::BuildChatData(chatJid, myJid, client, Proxy, chat);
        isqlLite::SaveOrUpdateChat(chat, true);
        if (ShouldSyncNoTime)
            isqlLite::CheckReplayAndServer(chat.ChatJid, chat.MyJid);
        return true;
    }
    auto deleted = isqlLite::QueryChatExists(chatJid, myJid, true);
    if (!deleted) {
        ilog::Log("查询whatsapp账号是否存在1报错%s", deleted.error());
        return std::unexpected(deleted.error());
    }
    if (!*deleted)
        return false;
    isqlLite::UpdateChatIsDel(chatJid, myJid, false);
    if (ShouldSyncNoTime)
        isqlLite::CheckReplayAndServer(chatJid, myJid);
    return true;
}

void Corvane::announceSent(const std::string& chatJid, const std::string& myJid, bool asNewChat) {
    if (asNewChat) {
        if (auto chat = isqlLite::QueryOneChatWithLastMessage(chatJid, myJid, true))
            MessageSender->SendNewChatMessage(iutils::ToJson(*chat));
        return;
    }
    if (auto last = isqlLite::QueryChatLastMessage(chatJid, myJid))
        MessageSender->SendNewSendMessage(iutils::ToJson(*last));
}

std::expected<std::string, std::string> Corvane::SendWhatsMessage(const SendMessageParam& param) {
    // Every way out before the network took the message counts as a failed send, an exception
    // too.
    struct Counted {
        iutils::SendKind kind;
        bool sent = false;
        ~Counted() {
            if (!sent)
                iutils::ServiceMetrics().SendFailed(kind);
        }
    } counted{iutils::SendKindOf(param.Type)};
    iutils::ServiceMetrics().Send(counted.kind);
    const std::string fromJidStr = iutils::FormShortJid(param.Jid);
    auto client = WaClient.Get();
    if (!client)
        return clientGone(fromJidStr);
    // The ID comes first: it names the local copy of the media.
    const std::string messageId = client->GenerateMessageID();
    // The chat and the account name the folder of the copy, so both are checked before any file
    // is written.
    const wa::JID target = iutils::ParseJidFromStr(param.To_jid);
    for (const std::string& name : {param.To_jid, iutils::FormatJidStr(target), fromJidStr}) {
        if (auto safe = safeSegment(name); !safe)
            return std::unexpected(safe.error());
    }

    MessageCopy copy;
    auto built = buildMessage(*client, param, messageId, fromJidStr, copy);
    if (!built)
        return std::unexpected(built.error());
    auto& [message, fileUrl] = *built;

    auto sent = sendWithRetries(target, messageId, message, fromJidStr, describe(param));
    if (!sent)
        return std::unexpected(sent.error());
    const auto& [sender, response] = *sent;
    counted.sent = true;

    auto asNewChat = keepSentChat(*sender, param.To_jid, fromJidStr);
    if (!asNewChat)
        return std::unexpected(asNewChat.error());
    const auto record =
        sentRecord(param, message, messageId, fromJidStr, std::move(fileUrl), response.Timestamp);
    copy.Keep();
    // The message is out: a record that cannot be stored does not change the answer, but the log
    // says which sent message the store lacks (a full disk, ...).
    if (!isqlLite::SaveOrUpdateMessage({record}).Stored)
        ilog::Log("消息已经发送,但没有保存到本地数据库,消息id为%s", response.ID);
    isqlLite::UpdateLastSendTime(param.To_jid, fromJidStr, *record.SendTime);
    announceSent(param.To_jid, fromJidStr, *asNewChat);
#ifndef WA_LEGACY
    // A chat written to while the first history batch is awaited must survive that batch.
    if (IsSyncHistory)
        NewChatJids.With([&](auto& jids) { jids.push_back(param.To_jid); });
#endif
    ilog::Log("要发送的消息id为%s,返回的消息id为%s", messageId, response.ID);
    return response.ID;
}

}  // namespace corvane
