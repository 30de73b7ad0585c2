#include "isqlLite/mediaOss.h"

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"

namespace isqlLite {

std::expected<std::string, std::string> QueryOssPathById(const std::string& fileMd5) {
    std::string url;
    auto done = localDb->Query("select oss_url from whats_media_oss where file_md5=?", {fileMd5},
                               [&](const Row& row) -> std::expected<void, Error> {
                                   url = row.Text(0);  // NULL reads as the empty text
                                   return {};
                               });
    // The sync job that asks reports the failure itself.
    if (!done)
        return std::unexpected(done.error());
    return url;
}

void UpdateOssUrl(const std::string& fileMd5, const std::string& ossUrl) {
    // A plain insertion on purpose: when two uploads of the same content race, the first URL stays
    // and the second insertion fails on the key.
    auto done = localDb->Exec("insert into  whats_media_oss(file_md5,oss_url) values(?,?)",
                              {fileMd5, ossUrl});
    if (!done)
        ilog::Log("保存媒体文件oss地址到本地数据库失败%s", ilog::Value::ErrorText(done.error()));
}

}  // namespace isqlLite
