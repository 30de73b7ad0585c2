// Messages, receipts and history, and the bootstrap a linked device gets.
#include "sandbox/network/controlHandlers.h"

#include <algorithm>
#include <limits>

#include "sandbox/jsonText.h"
#include "sandbox/network/mediaMessage.h"
#include "sandbox/network/mediaStore.h"
#include "sandbox/network/support.h"
#include "sandbox/network/world.h"
#include "wa/messageJson.h"

namespace sandbox::control {

namespace wire = wa::wire;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// The record of a message in the schema's JSON form.
waproto::Message recordOf(const ordered_json& form) {
    waproto::Message msg;
    if (auto r = wa::MessageFromJson(form, msg); !r)
        throw ApiError{400, "message: " + r.error()};
    return msg;
}

// The JSON form of what a call sends without media: "message" as given, else the text "text".
ordered_json givenMessage(const json& body) {
    if (has(body, "message"))
        return ordered_json::parse(jsonText(body["message"]));
    return {{"conversation", str(body, "text", false)}};
}

// A call that sends media sends nothing else.
std::optional<MediaMessage> keptMedia(ControlApi& api, const ControlCall& call) {
    if (!has(call.body, "media"))
        return std::nullopt;
    if (has(call.body, "text") || has(call.body, "message"))
        throw ApiError{400, "media goes alone: not with text or message"};
    return keepMediaMessage(api.Media(), call.body["media"], call.base);
}

json routeMessage(ControlApi& api, const json& body, const std::string& bytes) {
    return api.Change([&](World& w, Outbox& out) {
        std::string from = needUser(str(body, "from"));
        std::string to = needUser(str(body, "to"));
        std::string group = str(body, "group", false);
        if (!w.AccountPhone(from) && !w.AccountPhone(to) && group.empty())
            throw ApiError{404, "neither from nor to is an account"};
        std::string id = str(body, "id", false);
        if (id.empty())
            id = "3A" + randomHex(9);
        int64_t ts = num(body, "timestamp", nowSec());
        const std::string chat = group.empty() ? to : needGroup(w, group).gid;
        // "repeat" sends that many copies (IDs id, id-1, id-2, ...) for load tests.
        const int64_t repeat = std::clamp<int64_t>(num(body, "repeat", 1), 1, 100000);
        for (int64_t i = 0; i < repeat; ++i)
            w.RouteMessage(from, chat, i == 0 ? id : id + "-" + std::to_string(i), ts, bytes, "",
                           out);
        return json{{"id", id}, {"timestamp", ts}};
    });
}

// The batch of a history call that gives its conversations and push names.
std::string givenHistory(const json& body) {
    ordered_json h = ordered_json::object();
    h["syncType"] = num(body, "syncType", 0);
    if (body.contains("conversations"))
        h["conversations"] = ordered_json::parse(jsonText(body["conversations"]));
    if (body.contains("pushnames"))
        h["pushnames"] = ordered_json::parse(jsonText(body["pushnames"]));
    waproto::HistorySync batch;
    if (auto r = wa::MessageFromJson(h, batch); !r)
        throw ApiError{400, "history: " + r.error()};
    return batch.SerializeAsString();
}

// The batches of a history call that asks for what the account's phone has: the history the
// network keeps of the account, in batches as a bootstrap holds it, of the type given.
std::vector<std::string> knownHistory(const World& w, const json& body) {
    if (has(body, "conversations") || has(body, "pushnames"))
        throw ApiError{400, "known history takes no conversations or pushnames"};
    const int64_t type = num(body, "syncType", 0);
    using Type = waproto::HistorySync::HistorySyncType;
    if (type < 0 || type > std::numeric_limits<int>::max() ||
        !waproto::HistorySync::HistorySyncType_IsValid(static_cast<int>(type)))
        throw ApiError{400, "syncType: no history type " + std::to_string(type)};
    const std::string phone = needAccount(w, str(body, "device"));
    return historyBatches(w, w.accounts.at(phone), static_cast<Type>(type));
}

}  // namespace

// Media go into the media store first, as the phone uploads before it sends; a message that is
// then refused leaves no file behind.
json messages(ControlApi& api, const ControlCall& call) {
    const auto media = keptMedia(api, call);
    try {
        const std::string bytes =
            recordOf(media ? media->message : givenMessage(call.body)).SerializeAsString();
        json answer = routeMessage(api, call.body, bytes);
        if (media) {
            answer["directPath"] = media->directPath;
            answer["url"] = media->url;
        }
        return answer;
    } catch (const ApiError&) {
        if (media)
            api.Media().Remove(media->directPath);
        throw;
    }
}

json receipts(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        std::string from = needUser(str(body, "from"));
        std::string to = needAccount(w, str(body, "to"));
        std::string chat = str(body, "chat", false);
        wire::Event e;
        auto* r = e.mutable_receipt();
        if (chat.empty())
            r->set_chat(from);
        else if (chat.ends_with("@g.us"))
            r->set_chat(chat);
        else
            r->set_chat(needUser(chat));
        r->set_sender(from);
        for (const auto& id : strList(body, "ids"))
            r->add_ids(id);
        r->set_type(str(body, "type", false));
        r->set_timestamp(nowSec());
        w.PushToAccount(to, e, out);
        return json::object();
    });
}

json history(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox& out) {
        auto list = targetDevices(w, str(body, "device"));
        const auto batches =
            flag(body, "known") ? knownHistory(w, body) : std::vector{givenHistory(body)};
        for (const auto& batch : batches) {
            wire::Event e;
            e.mutable_history_sync()->set_data(batch);
            for (const auto& d : list)
                w.PushEvent(d, e, out);
        }
        return json::object();
    });
}

// Members' devices see a joined-group event: the creator's as created, the others' as invited.
json bootstrap(ControlApi& api, const ControlCall& call) {
    const json& body = call.body;
    return api.Change([&](World& w, Outbox&) {
        // Everything is read before anything changes, so that a refused call changes nothing.
        const std::string phone = needAccount(w, str(body, "account"));
        const bool hold = flag(body, "hold");
        const auto chatsPerBatch = whole(body, "chatsPerBatch", 1, 100000, "from 1 to 100000");
        BootstrapPlan& plan = w.bootstrapPlans[phone];
        plan.hold = hold;
        if (chatsPerBatch)
            plan.chatsPerBatch = static_cast<std::size_t>(*chatsPerBatch);
        return json::object();
    });
}

json bootstrapRelease(ControlApi& api, const ControlCall& call) {
    const std::string target = str(call.body, "device");
    return api.Change([&](World& w, Outbox& out) {
        std::size_t released = 0;
        for (const auto& d : targetDevices(w, target)) {
            auto held = w.heldBootstrap.find(d);
            if (held == w.heldBootstrap.end())
                continue;
            for (auto& batch : held->second) {
                wire::Event history;
                history.mutable_history_sync()->set_data(std::move(batch));
                w.PushEvent(d, history, out);
            }
            released += held->second.size();
            w.heldBootstrap.erase(held);
        }
        if (released == 0)
            throw ApiError{404, "no bootstrap held for " + target};
        return json{{"batches", released}};
    });
}

}  // namespace sandbox::control
