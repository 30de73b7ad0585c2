// Waiting for a condition that another thread or process brings about, with an end.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace support {

// Asks pred every few milliseconds until it holds; false when it still does not after limit.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// Eventually read() contains text.
bool EventuallyHolds(const std::function<std::string()>& read, const std::string& text,
                     std::chrono::milliseconds limit);

}  // namespace support
