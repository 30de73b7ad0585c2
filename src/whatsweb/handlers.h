// The route handlers of the local API.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "itypes/params.h"
#include "itypes/sseMessage.h"
#include "whatsweb/server.h"

namespace corvane {
class Corvane;
}

namespace whatsweb {

// ---- GET /api/connect ----

// Starts the session's WhatsApp client with proxy and jid; returns when the start is done. Runs on
// the stream handler's thread before streaming begins.
using StartClientFn = std::function<void(const std::shared_ptr<corvane::Corvane>& session,
                                         const std::string& proxy, const std::string& jid)>;

// The event-stream handler. startClient may be empty: the session then streams without a client.
Handler ConnectHandler(StartClientFn startClient);

// Sets the stream's CORS and connection headers, its Content-Type and Cache-Control. The allowed
// origin is the request's own Origin (none without one): the Origin check before the route has
// refused every origin that may not read the stream.
void initContextHeader(Context& ctx);

// The first values of the query parameters "proxy" and "jid", in this order; empty when absent.
std::pair<std::string, std::string> parseRequestParam(const Context& ctx);

// One event in its wire form: "event:" name, "data:" lines, a blank line.
std::string formatEvent(const itypes::SSEMessage& message);

// ---- POST endpoints ----

void handleToken(Context& ctx, const itypes::TokenParam& param);
void handleLoginOut(Context& ctx, const itypes::LoginOutParam& param);

// Sends the message through the live session of Jid and answers its ID; a missing session is a
// "002" envelope, a failed send raises (the recovery layer answers 500).
void handleSend(Context& ctx, const itypes::SendMessageParam& param);

// The session endpoints of the account check, the groups and read marking. Each answers the
// failure envelope when Jid names no live session. A failed group information or read marking
// raises, and the recovery layer answers 500 with an empty body; a failed account check answers
// "002" with "验证失败"; a join that never worked answers "001" with "isSuccess" false.
void handleIsOpenWhatsApp(Context& ctx, const itypes::ValidateAccountParam& param);
void handleJoinGroup(Context& ctx, const itypes::JoinGroupParam& param);
void handleGroupInfo(Context& ctx, const itypes::GroupInfoParam& param);
void handleMarkRead(Context& ctx, const itypes::MarkReadParam& param);

// The account's chat lists from the local store (the account's short JID in Jid); raises when
// the store cannot be read.
void handleChatList(Context& ctx, const itypes::ChatListParam& param);

// The page of a chat's messages from the local store (the account's short JID in Jid), newest
// first; with LastTime only those sent before it. Raises when the store cannot be read.
void handleChatMessages(Context& ctx, const itypes::MessageListParam& param);

// ---- GET endpoints for operators ----

// The service's status as JSON: version and client generation, start and uptime, every registered
// session (device JID, account, state, queued events, last event), the sync queue's figures per
// task type, the last outcomes of the backend and of the object store, the sizes of the database
// file and its log. Never a secret. Reads no table but one indexed statement on the task queue;
// a queue that cannot be read is null (logged).
void handleStatus(Context& ctx);

// The same figures and the counters of iutils::Metrics in the Prometheus text format.
void handleMetrics(Context& ctx);

}  // namespace whatsweb
