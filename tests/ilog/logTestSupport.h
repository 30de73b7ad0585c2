// Helpers shared by the logger's tests: the test zone, local times and a clock moved by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ilog/ilog.h"

namespace ilogtest {

namespace fs = std::filesystem;

// The tests reason in local days; pin the zone so that running the program by hand behaves as
// under ctest.
inline void UseTestZone() {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
}

inline std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour = 12,
                                                       int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::chrono::system_clock::time_point> now =
        std::make_shared<std::chrono::system_clock::time_point>();
    ilog::Clock clock() const {
        return [now = now] { return *now; };
    }
    void set(std::chrono::system_clock::time_point t) const { *now = t; }
};

inline void Touch(const fs::path& path, std::chrono::system_clock::time_point modified) {
    std::ofstream(path) << "old\n";
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(modified));
}

}  // namespace ilogtest
