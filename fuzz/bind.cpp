// Request binding: a body as the local API receives it, bound into every request record. Binding
// never throws; the same body binds the same way whatever the record; a bound record written back
// as JSON binds to itself; a bound time reads back from both of its text forms.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "check.h"
#include "itypes/params.h"

namespace {

using Json = nlohmann::ordered_json;

// The record as a body: every field under its name, times in their RFC 3339 form.
template <class T>
std::string asBody(const T& record) {
    Json body = Json::object();
    for (const auto& field : itypes::ParamFields<T>::value) {
        std::visit(
            [&](auto member) {
                const auto& value = record.*member;
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, std::optional<itypes::DateTime>>) {
                    if (value)
                        body[std::string(field.Name)] = value->String();
                } else if constexpr (std::is_same_v<V, std::optional<int64_t>>) {
                    if (value)
                        body[std::string(field.Name)] = *value;
                } else {
                    body[std::string(field.Name)] = value;
                }
            },
            field.Member);
    }
    return body.dump();
}

template <class T>
bool sameRecord(const T& a, const T& b) {
    return asBody(a) == asBody(b);
}

// Binds body into T and checks the round trip; returns whether it bound.
template <class T>
std::expected<T, std::string> bindChecked(std::string_view body) {
    auto bound = itypes::Bind<T>(body);
    if (!bound) {
        FUZZ_CHECK(!bound.error().empty());
        return bound;
    }
    const std::string again = asBody(*bound);
    auto rebound = itypes::Bind<T>(again);
    FUZZ_CHECK_NOTE(rebound.has_value(), again);
    FUZZ_CHECK_NOTE(sameRecord(*bound, *rebound), again);
    return bound;
}

void checkTime(const itypes::DateTime& t) {
    FUZZ_CHECK(t.Nanosecond >= 0 && t.Nanosecond <= 999999999);
    auto text = itypes::ParseRFC3339(t.String());
    FUZZ_CHECK_NOTE(text && *text == t, t.String());
    auto sql = itypes::ParseSqlTime(t.SqlText());
    FUZZ_CHECK_NOTE(sql && *sql == t, t.SqlText());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto send = bindChecked<itypes::SendMessageParam>(body);
    auto page = bindChecked<itypes::MessageListParam>(body);
    auto chats = bindChecked<itypes::ChatListParam>(body);
    auto group = bindChecked<itypes::GroupInfoParam>(body);
    std::ignore = bindChecked<itypes::ValidateAccountParam>(body);
    std::ignore = bindChecked<itypes::JoinGroupParam>(body);
    std::ignore = bindChecked<itypes::MarkReadParam>(body);
    std::ignore = bindChecked<itypes::LoginOutParam>(body);
    std::ignore = bindChecked<itypes::TokenParam>(body);

    // A body that is no JSON object fails every record alike; a record with only text fields
    // binds whenever one with more fields does.
    if (send || page || group)
        FUZZ_CHECK(chats.has_value());
    if (chats && send)
        FUZZ_CHECK(chats->Jid == send->Jid);
    if (chats && page)
        FUZZ_CHECK(chats->Jid == page->Jid);
    if (page && page->LastTime)
        checkTime(*page->LastTime);
    return 0;
}
