// The API description (docs/openapi.yaml) against the running service: every documented example
// request gets the documented status and an answer of the documented shape, every event the
// stream brings is documented and has its documented form, and the description's own examples
// fit its schemas.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

using json = nlohmann::json;

namespace {

const std::string kDescription = KESTRUNE_SOURCE_DIR "/docs/openapi.yaml";

// The account, contact and group the examples name.
const std::string kPhone = "8613800000000";
const std::string kBob = "8613900000001";
const std::string kExampleDevice = "8613800000000:12@s.whatsapp.net";
const std::string kExampleGroup = "120363000000000001@g.us";
const std::string kExampleLink = "https://chat.whatsapp.com/AbCdEfGhIjKlMnOp";

const YAML::Node& description() {
    static const YAML::Node doc = YAML::LoadFile(kDescription);
    return doc;
}

// A YAML value as JSON. A quoted scalar is a text; a plain one is a boolean, null or a number when
// it reads as one.
json toJson(const YAML::Node& node) {
    if (node.IsMap()) {
        json out = json::object();
        for (const auto& it : node)
            out[it.first.as<std::string>()] = toJson(it.second);
        return out;
    }
    if (node.IsSequence()) {
        json out = json::array();
        for (const auto& item : node)
            out.push_back(toJson(item));
        return out;
    }
    if (node.IsNull())
        return nullptr;
    const std::string text = node.as<std::string>();
    if (node.Tag() == "!")
        return text;
    if (text == "true" || text == "false")
        return text == "true";
    if (text == "null" || text == "~")
        return nullptr;
    if (std::regex_match(text, std::regex("-?[0-9]+")))
        return std::stoll(text);
    return text;
}

// ---- a schema check for the part of OpenAPI 3.0 the description uses ----

// yaml-cpp's Node assignment writes through into the document; reset only rebinds the handle.
YAML::Node resolve(YAML::Node schema) {
    while (schema.IsMap() && schema["$ref"]) {
        const std::string ref = schema["$ref"].as<std::string>();
        const std::string prefix = "#/components/schemas/";
        if (!ref.starts_with(prefix))
            throw std::runtime_error("unknown reference " + ref);
        schema.reset(description()["components"]["schemas"][ref.substr(prefix.size())]);
        if (!schema.IsMap())
            throw std::runtime_error("no schema " + ref);
    }
    return schema;
}

// A schema with its allOf parts merged into one: later properties replace earlier ones.
struct Merged {
    std::string type;
    bool nullable = false;
    std::set<std::string> absentInLegacy;  // members the earlier build does not write
    std::map<std::string, YAML::Node> properties;
    YAML::Node items, enumeration;
};

void mergeInto(Merged& m, YAML::Node schema) {
    schema = resolve(schema);
    if (schema["type"])
        m.type = schema["type"].as<std::string>();
    if (schema["nullable"])
        m.nullable = schema["nullable"].as<bool>();
    if (schema["properties"]) {
        for (const auto& it : schema["properties"])
            m.properties[it.first.as<std::string>()].reset(it.second);
        if (m.type.empty())
            m.type = "object";
    }
    if (schema["x-absent-in-legacy"]) {
        for (const auto& name : schema["x-absent-in-legacy"])
            m.absentInLegacy.insert(name.as<std::string>());
    }
    if (schema["items"])
        m.items.reset(schema["items"]);
    if (schema["enum"])
        m.enumeration.reset(schema["enum"]);
    if (schema["allOf"]) {
        for (const auto& part : schema["allOf"])
            mergeInto(m, part);
    }
}

bool hasType(const json& v, const std::string& type) {
    if (type == "string")
        return v.is_string();
    if (type == "integer")
        return v.is_number_integer();
    if (type == "number")
        return v.is_number();
    if (type == "boolean")
        return v.is_boolean();
    if (type == "array")
        return v.is_array();
    if (type == "object")
        return v.is_object();
    return true;  // no type: anything
}

// Whether the answers come from the build against the earlier client generation.
bool checkingLegacy = false;

// The problems of v against the schema, each with its path in v. An object must have exactly the
// schema's members (but those the earlier build leaves out, when it answered): the service writes
// every member of its records, always.
void check(const YAML::Node& schema, const json& v, const std::string& path,
           std::vector<std::string>& problems) {
    Merged m;
    mergeInto(m, schema);
    if (v.is_null()) {
        if (!m.nullable && !m.type.empty())
            problems.push_back(path + ": null where the description says " + m.type);
        return;
    }
    if (!hasType(v, m.type)) {
        problems.push_back(path + ": " + v.dump() + " is no " + m.type);
        return;
    }
    if (m.enumeration.IsSequence() && v.is_string()) {
        bool listed = false;
        for (const auto& e : m.enumeration)
            listed = listed || e.as<std::string>() == v.get<std::string>();
        if (!listed)
            problems.push_back(path + ": " + v.dump() + " is not one of the listed values");
    }
    if (v.is_array() && m.items.IsMap()) {
        for (std::size_t i = 0; i < v.size(); ++i)
            check(m.items, v[i], path + "[" + std::to_string(i) + "]", problems);
    }
    if (v.is_object() && !m.properties.empty()) {
        for (const auto& [name, value] : v.items()) {
            auto it = m.properties.find(name);
            if (it == m.properties.end())
                problems.push_back(path + "." + name + ": not in the description");
            else
                check(it->second, value, path + "." + name, problems);
        }
        for (const auto& [name, sub] : m.properties) {
            if (!v.contains(name) && !(checkingLegacy && m.absentInLegacy.contains(name)))
                problems.push_back(path + "." + name + ": missing");
        }
    }
}

std::string problemsOf(const YAML::Node& schema, const json& v) {
    std::vector<std::string> problems;
    check(schema, v, "", problems);
    std::string text;
    for (const auto& p : problems)
        text += p + "\n";
    return text;
}

// ---- the documented exchanges ----

struct Exchange {
    std::string path, example;
    json request;
    int status = 0;
    YAML::Node schema;  // of the answer's JSON; none for an empty body
    json answer;        // the documented answer; null when none is shown
};

// The status whose response shows the example by name (in its content, or in x-examples when
// the body is empty), with the answer's schema and example.
bool findResponse(const YAML::Node& responses, const std::string& name, Exchange& ex) {
    for (const auto& it : responses) {
        YAML::Node response;
        response.reset(it.second);
        if (response["$ref"]) {
            const std::string ref = response["$ref"].as<std::string>();
            response.reset(
                description()["components"]["responses"][ref.substr(ref.rfind('/') + 1)]);
        }
        // x-examples may stand beside the $ref, or in the referenced response.
        for (const YAML::Node& where : {it.second, response}) {
            if (!where["x-examples"])
                continue;
            for (const auto& listed : where["x-examples"]) {
                if (listed.as<std::string>() == name) {
                    ex.status = std::stoi(it.first.as<std::string>());
                    return true;
                }
            }
        }
        YAML::Node content = response["content"]["application/json"];
        if (content && content["examples"] && content["examples"][name]) {
            ex.status = std::stoi(it.first.as<std::string>());
            ex.schema.reset(content["schema"]);
            ex.answer = toJson(content["examples"][name]["value"]);
            return true;
        }
    }
    return false;
}

// Every example request of every POST, in the order of the description.
std::vector<Exchange> documentedExchanges() {
    std::vector<Exchange> out;
    for (const auto& path : description()["paths"]) {
        const YAML::Node post = path.second["post"];
        if (!post)
            continue;
        const YAML::Node examples = post["requestBody"]["content"]["application/json"]["examples"];
        for (const auto& example : examples) {
            Exchange ex;
            ex.path = path.first.as<std::string>();
            ex.example = example.first.as<std::string>();
            ex.request = toJson(example.second["value"]);
            EXPECT_TRUE(findResponse(post["responses"], ex.example, ex))
                << ex.path << " " << ex.example << ": no response shows this example";
            out.push_back(std::move(ex));
        }
    }
    return out;
}

const YAML::Node events() {
    return description()["paths"]["/api/connect"]["get"]["x-events"];
}

// The event's data against its documented form; the problems found.
std::string eventProblems(const std::string& name, const std::string& data) {
    const YAML::Node ev = events()[name];
    if (!ev)
        return "the event " + name + " is not described";
    const std::string kind = ev["data"].as<std::string>();
    if (ev["pattern"] && !std::regex_search(data, std::regex(ev["pattern"].as<std::string>())))
        return name + ": " + data + " does not match " + ev["pattern"].as<std::string>();
    if (kind != "json")
        return {};
    auto value = json::parse(data, nullptr, false);
    if (value.is_discarded())
        return name + ": no JSON: " + data;
    return problemsOf(ev["schema"], value);
}

TEST(ApiDescription, ExamplesFitTheirSchemas) {
    ASSERT_EQ(description()["openapi"].as<std::string>().substr(0, 2), "3.");
    auto exchanges = documentedExchanges();
    EXPECT_GE(exchanges.size(), 20u);
    std::set<std::string> paths;
    for (const auto& ex : exchanges) {
        paths.insert(ex.path);
        if (ex.schema.IsMap() && !ex.answer.is_null()) {
            EXPECT_EQ(problemsOf(ex.schema, ex.answer), "") << ex.path << " " << ex.example;
        }
    }
    // Every route of the local API is described.
    for (const char* route :
         {"/api/isOpenWhatsApp", "/api/joinGroup", "/api/groupInfo", "/api/send", "/api/markRead",
          "/api/chatList", "/api/chatMessages", "/api/loginOut", "/api/token"}) {
        EXPECT_TRUE(paths.contains(route)) << route;
    }
    // The operators' routes, and the status's example.
    for (const char* route : {"/api/status", "/metrics"})
        EXPECT_TRUE(description()["paths"][route]["get"].IsMap()) << route;
    const YAML::Node status = description()["paths"]["/api/status"]["get"]["responses"]["200"]
                                           ["content"]["application/json"];
    EXPECT_EQ(problemsOf(status["schema"], toJson(status["example"])), "");
    for (const auto& ev : events()) {
        const std::string name = ev.first.as<std::string>();
        const json example = toJson(ev.second["example"]);
        const std::string data = example.is_string() ? example.get<std::string>() : example.dump();
        EXPECT_EQ(eventProblems(name, data), "") << name;
    }
}

// ---- against the service ----

class ApiAgainstService : public e2e::PairedAccount {
  protected:
    ApiAgainstService() : PairedAccount({kPhone, "Alice"}, {{kBob, "Bob"}}) {}

    void beforeStart() override {
        // A group the account is in (its information is read) and one it joins by its link.
        member_ = control("groups",
                          {{"creator", kBob}, {"subject", "Family"}, {"participants", {kPhone}}})
                      .value("gid", "");
        link_ = control("groups",
                        {{"creator", kBob}, {"subject", "Club"}, {"participants", json::array()}})
                    .value("inviteLink", "");
    }

    // The example's request with the example account's device, group and link made real.
    std::string requestOf(const Exchange& ex) const {
        std::string body = ex.request.dump();
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {kExampleDevice, device_}, {kExampleGroup, member_}, {kExampleLink, link_}}) {
            for (auto at = body.find(from); at != std::string::npos; at = body.find(from, at)) {
                body.replace(at, from.size(), to);
                at += to.size();
            }
        }
        return body;
    }

    // Checks each event the stream brings against the description: those that came by now, and
    // then, if names are given, more until all of them were seen (10 seconds at most).
    void checkEvents(std::set<std::string>& seen, const std::vector<std::string>& names = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto missing = [&] {
            return std::ranges::any_of(names, [&](const auto& n) { return !seen.contains(n); });
        };
        for (;;) {
            const bool waiting = missing() && std::chrono::steady_clock::now() < deadline;
            auto ev = st_->Next(waiting ? std::chrono::seconds(2) : std::chrono::milliseconds(10));
            if (!ev) {
                if (!waiting)
                    return;
                continue;
            }
            seen.insert(ev->name);
            EXPECT_EQ(eventProblems(ev->name, ev->data), "") << ev->name << " " << ev->data;
        }
    }

    std::string member_, link_;
};

KESTRUNE_BOTH_BUILDS(ApiAgainstService);

TEST_P(ApiAgainstService, EveryExampleGetsItsDocumentedStatusAndShape) {
    ASSERT_FALSE(member_.empty());
    ASSERT_FALSE(link_.empty());
    checkingLegacy = !current();
    // A chat with a message, so that the store's answers have members to check.
    control("messages", {{"from", kBob}, {"to", kPhone}, {"text", "hi there"}});
    std::set<std::string> seen;
    checkEvents(seen);

    for (const auto& ex : documentedExchanges()) {
        SCOPED_TRACE(ex.path + " " + ex.example);
        auto r = support::Post(svc_->port(), ex.path, requestOf(ex));
        EXPECT_EQ(r.Status, ex.status) << r.Body;
        if (!ex.schema.IsMap()) {
            EXPECT_EQ(r.Body, "") << "the description says the body is empty";
        } else {
            auto answer = json::parse(r.Body, nullptr, false);
            ASSERT_FALSE(answer.is_discarded()) << r.Body;
            EXPECT_EQ(problemsOf(ex.schema, answer), "") << r.Body;
            for (const char* member : {"code", "msg"}) {
                if (ex.answer.is_object() && ex.answer.contains(member)) {
                    EXPECT_EQ(answer[member], ex.answer[member]) << member;
                }
            }
            if (ex.answer.is_object() && ex.answer.contains("data") &&
                ex.answer["data"].is_null()) {
                EXPECT_TRUE(answer["data"].is_null()) << r.Body;
            }
        }
        checkEvents(seen);
    }
    // What the examples made happen on the stream: the messages sent, the group joined.
    const std::vector<std::string> caused = {"slfSendMessage", "newGroup", "allUnReadCount"};
    checkEvents(seen, caused);
    for (const auto& name : caused)
        EXPECT_TRUE(seen.contains(name)) << name;
}

TEST_P(ApiAgainstService, TheStatusHasItsDocumentedShape) {
    control("messages", {{"from", kBob}, {"to", kPhone}, {"text", "hi there"}});
    std::set<std::string> seen;
    checkEvents(seen, {"allUnReadCount"});
    auto r = support::Request(svc_->port(), "GET", "/api/status");
    ASSERT_EQ(r.Status, 200) << r.Body;
    auto answer = json::parse(r.Body, nullptr, false);
    const YAML::Node schema = description()["paths"]["/api/status"]["get"]["responses"]["200"]
                                           ["content"]["application/json"]["schema"];
    EXPECT_EQ(problemsOf(schema, answer), "") << r.Body;
    auto metrics = support::Request(svc_->port(), "GET", "/metrics");
    EXPECT_EQ(metrics.Status, 200);
    EXPECT_TRUE(description()["paths"]["/metrics"]["get"]["responses"]["200"]["content"]
                             [metrics.Header("Content-Type").value_or("")]
                                 .IsMap())
        << "the content type is described: " << metrics.Header("Content-Type").value_or("");
}

TEST_P(ApiAgainstService, TheEventsOfMessagesAndReceiptsHaveTheirDocumentedForms) {
    checkingLegacy = !current();
    const std::string first =
        control("messages", {{"from", kBob}, {"to", kPhone}, {"text", "one"}}).value("id", "");
    const std::string second =
        control("messages", {{"from", kBob}, {"to", kPhone}, {"text", "two"}}).value("id", "");
    control("receipts",
            {{"from", kBob}, {"to", kPhone}, {"ids", {first, second}}, {"type", "read"}});

    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!seen.contains("chatUnReadCount") && std::chrono::steady_clock::now() < deadline) {
        auto ev = st_->Next(std::chrono::seconds(5));
        if (!ev)
            break;
        seen.insert(ev->name);
        EXPECT_EQ(eventProblems(ev->name, ev->data), "") << ev->name << " " << ev->data;
    }
    for (const char* name : {"newChat", "chatIsReply", "message", "allUnReadCount", "messageStatus",
                             "chatUnReadCount"}) {
        EXPECT_TRUE(seen.contains(name)) << name << "\n" << st_->RawBody();
    }
}

}  // namespace
