#include "itypes/params.h"

#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"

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

std::expected<void, std::string> assign(std::string_view field, std::optional<int64_t>* target,
                                        const Json& value) {
    int64_t number = 0;
    if (auto bound = assign(field, &number, value); !bound)
        return bound;
    *target = number;
    return {};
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

// Binds while it parses, in one pass over the body: members are matched as their keys come, and the
// values of members that match no field are passed over without being built. A parsed document
// would cost more than the body's size (its object type finds a key by a linear search: a body of
// 100,000 members took half a minute), and a number outside the range of a double is a syntax
// fault here rather than an exception.
class SlotBinder final : public nlohmann::json_sax<Json> {
  public:
    explicit SlotBinder(std::span<const detail::Slot> slots) : slots_(slots) {}

    // The outcome once the parser has returned ok: the first fault of a member, or none.
    std::expected<void, std::string> Outcome() const {
        if (!topType_.empty() && topType_ != "object")
            return std::unexpected("the request body must be a JSON object, got " + topType_);
        if (!memberError_.empty())
            return std::unexpected(memberError_);
        return {};
    }
    std::size_t ErrorByte() const { return errorByte_; }

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    bool binary(binary_t&) override { return value(Json::binary({})); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ == 1)
            slot_ = find(name);
        return true;
    }

    bool parse_error(std::size_t byte, const std::string&,
                     const nlohmann::detail::exception&) override {
        // nlohmann's own message quotes the text it read last, which may be part of a secret.
        errorByte_ = byte;
        return false;
    }

  private:
    const detail::Slot* find(std::string_view name) const {
        for (const auto& slot : slots_) {
            if (base::EqualFold(name, slot.Name))
                return &slot;
        }
        return nullptr;
    }

    // A scalar: the whole body, a member's value, or part of a nested value.
    bool value(const Json& v) {
        if (depth_ == 0)
            topType_ = v.type_name();
        else if (depth_ == 1)
            member(v);
        return true;
    }

    bool open(const Json& empty) {
        if (depth_ == 0)
            topType_ = empty.type_name();
        else if (depth_ == 1)
            member(empty);  // a nested value fits no field: its type fails a matching member
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    // The value of a top-level member; null leaves the field as it is.
    void member(const Json& v) {
        const detail::Slot* slot = std::exchange(slot_, nullptr);
        if (slot == nullptr || v.is_null() || !memberError_.empty())
            return;
        auto bound =
            std::visit([&](auto* target) { return assign(slot->Name, target, v); }, slot->Target);
        if (!bound)
            memberError_ = bound.error();
    }

    std::span<const detail::Slot> slots_;
    const detail::Slot* slot_ = nullptr;
    int depth_ = 0;
    std::string topType_;
    std::string memberError_;
    std::size_t errorByte_ = 0;
};

}  // namespace

namespace detail {

std::expected<void, std::string> BindSlots(std::string_view body, std::span<const Slot> slots) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return std::unexpected("the request body is empty");
    }
    SlotBinder binder(slots);
    // A syntax fault anywhere counts before a member of the wrong type, as for a parsed body.
    if (!Json::sax_parse(body, &binder)) {
        return std::unexpected("the request body is not valid JSON (syntax error at byte " +
                               std::to_string(binder.ErrorByte()) + ")");
    }
    return binder.Outcome();
}

}  // namespace detail

std::expected<void, std::string> ParamFields<SendMessageParam>::Check(
    const SendMessageParam& param) {
    if (param.Type >= WA_TXT_MESSAGE && param.Type <= WA_VIDEO_MESSAGE)
        return {};
    // Missing and null leave 0, which is no kind either.
    return std::unexpected(std::string("field Type: expected a message kind from 1 to 4"));
}

}  // namespace itypes
