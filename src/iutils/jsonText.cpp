#include "iutils/jsonText.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "itypes/response.h"
#include "iutils/commonUtil.h"

namespace iutils {

namespace {

// Bytes that ToJson writes unchanged: printable ASCII except the quote and the backslash, which
// JSON escapes, and "<", ">", "&", which the service escapes. Any other byte (control characters,
// every byte of a multi-byte or invalid UTF-8 sequence) takes the encoder's own road.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7F; ++c)
        plain[static_cast<std::size_t>(c)] =
            c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return plain;
}();

bool allPlain(std::string_view text) {
    for (const char c : text) {
        if (!kPlain[static_cast<unsigned char>(c)])
            return false;
    }
    return true;
}

}  // namespace

void JsonText::quoted(std::string_view text, std::string_view after) {
    const std::size_t at = text_.size();
    text_.resize(at + text.size() + 1 + after.size());
    char* p = text_.data() + at;
    *p++ = '"';
    p = std::copy(text.begin(), text.end(), p);
    std::copy(after.begin(), after.end(), p);
}

void JsonText::Key(std::string_view key) {
    quoted(key, "\":");
}

void JsonText::String(std::string_view text) {
    if (allPlain(text)) {
        quoted(text, "\"");
        return;
    }
    // Escaping, the replacement of invalid UTF-8 and the service's own escapes are those of
    // ToJson itself, so that both writers cannot drift apart.
    text_ +=
        detail::escapeDumped(nlohmann::ordered_json(std::string(text))
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void JsonText::Time(const itypes::DateTime& t) {
    const std::size_t at = text_.size();
    text_ += '"';
    t.AppendString(text_);
    // The text of a time is digits and signs that need no escaping; should it ever hold anything
    // else, the encoder's own road writes it.
    if (!allPlain(std::string_view(text_).substr(at + 1))) {
        text_.resize(at);
        String(t.String());
        return;
    }
    text_ += '"';
}

void JsonText::Int(int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
}

std::string SuccessText(const std::function<void(JsonText&)>& writeData) {
    JsonText out;
    out.Reserve(4096);
    out.Raw("{");
    out.Key("code");
    out.String(itypes::kSuccessCode);
    out.Raw(",");
    out.Key("data");
    writeData(out);
    out.Raw(",");
    out.Key("msg");
    out.String(itypes::kSuccessMsg);
    out.Raw("}");
    return out.Take();
}

}  // namespace iutils
