/*
 * Finds and reads the logs below a home folder, so that a test can search them as text or look at
 * their entries as JSON. The readers of the whole log share one recursive walk that leaves
 * symlinks out, so a file is not read a second time through its link. The readers of the current
 * log go through the "whatsinfo" link instead. Nothing is kept between calls, so a later call sees
 * what has been written since.
 */
#include "support/logReader.h"

#include <fstream>

#include "support/eventually.h"
#include "support/files.h"

namespace support {

namespace fs = std::filesystem;

namespace {

// The log files below the folder, in the order it lists them; the "whatsinfo" link is none.
std::vector<fs::path> logFiles(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that cannot be opened sets ec, so the result is an empty list and not an exception.
    for (auto it = fs::recursive_directory_iterator(LogFolder(home), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec) && it->is_regular_file(ec))
            out.push_back(it->path());
    }
    return out;
}

}  // namespace

fs::path LogFolder(const fs::path& home) {
    return home / "brevant" / "log";
}

std::string CurrentLogText(const fs::path& home) {
    return ReadFile(LogFolder(home) / "whatsinfo");
}

bool CurrentLogGets(const fs::path& home, const std::string& text,
                    std::chrono::milliseconds limit) {
    return EventuallyHolds([&] { return CurrentLogText(home); }, text, limit);
}

std::string AllLogText(const fs::path& home) {
    std::string out;
    for (const auto& file : logFiles(home))
        out += ReadFile(file);
    return out;
}

std::vector<nlohmann::json> LogEntries(const fs::path& home) {
    std::vector<nlohmann::json> out;
    for (const auto& file : logFiles(home)) {
        // Each line must be a whole JSON value: parse throws on an empty or cut-off line.
        for (const auto& line : ReadLines(file))
            out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace support
