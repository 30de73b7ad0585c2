// The event stream's writer: an event sent through the session's sender with any data, taken from
// its queue and written in its wire form. Split into lines as an event-stream client splits them,
// the text is exactly one event of the sender's name whose data lines, joined by newlines, are the
// data sent with every carriage return written as the two characters "\r": no line but "event:"
// and "data:" lines, no carriage return anywhere, and no blank line before the one that ends the
// event. (A client drops one blank after "data:"; the service's data are compact JSON, which never
// starts a line with one, so the writer adds none.)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "imessage/messageSender.h"
#include "itypes/sseMessage.h"
#include "whatsweb/handlers.h"

namespace {

using SendFn = void (imessage::Sender::*)(const std::string&);

// The sender's events that carry a text; the first input byte picks one.
constexpr SendFn kSends[] = {
    &imessage::Sender::SendChatIsReply,         &imessage::Sender::SendChatListMessage,
    &imessage::Sender::SendChatUnReadCount,     &imessage::Sender::SendDeleteChatMessage,
    &imessage::Sender::SendDisConnect,          &imessage::Sender::SendErrorMessage,
    &imessage::Sender::SendLeaveGroup,          &imessage::Sender::SendLoginInMessage,
    &imessage::Sender::SendLoginOutMessage,     &imessage::Sender::SendMessageStatus,
    &imessage::Sender::SendMultiLoginMessage,   &imessage::Sender::SendNewChatMessage,
    &imessage::Sender::SendNewGroupMessage,     &imessage::Sender::SendNewMessage,
    &imessage::Sender::SendNewSendMessage,      &imessage::Sender::SendPongMessage,
    &imessage::Sender::SendQrCodeMessage,       &imessage::Sender::SendQrPairErrorMessage,
    &imessage::Sender::SendQrPairSucessMessage, &imessage::Sender::SendTempBanMessage,
};

struct ReadEvent {
    std::string name;
    std::string data;
    std::size_t blankLines = 0;  // the blank lines that end events
};

// Reads the text line by line as an event-stream client does (any of "\r\n", "\r", "\n" ends a
// line), checking that every line is an "event:" or a "data:" line or blank.
ReadEvent readStream(std::string_view text) {
    ReadEvent out;
    bool firstData = true;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", at);
        FUZZ_CHECK_NOTE(end != std::string_view::npos, text);  // the last line is ended too
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (text[end] == '\r' && at < text.size() && text[at] == '\n')
            ++at;
        if (line.empty()) {
            ++out.blankLines;
            continue;
        }
        FUZZ_CHECK_NOTE(out.blankLines == 0, text);  // nothing after the end of the event
        if (line.starts_with("event:")) {
            FUZZ_CHECK(out.name.empty() && firstData);
            out.name = line.substr(6);
        } else {
            FUZZ_CHECK_NOTE(line.starts_with("data:"), line);
            if (!firstData)
                out.data += '\n';
            out.data += line.substr(5);
            firstData = false;
        }
    }
    return out;
}

std::string withEscapedReturns(std::string_view data) {
    std::string out;
    for (char c : data) {
        if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    if (size == 0)
        return 0;
    // The queue is made on this thread, which thereby is its consumer and never waits to push.
    static auto queue = imessage::NewEventQueue();
    static imessage::MessageSender sender(queue);
    const SendFn send = kSends[bytes[0] % std::size(kSends)];
    const std::string data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    (sender.*send)(data);
    auto message = queue->PopFor(std::chrono::milliseconds(0));
    FUZZ_CHECK(message.has_value());
    FUZZ_CHECK(message->Data == data);

    const std::string wire = whatsweb::formatEvent(*message);
    FUZZ_CHECK(wire.ends_with("\n\n"));
    FUZZ_CHECK(wire.find('\r') == std::string::npos);
    const ReadEvent read = readStream(wire);
    FUZZ_CHECK(read.blankLines == 1);
    FUZZ_CHECK(read.name == message->MessageType);
    FUZZ_CHECK_NOTE(read.data == withEscapedReturns(data), wire);
    return 0;
}
