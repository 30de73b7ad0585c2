// The JSON form of schema records (messages, history batches): one reflection walk over any
// protobuf message, so it reads and writes both generations alike.
//
// Form: the members in declaration order, named exactly as written in the .proto file; only
// present members (repeated ones when non-empty); nested records as objects, repeated members as
// arrays, byte strings as standard Base64 with "=" padding, enumerations as their numbers, 64-bit
// integers as plain JSON numbers. Unknown fields (members of a later generation) never appear.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace wa {

// Writes the JSON form of a record.
nlohmann::ordered_json MessageToJson(const google::protobuf::Message& message);

// Reads the JSON form into `message`, which is cleared first. Members are looked up by their
// names as written; an unknown member, a value of the wrong type or out of range for its member,
// an enumeration number the schema does not know or bad Base64 is an error, whose text names the
// member's path (e.g. "imageMessage.fileLength: ..."). A null value counts as absent. On error
// `message` is left cleared. Nesting deeper than 64 records is refused.
std::expected<void, std::string> MessageFromJson(const nlohmann::ordered_json& json,
                                                 google::protobuf::Message& message);

// The name, as written, of the first member of `message` in declaration order that is present
// (a repeated member counts when it is non-empty), or an empty text when none is. For a message
// record this is its kind in lower camel case ("imageMessage").
std::string FirstPresentMember(const google::protobuf::Message& message);

}  // namespace wa
