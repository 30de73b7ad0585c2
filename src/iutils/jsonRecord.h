// JSON conversion of plain records, for both nlohmann::json and nlohmann::ordered_json.
//
//     struct WhatsChat { std::string chatJid; int32_t unReadCount = 0; ... };
//     KESTRUNE_JSON_RECORD(WhatsChat, chatJid, unReadCount, ...)
//
// Put the macro in the record's own namespace, after the record, naming its public fields. A record
// is written as an object whose members are the fields under their own names; with ordered_json
// (what iutils::ToJson uses) they come in the order the macro names them, which should be the
// declaration order. Reading takes the members that are present and not null and leaves the other
// fields as they are; a member of the wrong type throws nlohmann's type_error, and a value that is
// not an object throws type_error 302.
//
// This header also lets std::optional fields be converted: empty is written as null, and null or
// a missing member reads as empty.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace nlohmann {

template <class T>
struct adl_serializer<std::optional<T>> {
    template <class BasicJson>
    static void to_json(BasicJson& j, const std::optional<T>& value) {
        if (value) {
            j = *value;
        } else {
            j = nullptr;
        }
    }

    template <class BasicJson>
    static void from_json(const BasicJson& j, std::optional<T>& value) {
        if (j.is_null()) {
            value.reset();
        } else {
            value = j.template get<T>();
        }
    }
};

}  // namespace nlohmann

// A for-each over the macro's arguments without a fixed limit: every KESTRUNE_JSON_EXPAND_ level
// rescans four times, so the nesting below allows 4^4 = 256 fields.
#define KESTRUNE_JSON_PARENS_ ()
#define KESTRUNE_JSON_EXPAND_(...) \
    KESTRUNE_JSON_EXPAND3_(        \
        KESTRUNE_JSON_EXPAND3_(KESTRUNE_JSON_EXPAND3_(KESTRUNE_JSON_EXPAND3_(__VA_ARGS__))))
#define KESTRUNE_JSON_EXPAND3_(...) \
    KESTRUNE_JSON_EXPAND2_(         \
        KESTRUNE_JSON_EXPAND2_(KESTRUNE_JSON_EXPAND2_(KESTRUNE_JSON_EXPAND2_(__VA_ARGS__))))
#define KESTRUNE_JSON_EXPAND2_(...) \
    KESTRUNE_JSON_EXPAND1_(         \
        KESTRUNE_JSON_EXPAND1_(KESTRUNE_JSON_EXPAND1_(KESTRUNE_JSON_EXPAND1_(__VA_ARGS__))))
#define KESTRUNE_JSON_EXPAND1_(...) __VA_ARGS__
#define KESTRUNE_JSON_FOR_EACH_(macro, ...) \
    __VA_OPT__(KESTRUNE_JSON_EXPAND_(KESTRUNE_JSON_FOR_EACH_HELPER_(macro, __VA_ARGS__)))
#define KESTRUNE_JSON_FOR_EACH_HELPER_(macro, first, ...) \
    macro(first) __VA_OPT__(KESTRUNE_JSON_FOR_EACH_AGAIN_ KESTRUNE_JSON_PARENS_(macro, __VA_ARGS__))
#define KESTRUNE_JSON_FOR_EACH_AGAIN_() KESTRUNE_JSON_FOR_EACH_HELPER_

#define KESTRUNE_JSON_TO_MEMBER_(field) j[#field] = record.field;
#define KESTRUNE_JSON_FROM_MEMBER_(field)                            \
    if (auto it = j.find(#field); it != j.end() && !it->is_null()) { \
        it->get_to(record.field);                                    \
    }

#define KESTRUNE_JSON_RECORD(Type, ...)                                                       \
    template <class BasicJson,                                                                \
              std::enable_if_t<::nlohmann::detail::is_basic_json<BasicJson>::value, int> = 0> \
    inline void to_json(BasicJson& j, const Type& record) {                                   \
        j = BasicJson::object();                                                              \
        KESTRUNE_JSON_FOR_EACH_(KESTRUNE_JSON_TO_MEMBER_, __VA_ARGS__)                        \
    }                                                                                         \
    template <class BasicJson,                                                                \
              std::enable_if_t<::nlohmann::detail::is_basic_json<BasicJson>::value, int> = 0> \
    inline void from_json(const BasicJson& j, Type& record) {                                 \
        if (!j.is_object()) {                                                                 \
            throw BasicJson::type_error::create(                                              \
                302, std::string("type must be object, but is ") + j.type_name(), &j);        \
        }                                                                                     \
        KESTRUNE_JSON_FOR_EACH_(KESTRUNE_JSON_FROM_MEMBER_, __VA_ARGS__)                      \
    }
