// The service's log files in a home folder: one JSON entry per line, one file per local day, and
// "whatsinfo" linking to the current one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

// <home>/brevant/log
std::filesystem::path LogFolder(const std::filesystem::path& home);

// The text of the current log file (through the "whatsinfo" link); empty when there is none.
std::string CurrentLogText(const std::filesystem::path& home);

// Waits until the current log file holds text; false when it still does not after limit.
bool CurrentLogGets(const std::filesystem::path& home, const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// The text of every log file, file after file in the order the folder lists them.
std::string AllLogText(const std::filesystem::path& home);

// Every entry of every log file, in the same order. Throws when a line is not JSON.
std::vector<nlohmann::json> LogEntries(const std::filesystem::path& home);

// The lines of a file, without their line ends.
std::vector<std::string> ReadLines(const std::filesystem::path& path);

}  // namespace support
