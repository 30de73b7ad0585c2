// Binding of a JSON request body into a request record through the record's field table.
//
// A record takes part by specialising ParamFields with the list of its fields:
//
//     struct ChatListParam { std::string Jid; };
//     template <>
//     struct ParamFields<ChatListParam> {
//         static constexpr Field<ChatListParam> value[] = {{"Jid", &ChatListParam::Jid}};
//     };
//
// The rules are the same for every record: the body must be one JSON object; a member binds to
// the field whose name equals the member's name without regard to ASCII letter case; members that
// match no field are ignored; a missing member or a null leaves the field as it is (empty text, 0,
// none for an optional field); a member of the wrong JSON type fails the binding. Members are taken
// in the order of the body, so of two members naming the same field the later one wins.
//
// A record whose fields must also hold certain values gives its ParamFields a check,
//
//     static std::expected<void, std::string> Check(const Record&);
//
// which runs once the members are bound; its error fails the binding as a member of the wrong
// type does.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "itypes/dateTime.h"

namespace itypes {

// One field of a record's table: the name its JSON member is matched against and the member.
template <class T>
struct Field {
    std::string_view Name;
    std::variant<std::string T::*, int64_t T::*, std::optional<int64_t> T::*,
                 std::optional<DateTime> T::*>
        Member;
};

// The field table of a record; specialised beside each record.
template <class T>
struct ParamFields;

namespace detail {

struct Slot {
    std::string_view Name;
    std::variant<std::string*, int64_t*, std::optional<int64_t>*, std::optional<DateTime>*> Target;
};

// Parses body and fills the slots by the rules above. The error text names the member and the
// JSON types involved but never quotes a value, since a body may carry a secret.
std::expected<void, std::string> BindSlots(std::string_view body, std::span<const Slot> slots);

}  // namespace detail

// Binds a JSON request body into a new record of type T. Throws nothing; every fault of the body
// comes back as an error text.
template <class T>
std::expected<T, std::string> Bind(std::string_view body) {
    constexpr auto& fields = ParamFields<T>::value;
    T record{};
    std::array<detail::Slot, std::size(fields)> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].Name = fields[i].Name;
        std::visit([&](auto member) { slots[i].Target = &(record.*member); }, fields[i].Member);
    }
    if (auto bound = detail::BindSlots(body, slots); !bound)
        return std::unexpected(bound.error());
    if constexpr (requires { ParamFields<T>::Check(record); }) {
        if (auto checked = ParamFields<T>::Check(record); !checked)
            return std::unexpected(checked.error());
    }
    return record;
}

}  // namespace itypes
