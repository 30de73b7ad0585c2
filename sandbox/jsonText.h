// The JSON text of a value that may hold outside text (message texts, IDs, paths, names sent by
// devices and clients): invalid UTF-8 in it becomes U+FFFD instead of an exception, so that a
// stray byte can never cost an answer, a log entry or a connection.
#pragma once

#include <string>

namespace sandbox {

template <class Json>
std::string jsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace sandbox
