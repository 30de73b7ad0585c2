// How an operation fails its caller when the failure is not an expected one: it throws a
// RaisedError, which carries the stack of the place that raised it, so that the few catch points
// (the HTTP recovery layer, the event dispatch, the background tasks) can show where it came from.
#pragma once

#include <stdexcept>
#include <string>

namespace iutils {

class RaisedError : public std::runtime_error {
  public:
    // Captures the calling thread's stack at construction.
    explicit RaisedError(const std::string& text);

    // The stack at the point of construction, one frame a line, innermost first, with demangled
    // function names where the symbols are known.
    const std::string& Stack() const { return stack_; }

  private:
    std::string stack_;
};

// Fails the calling operation: throws a RaisedError with the given text. Safe from any thread.
[[noreturn]] void Raise(std::string text);

// The calling thread's stack as text in the same form as RaisedError::Stack(); for catch points
// that caught some other exception and still want to show where they are.
std::string CurrentStack();

}  // namespace iutils
