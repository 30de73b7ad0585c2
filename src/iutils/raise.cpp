#include "iutils/raise.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace iutils {

namespace {

// Frames deeper than this are left out: a stack trace is for finding the place, not for
// unwinding a runaway recursion.
constexpr int maxFrames = 64;

// backtrace_symbols() writes "object(mangled+0xoffset) [address]"; the mangled name is replaced
// by its demangled form when it has one.
std::string demangleFrame(std::string_view frame) {
    const auto open = frame.find('(');
    const auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
        return std::string(frame);
    }
    const std::string mangled(frame.substr(open + 1, plus - open - 1));
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled)
        return std::string(frame);
    std::string out(frame.substr(0, open + 1));
    out += demangled.get();
    out += frame.substr(plus);
    return out;
}

std::string captureStack(int skip) {
    void* frames[maxFrames];
    const int count = backtrace(frames, maxFrames);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string text;
    for (int i = skip; i < count; ++i) {
        if (symbols) {
            text += demangleFrame(symbols.get()[i]);
        } else {
            // Without memory for the symbol table, the raw addresses still locate the frames.
            char buf[32];
            std::snprintf(buf, sizeof buf, "[%p]", frames[i]);
            text += buf;
        }
        text += '\n';
    }
    return text;
}

}  // namespace

// Skips captureStack itself and this constructor.
RaisedError::RaisedError(const std::string& text)
    : std::runtime_error(text), stack_(captureStack(2)) {}

void Raise(std::string text) {
    throw RaisedError(text);
}

std::string CurrentStack() {
    return captureStack(1);
}

}  // namespace iutils
