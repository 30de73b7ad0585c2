// The media cache (table whats_media_oss): which object-storage URL already holds a file with a
// given content digest, so that each content is uploaded only once.
//
// fileMd5 is the lower-case hexadecimal MD5 text of a file's content. Both functions run one
// statement on isqlLite::localDb on the calling thread, may be called from any thread and never
// throw for a database failure.
#pragma once

#include <expected>
#include <string>

namespace isqlLite {

// The object-storage URL stored for the digest; the empty text when there is none. A database
// failure is returned (without a log entry).
std::expected<std::string, std::string> QueryOssPathById(const std::string& fileMd5);

// Stores the URL for the digest. A plain insertion: for a digest that is already stored it fails on
// the key and the first URL stays. A failure is logged ("保存媒体文件oss地址到本地数据库失败%s").
void UpdateOssUrl(const std::string& fileMd5, const std::string& ossUrl);

}  // namespace isqlLite
