/*
 * Polls a condition every 20 ms until it holds or a time limit passes.
 */
#include "support/eventually.h"

#include <thread>

namespace support {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once, even with a limit of
        // zero.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool EventuallyHolds(const std::function<std::string()>& read, const std::string& text,
                     std::chrono::milliseconds limit) {
    return Eventually([&] { return read().find(text) != std::string::npos; }, limit);
}

}  // namespace support
