// The message JSON writer and reader: a message record decoded from the bytes as the network's
// protobuf, written as JSON and read back. In memory the record reads back exactly (every member
// the schema knows, byte for byte); as the service's text it always reads back, and a second round
// changes nothing; the kind of the message is the first member of its JSON form.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <nlohmann/json.hpp>

#include "check.h"
#include "imessage/messageAnalyser.h"
#include "wa/messageJson.h"
#include "wa/schema.h"

namespace {

using Json = nlohmann::ordered_json;

std::string bytesOf(const waproto::Message& m) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
    coded.Trim();
    return out;
}

// The record read back from the service's text of it.
waproto::Message fromText(const std::string& text) {
    waproto::Message back;
    auto json = Json::parse(text, nullptr, false);
    FUZZ_CHECK_NOTE(!json.is_discarded(), text);
    auto read = wa::MessageFromJson(json, back);
    FUZZ_CHECK_NOTE(read.has_value(), read.error() + " in " + text);
    return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    waproto::Message message;
    if (!message.ParseFromArray(data, static_cast<int>(size)))
        return 0;
    message.DiscardUnknownFields();

    const Json json = wa::MessageToJson(message);
    waproto::Message same;
    auto read = wa::MessageFromJson(json, same);
    FUZZ_CHECK_NOTE(read.has_value(), read.error());
    FUZZ_CHECK(bytesOf(same) == bytesOf(message));

    const std::string kind = wa::FirstPresentMember(message);
    FUZZ_CHECK(kind.empty() == json.empty());
    if (!kind.empty())
        FUZZ_CHECK(json.begin().key() == kind);

    const std::string text = imessage::AnalysisMessageContent(message);
    const std::string again = imessage::AnalysisMessageContent(fromText(text));
    FUZZ_CHECK_NOTE(imessage::AnalysisMessageContent(fromText(again)) == again, again);
    return 0;
}
