#include "isqlLite/loginLog.h"

#include "ilog/ilog.h"

namespace isqlLite {

std::expected<void, std::string> SaveOrUpdateLoginLog(const std::string& myJid) {
    auto done = localDb->Exec(
        "insert into whats_login_log (my_jid,last_login_time) VALUES "
        "(?,datetime('now','localtime')) ON CONFLICT(my_jid) DO UPDATE SET last_login_time = "
        "datetime('now','localtime') ",
        {myJid});
    if (!done) {
        ilog::Error("保存登录日志失败,%s", ilog::Value::ErrorText(done.error()));
        return std::unexpected(done.error());
    }
    return {};
}

std::expected<std::optional<Time>, std::string> QueryRecentLoginLog(const std::string& myJid) {
    std::optional<Time> last;
    bool queried = false;
    auto done = localDb->Query(
        "select last_login_time from whats_login_log where my_jid = ? order by last_login_time "
        "desc limit 1",
        {myJid}, [&](const Row& row) -> std::expected<void, Error> {
            queried = true;
            // A NULL column is no login; text that fits no time form reads as the zero time.
            last = row.GetTime(0);
            return {};
        });
    if (!done) {
        // The statement itself failed, or the row could not be read once it ran.
        if (queried)
            ilog::Log("查询最近登录日志失败了%s", ilog::Value::ErrorText(done.error()));
        else
            ilog::Log("查询最近登录日志失败,%s", ilog::Value::ErrorText(done.error()));
        return std::unexpected(done.error());
    }
    return last;
}

}  // namespace isqlLite
