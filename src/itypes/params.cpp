#include "itypes/params.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "iutils/text.h"

namespace itypes {

namespace {

using Json = nlohmann::ordered_json;

std::string typeError(std::string_view field, std::string_view expected, const Json& value) {
    return "field " + std::string(field) + ": expected " + std::string(expected) + ", got " +
           value.type_name();
}

std::expected<void, std::string> assign(std::string_view field, std::string* target,
                                        const Json& value) {
    if (!value.is_string())
        return std::unexpected(typeError(field, "a string", value));
    *target = value.get<std::string>();
    return {};
}

std::expected<void, std::string> assign(std::string_view field, int64_t* target,
                                        const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        *target = value.get<int64_t>();
        return {};
    }
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::unexpected("field " + std::string(field) +
                                   ": the number is out of range of a 64-bit integer");
        }
        *target = static_cast<int64_t>(u);
        return {};
    }
    if (value.is_number_float()) {
        return std::unexpected("field " + std::string(field) +
                               ": expected an integer, got a number with a fraction or exponent");
    }
    return std::unexpected(typeError(field, "an integer", value));
}

std::expected<void, std::string> assign(std::string_view field, std::optional<DateTime>* target,
                                        const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(typeError(field, "an RFC 3339 date-time text", value));
    }
    auto parsed = ParseRFC3339(value.get_ref<const std::string&>());
    if (!parsed) {
        return std::unexpected("field " + std::string(field) +
                               ": the text is not an RFC 3339 date-time");
    }
    *target = *parsed;
    return {};
}

}  // namespace

namespace detail {

std::expected<void, std::string> BindSlots(std::string_view body, std::span<const Slot> slots) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return std::unexpected("the request body is empty");
    }
    Json doc;
    try {
        doc = Json::parse(body);
    } catch (const Json::parse_error& e) {
        // nlohmann's own message quotes the text it read last, which may be part of a secret.
        return std::unexpected("the request body is not valid JSON (syntax error at byte " +
                               std::to_string(e.byte) + ")");
    }
    if (!doc.is_object()) {
        return std::unexpected(std::string("the request body must be a JSON object, got ") +
                               doc.type_name());
    }
    for (const auto& [name, value] : doc.items()) {
        if (value.is_null())
            continue;
        for (const auto& slot : slots) {
            if (!iutils::EqualFold(name, slot.Name))
                continue;
            auto bound = std::visit([&](auto* target) { return assign(slot.Name, target, value); },
                                    slot.Target);
            if (!bound)
                return bound;
            break;
        }
    }
    return {};
}

}  // namespace detail

}  // namespace itypes
