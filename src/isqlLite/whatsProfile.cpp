#include "isqlLite/whatsProfile.h"

#include <string_view>
#include <utility>

#include "ilog/ilog.h"
#include "isqlLite/sqlLiteUtil.h"
#include "isqlLite/whatsTaskQuene.h"

namespace isqlLite {

namespace {

constexpr std::string_view kUpsertProfileHead =
    "insert into whats_profile(jid,name,push_name,head_url,my_jid)values(?,?,?,?,?) ON CONFLICT "
    "(jid,my_jid) DO UPDATE SET ";

void appendAssignment(std::string& sql, Params& params, std::string_view column,
                      const std::string& value) {
    if (value.empty())
        return;
    if (sql.back() != ' ')
        sql += ',';
    sql += column;
    sql += "=?";
    params.emplace_back(value);
}

}  // namespace

bool UpsertWhatsProfile(const std::string& name, const std::string& pushName,
                        const std::string& headUrl, const std::string& jid,
                        const std::string& myJid) {
    if (name.empty() && pushName.empty() && headUrl.empty())
        return true;

    // A new contact gets all five values (empty texts included); an existing row changes only
    // where the new value says something, so a push-name-only update keeps a known name.
    std::string sql(kUpsertProfileHead);
    Params params{jid, name, pushName, headUrl, myJid};
    appendAssignment(sql, params, "name", name);
    appendAssignment(sql, params, "push_name", pushName);
    appendAssignment(sql, params, "head_url", headUrl);

    auto done = localDb->Exec(sql, params);
    if (!done)
        ilog::Log("更新用户信息失败%s", ilog::Value::ErrorText(done.error()));

    // The backend learns names and pictures; a push name alone is not worth a task. The task is
    // queued even when the local write failed, since the backend does not depend on it.
    bool queued = true;
    if (!name.empty() || !headUrl.empty()) {
        queued = SaveWhatsProfile(
            {{"jid", jid}, {"name", name}, {"headUrl", headUrl}, {"myJid", myJid}});
    }
    return done.has_value() && queued;
}

bool UpdatePushName(const std::string& jid, const std::string& pushName, const std::string& myJid) {
    if (pushName.empty())
        return true;
    auto done = localDb->Exec("update whats_profile set push_name=? where jid=? and my_jid=?",
                              {pushName, jid, myJid});
    if (!done)
        ilog::Log("更新用户信息失败%s", ilog::Value::ErrorText(done.error()));
    return done.has_value();
}

std::expected<std::optional<ProfileInfo>, std::string> QueryByJid(const std::string& jid,
                                                                  const std::string& myJid) {
    std::optional<ProfileInfo> result;
    auto done =
        localDb->Query("select name,head_url from whats_profile where jid=? and my_jid=?",
                       {jid, myJid}, [&](const Row& row) -> std::expected<void, Error> {
                           // NULL columns read as empty texts.
                           result = ProfileInfo{{"name", row.Text(0)}, {"headUrl", row.Text(1)}};
                           return {};
                       });
    if (!done) {
        ilog::Log("查询whatsprofile失败%v", ilog::Value::ErrorText(done.error()));
        return std::unexpected(done.error());
    }
    return result;
}

}  // namespace isqlLite
