/*
 * Formats a time point as UTC text in two steps, because strftime has no field for fractions:
 * whole seconds first, then the milliseconds.
 */
#include "sandbox/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace sandbox {

std::string rfc3339(std::chrono::system_clock::time_point at) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // 1500007 ms leaves 7, printed as ".007".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(millis));
    return out;
}

}  // namespace sandbox
