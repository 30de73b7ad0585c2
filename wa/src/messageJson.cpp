#include "wa/messageJson.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include <google/protobuf/descriptor.h>

#include "base/base64.h"

namespace wa {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

// Quoted records nest (a reply quotes a reply ...); a bound keeps a hostile text from exhausting
// the stack.
constexpr int MaxDepth = 64;

Json singleValue(const Message& message, const Reflection& r, const FieldDescriptor& f) {
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return r.GetInt32(message, &f);
        case FieldDescriptor::CPPTYPE_INT64:
            return r.GetInt64(message, &f);
        case FieldDescriptor::CPPTYPE_UINT32:
            return r.GetUInt32(message, &f);
        case FieldDescriptor::CPPTYPE_UINT64:
            return r.GetUInt64(message, &f);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return r.GetDouble(message, &f);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return r.GetFloat(message, &f);
        case FieldDescriptor::CPPTYPE_BOOL:
            return r.GetBool(message, &f);
        case FieldDescriptor::CPPTYPE_ENUM:
            return r.GetEnumValue(message, &f);
        case FieldDescriptor::CPPTYPE_STRING:
            if (f.type() == FieldDescriptor::TYPE_BYTES) {
                return base::Base64Encode(r.GetString(message, &f));
            }
            return r.GetString(message, &f);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return MessageToJson(r.GetMessage(message, &f));
    }
    return nullptr;
}

Json repeatedValue(const Message& message, const Reflection& r, const FieldDescriptor& f, int i) {
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return r.GetRepeatedInt32(message, &f, i);
        case FieldDescriptor::CPPTYPE_INT64:
            return r.GetRepeatedInt64(message, &f, i);
        case FieldDescriptor::CPPTYPE_UINT32:
            return r.GetRepeatedUInt32(message, &f, i);
        case FieldDescriptor::CPPTYPE_UINT64:
            return r.GetRepeatedUInt64(message, &f, i);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return r.GetRepeatedDouble(message, &f, i);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return r.GetRepeatedFloat(message, &f, i);
        case FieldDescriptor::CPPTYPE_BOOL:
            return r.GetRepeatedBool(message, &f, i);
        case FieldDescriptor::CPPTYPE_ENUM:
            return r.GetRepeatedEnumValue(message, &f, i);
        case FieldDescriptor::CPPTYPE_STRING:
            if (f.type() == FieldDescriptor::TYPE_BYTES) {
                return base::Base64Encode(r.GetRepeatedString(message, &f, i));
            }
            return r.GetRepeatedString(message, &f, i);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return MessageToJson(r.GetRepeatedMessage(message, &f, i));
    }
    return nullptr;
}

// Reading: one value of a member, set (singular) or appended (repeated) by the two small
// adapters below, so that the type checks exist once.
class Reader {
  public:
    // Walks the members of the JSON object, not the fields of the message, so a misspelt name is
    // an error and an absent field simply stays unset. It adds to what the message already holds
    // and stops at the first error with the earlier members set; MessageFromJson clears before and
    // after for that reason.
    std::expected<void, std::string> readMessage(const Json& json, Message& message,
                                                 const std::string& path, int depth) {
        // The outermost message has depth 0, so level 64 is still read and level 65 is refused.
        if (depth > MaxDepth) {
            return fail(path, "nested too deeply");
        }
        if (!json.is_object()) {
            return fail(path, "expected an object");
        }
        const Descriptor& d = *message.GetDescriptor();
        for (const auto& [name, value] : json.items()) {
            // Builds paths such as "a.b[2].c", so that an error names the exact place in the
            // input.
            std::string memberPath = path.empty() ? name : path + "." + name;
            const FieldDescriptor* f = d.FindFieldByName(name);
            if (f == nullptr) {
                return fail(memberPath, "unknown member");
            }
            // Null counts as absent, but only after the name was found to exist. A null inside an
            // array is not skipped: it reaches readValue and fails the type check there.
            if (value.is_null()) {
                continue;
            }
            if (f->is_repeated()) {
                if (!value.is_array()) {
                    return fail(memberPath, "expected an array");
                }
                // Elements are appended in array order. They get the depth of the containing
                // message, because an array by itself adds no level.
                for (size_t i = 0; i < value.size(); ++i) {
                    auto done = readValue(value[i], message, *f, true,
                                          memberPath + "[" + std::to_string(i) + "]", depth);
                    if (!done) {
                        return done;
                    }
                }
            } else {
                auto done = readValue(value, message, *f, false, memberPath, depth);
                if (!done) {
                    return done;
                }
            }
        }
        return {};
    }

  private:
    // Puts the path in front of the reason, as in "a.b: expected a text". The outermost object has
    // an empty path and gets the bare reason.
    static std::unexpected<std::string> fail(const std::string& path, std::string_view what) {
        return std::unexpected((path.empty() ? std::string() : path + ": ") + std::string(what));
    }

    // The integer in `json` if it lies within [low, high].
    template <typename T>
    static std::optional<T> integer(const Json& json) {
        // Must come before the signed test, because is_number_integer is also true for unsigned
        // numbers, and a value above the int64_t maximum would turn negative if read as signed.
        if (json.is_number_unsigned()) {
            auto v = json.get<uint64_t>();
            // For int32_t, 3000000000 exceeds 2147483647 and is refused instead of wrapping to a
            // negative number.
            if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                return std::nullopt;
            }
            return static_cast<T>(v);
        }
        if (json.is_number_integer()) {
            auto v = json.get<int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0) {
                    return std::nullopt;
                }
                return static_cast<T>(v);
            } else {
                // For int32_t this refuses -2147483649, one below the minimum; for int64_t no
                // value can fail it.
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
                    return std::nullopt;
                }
                return static_cast<T>(v);
            }
        }
        // Floating-point numbers end here, even whole ones: 5.0 is not taken as 5.
        return std::nullopt;
    }

    std::expected<void, std::string> readValue(const Json& json, Message& message,
                                               const FieldDescriptor& f, bool repeated,
                                               const std::string& path, int depth) {
        const Reflection& r = *message.GetReflection();
        const FieldDescriptor* fp = &f;
        switch (f.cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32: {
                auto v = integer<int32_t>(json);
                if (!v) {
                    return fail(path, "expected a 32-bit integer");
                }
                repeated ? r.AddInt32(&message, fp, *v) : r.SetInt32(&message, fp, *v);
                return {};
            }
            case FieldDescriptor::CPPTYPE_INT64: {
                auto v = integer<int64_t>(json);
                if (!v) {
                    return fail(path, "expected a 64-bit integer");
                }
                repeated ? r.AddInt64(&message, fp, *v) : r.SetInt64(&message, fp, *v);
                return {};
            }
            case FieldDescriptor::CPPTYPE_UINT32: {
                auto v = integer<uint32_t>(json);
                if (!v) {
                    return fail(path, "expected an unsigned 32-bit integer");
                }
                repeated ? r.AddUInt32(&message, fp, *v) : r.SetUInt32(&message, fp, *v);
                return {};
            }
            case FieldDescriptor::CPPTYPE_UINT64: {
                auto v = integer<uint64_t>(json);
                if (!v) {
                    return fail(path, "expected an unsigned 64-bit integer");
                }
                repeated ? r.AddUInt64(&message, fp, *v) : r.SetUInt64(&message, fp, *v);
                return {};
            }
            case FieldDescriptor::CPPTYPE_DOUBLE:
            case FieldDescriptor::CPPTYPE_FLOAT: {
                if (!json.is_number()) {
                    return fail(path, "expected a number");
                }
                auto v = json.get<double>();
                if (f.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
                    repeated ? r.AddDouble(&message, fp, v) : r.SetDouble(&message, fp, v);
                } else {
                    auto single = static_cast<float>(v);
                    repeated ? r.AddFloat(&message, fp, single) : r.SetFloat(&message, fp, single);
                }
                return {};
            }
            case FieldDescriptor::CPPTYPE_BOOL: {
                if (!json.is_boolean()) {
                    return fail(path, "expected true or false");
                }
                auto v = json.get<bool>();
                repeated ? r.AddBool(&message, fp, v) : r.SetBool(&message, fp, v);
                return {};
            }
            case FieldDescriptor::CPPTYPE_ENUM: {
                // Numbers are the written form; names are accepted as a convenience for people
                // writing records by hand.
                const EnumValueDescriptor* e = nullptr;
                if (json.is_string()) {
                    e = f.enum_type()->FindValueByName(json.get_ref<const std::string&>());
                } else if (auto n = integer<int32_t>(json)) {
                    e = f.enum_type()->FindValueByNumber(*n);
                }
                if (e == nullptr) {
                    return fail(path, "not a value of " + std::string(f.enum_type()->name()));
                }
                repeated ? r.AddEnum(&message, fp, e) : r.SetEnum(&message, fp, e);
                return {};
            }
            case FieldDescriptor::CPPTYPE_STRING: {
                if (!json.is_string()) {
                    return fail(path, "expected a text");
                }
                std::string v = json.get<std::string>();
                if (f.type() == FieldDescriptor::TYPE_BYTES) {
                    auto bytes = base::Base64Decode(v);
                    if (!bytes) {
                        return fail(path, bytes.error());
                    }
                    v = std::move(*bytes);
                }
                repeated ? r.AddString(&message, fp, std::move(v))
                         : r.SetString(&message, fp, std::move(v));
                return {};
            }
            case FieldDescriptor::CPPTYPE_MESSAGE: {
                Message* child =
                    repeated ? r.AddMessage(&message, fp) : r.MutableMessage(&message, fp);
                return readMessage(json, *child, path, depth + 1);
            }
        }
        return fail(path, "unsupported member type");
    }
};

}  // namespace

Json MessageToJson(const Message& message) {
    Json out = Json::object();
    const Descriptor& d = *message.GetDescriptor();
    const Reflection& r = *message.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor& f = *d.field(i);
        if (f.is_repeated()) {
            int n = r.FieldSize(message, &f);
            if (n == 0) {
                continue;
            }
            Json list = Json::array();
            for (int k = 0; k < n; ++k) {
                list.push_back(repeatedValue(message, r, f, k));
            }
            out[std::string(f.name())] = std::move(list);
        } else if (r.HasField(message, &f)) {
            out[std::string(f.name())] = singleValue(message, r, f);
        }
    }
    return out;
}

// All or nothing: on success the message holds just what the JSON gave, on failure it is empty and
// the error tells where reading stopped.
std::expected<void, std::string> MessageFromJson(const Json& json, Message& message) {
    // Needed because repeated fields are appended to; old elements would otherwise stay in front
    // of the new ones.
    message.Clear();
    auto done = Reader().readMessage(json, message, "", 0);
    if (!done) {
        message.Clear();
    }
    return done;
}

std::string FirstPresentMember(const Message& message) {
    const Descriptor& d = *message.GetDescriptor();
    const Reflection& r = *message.GetReflection();
    for (int i = 0; i < d.field_count(); ++i) {
        const FieldDescriptor* f = d.field(i);
        if (f->is_repeated() ? r.FieldSize(message, f) > 0 : r.HasField(message, f)) {
            return std::string(f->name());
        }
    }
    return {};
}

}  // namespace wa
