// Time stamps in the form the sandbox's logs and recorded requests show them.
#pragma once

#include <chrono>
#include <string>

namespace sandbox {

// RFC 3339 in UTC with milliseconds, e.g. "2024-05-01T01:30:00.123Z".
std::string rfc3339(std::chrono::system_clock::time_point at);

}  // namespace sandbox
