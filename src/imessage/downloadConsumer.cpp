// The media download of a received message: stored path first, file on disk second, download last.
#include "imessage/downloadConsumer.h"

#include <initializer_list>

#include "base/text.h"
#include "ilog/ilog.h"
#include "imessage/messageAnalyser.h"
#include "isqlLite/whatsMessage.h"
#include "iutils/fileUtils.h"
#include "iutils/messageKind.h"
#include "iutils/text.h"
#include "wa/send.h"

namespace imessage {

namespace {

// The chat, the account and the file name come from the network and from the message; each names
// one folder or file, so a text that would climb out of it or into another chat's folder is
// refused (logged) and the message is kept without a file.
bool plainSegments(std::initializer_list<const std::string*> texts) {
    for (const std::string* text : texts) {
        if (!iutils::IsSafePathSegment(*text)) {
            ilog::Log(iutils::kUnsafePathLog, base::Quote(*text));
            return false;
        }
    }
    return true;
}

std::string storedPath(const std::string& messageId, const std::string& chatJid,
                       const std::string& senderJid, const std::string& myjid) {
    auto stored = isqlLite::QueryOneMessage(messageId, chatJid, senderJid, myjid);
    return stored ? stored->FileUrl : std::string();
}

std::expected<std::string, std::string> download(wa::Client& client,
                                                 const waproto::Message& message) {
    auto content = wa::DownloadAny(client, message);
#ifndef WA_LEGACY
    // The earlier build kept a failed download to itself.
    if (!content)
        ilog::Log("下载文件失败%s", content.error());
#endif
    return content;
}

}  // namespace

std::string DownLoadMessageMedia(const waproto::Message* message, wa::Client& client,
                                 const std::string& chatJid, const std::string& myjid,
                                 const std::string& messageId, const std::string& senderJid) {
    if (!iutils::IsMediaMessage(message))
        return "";
    if (std::string stored = storedPath(messageId, chatJid, senderJid, myjid); !stored.empty())
        return stored;
    const std::string savePath = iutils::MessageFilePath(chatJid, myjid);
    const std::string fileName = ParseMediaName(message, messageId);
    if (fileName.empty() || !plainSegments({&chatJid, &myjid, &fileName}))
        return "";
    if (auto onDisk = iutils::RelativePathExists(savePath, fileName); onDisk && *onDisk)
        return iutils::GetFinalPath(savePath, fileName);
    auto content = download(client, *message);
    if (!content)
        return "";
    auto written = iutils::WriteFile(savePath, fileName, *content);
    return written ? *written : "";
}

}  // namespace imessage
