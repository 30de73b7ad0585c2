// A JSON text written piece by piece, for replies too large to build as a JSON tree first (the
// chat list of a busy account is thousands of objects). Every value is written exactly as ToJson
// (commonUtil.h) writes it, so that a text written here equals ToJson of the same tree byte for
// byte; the caller writes the structure (braces, commas, keys) in the order the tree would hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "itypes/dateTime.h"

namespace iutils {

class JsonText {
  public:
    // Structural text written as it is: braces, brackets, commas, or a JSON text made elsewhere.
    void Raw(std::string_view text) { text_ += text; }
    // "key": for a member name that needs no escaping (the fixed names of the service's
    // objects: printable ASCII without quote, backslash, "<", ">" or "&").
    void Key(std::string_view key);
    // A JSON string as ToJson writes it: escaped, invalid UTF-8 replaced by U+FFFD, and "<", ">",
    // "&", U+2028 and U+2029 written as \u escapes.
    void String(std::string_view text);
    void Int(int64_t value);
    // A time as ToJson writes it, String(t.String()), without a text of its own in between (a
    // chat list writes thousands).
    void Time(const itypes::DateTime& t);
    void Bool(bool value) { text_ += value ? "true" : "false"; }
    void Null() { text_ += "null"; }

    std::size_t Size() const { return text_.size(); }
    std::string_view View() const { return text_; }
    void Reserve(std::size_t bytes) { text_.reserve(bytes); }
    std::string Take() { return std::move(text_); }
    // Empty again, keeping the memory.
    void Clear() { text_.clear(); }

  private:
    // '"', text, then after: one growth of the text at most.
    void quoted(std::string_view text, std::string_view after);

    std::string text_;
};

// The success reply (itypes::Success: "code", "data", "msg" in this order) as ToJson writes it,
// with "data" written by writeData. A raised error of writeData leaves no reply.
std::string SuccessText(const std::function<void(JsonText&)>& writeData);

}  // namespace iutils
