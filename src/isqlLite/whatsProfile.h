// Contact profiles (table whats_profile): the display name, push name and picture reference of
// every contact and group an account has seen, keyed by (jid, my_jid). The chat list takes names
// and pictures from here; every upsert that carries a name or a picture is also queued for the
// backend.
//
// jid and myJid are short JID texts ("user@server"). Every function runs one statement on
// isqlLite::localDb on the calling thread, never throws for a database failure (the writes tell
// whether they stored) and may be called from any thread: the table's key and the conflict clause
// make concurrent upserts safe.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

namespace isqlLite {

// The profile lookup result: exactly the entries "name" and "headUrl" (empty text for NULL).
using ProfileInfo = std::map<std::string, std::string>;

// Inserts the contact's row or, when it exists, changes only the columns whose new value is not
// empty. Does nothing when name, pushName and headUrl are all empty. When name or headUrl is not
// empty the profile {"headUrl", "jid", "myJid", "name"} is queued for the backend, also when the
// statement failed. A failure is logged ("更新用户信息失败%s") and the call returns normally; true
// when the row and the task (when one was due) were both stored.
bool UpsertWhatsProfile(const std::string& name, const std::string& pushName,
                        const std::string& headUrl, const std::string& jid,
                        const std::string& myJid);

// Sets the push name of an existing row; a contact without a row stays without one. Does nothing
// for an empty pushName. A failure is logged ("更新用户信息失败%s"); false then.
bool UpdatePushName(const std::string& jid, const std::string& pushName, const std::string& myJid);

// The contact's name and picture reference; none when the contact has no row. A database failure
// is logged ("查询whatsprofile失败%v") and returned.
std::expected<std::optional<ProfileInfo>, std::string> QueryByJid(const std::string& jid,
                                                                  const std::string& myJid);

}  // namespace isqlLite
