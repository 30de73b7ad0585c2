// The login log (table whats_login_log): when each account last logged in, one row per account.
// It tells the login handling whether a login is the account's first and how long ago the previous
// one was.
//
// myJid is the account's short JID. Both functions run one statement on isqlLite::localDb on the
// calling thread, may be called from any thread and never throw for a database failure.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "isqlLite/sqlLiteUtil.h"

namespace isqlLite {

// Records a login now (SQLite's local wall-clock time). A failure is logged at error level
// ("保存登录日志失败,%s") and returned.
std::expected<void, std::string> SaveOrUpdateLoginLog(const std::string& myJid);

// The time of the account's latest recorded login; none before the first one. The stored value is
// the local wall-clock time, so it reads back with the local digits labelled UTC: compare it with
// the current time without any zone correction. A failure is logged and returned.
std::expected<std::optional<Time>, std::string> QueryRecentLoginLog(const std::string& myJid);

}  // namespace isqlLite
