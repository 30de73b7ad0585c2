// Reads the #include lines of every source file and fails when a package includes one that it may
// not use, so that the picture of the floors and the service stays true as the code grows. The
// allowed arrows are written once, in the table below; the build's link lines follow the same
// arrows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Who may include whom. A package may always include its own headers. Third-party and system
// headers (angle brackets) are checked only for the floors, through `thirdParty` below.
const std::map<std::string, std::set<std::string>> allowed = {
    // Floors below the service, which the service and the sandbox share but neither owns.
    {"base", {}},
    {"httpServer", {"base"}},
    {"wa", {"base"}},
    {"sandbox", {"base", "httpServer", "wa"}},
    // The service, from the bottom up.
    {"ilog", {"base"}},
    // Plain records, on the standard-library floor only, so that every package may hold them.
    {"itypes", {"base"}},
    {"iutils", {"ilog", "base", "wa", "itypes"}},
    {"iglobal", {"iutils", "ilog", "base"}},
    {"serverApi", {"iglobal", "iutils", "ilog", "base"}},
    {"isqlLite", {"serverApi", "itypes", "iutils", "ilog", "base", "wa"}},
    {"job", {"isqlLite", "serverApi", "iglobal", "iutils", "ilog", "base"}},
    {"imessage", {"isqlLite", "itypes", "iutils", "ilog", "base", "wa"}},
    {"corvane",
     {"imessage", "isqlLite", "serverApi", "iglobal", "itypes", "iutils", "ilog", "base", "wa"}},
    {"whatsweb",
     {"corvane", "imessage", "isqlLite", "iglobal", "itypes", "iutils", "ilog", "base",
      "httpServer", "wa"}},
    // The only place that joins the service and the embedded network.
    {"app",
     {"whatsweb", "corvane", "imessage", "job", "isqlLite", "serverApi", "iglobal", "itypes",
      "iutils", "ilog", "base", "httpServer", "wa", "sandbox"}},
    // Test support talks to the programs over sockets and files, never through the service's code.
    {"support", {"base", "wa"}},
};

// The libraries a floor may name in angle brackets besides the standard and the system headers.
// A floor not listed here is not checked for them.
const std::map<std::string, std::vector<std::string>> thirdParty = {
    {"base", {}},
    {"httpServer", {"boost/"}},
};
const std::vector<std::string> knownThirdParty = {"boost/", "nlohmann/", "google/",
                                                  "gtest/", "gmock/",    "benchmark/",
                                                  "curl/",  "openssl/",  "sqlite3.h"};

// The package that owns a file, from its path relative to the repository root; none for files that
// are no package's (generated code is never in the tree).
std::optional<std::string> packageOf(const fs::path& relative) {
    auto it = relative.begin();
    if (it == relative.end())
        return std::nullopt;
    const std::string top = it->string();
    const std::string next = std::next(it) == relative.end() ? "" : std::next(it)->string();
    if (top == "src")
        return next;
    if (top == "tests")
        return next == "support" ? "support" : "tests/" + next;
    if (top == "bench" || top == "fuzz")
        return top;
    if (top == "base" || top == "httpServer" || top == "wa" || top == "sandbox")
        return top;
    return std::nullopt;
}

// The package a quoted include names by its first folder. Test folders are found by looking at the
// tree, because a test folder may share its name with the package it tests.
std::optional<std::string> includedPackage(const std::string& include, const std::string& from,
                                           const fs::path& root) {
    const auto slash = include.find('/');
    if (slash == std::string::npos)
        return from;  // beside the including file
    const std::string first = include.substr(0, slash);
    if ((from.starts_with("tests/") || from == "bench") && fs::exists(root / "tests" / include))
        return "tests/" + first;
    if (first == "support")
        return std::string("support");
    // Generated protobuf headers: the sandbox's own copy of the schema, else the library's.
    if (first == "proto")
        return include.starts_with("proto/sandbox/") ? "sandbox" : "wa";
    if (allowed.contains(first))
        return first;
    return std::nullopt;
}

// Why `from` may not include `include`; empty when it may.
std::string violation(const std::string& from, const std::string& include, bool angle,
                      const fs::path& root) {
    if (include.find("..") != std::string::npos)
        return "reaches out of its folder";
    if (angle) {
        auto rule = thirdParty.find(from);
        if (rule == thirdParty.end())
            return "";
        for (const auto& lib : knownThirdParty) {
            if (!include.starts_with(lib))
                continue;
            const auto& may = rule->second;
            if (std::none_of(may.begin(), may.end(),
                             [&](const std::string& m) { return include.starts_with(m); }))
                return "a library this floor does without";
        }
        return "";
    }
    const auto to = includedPackage(include, from, root);
    if (!to)
        return "names no package";
    if (*to == from)
        return "";
    // Tests, fuzz targets and benchmarks stand above everything. A test folder may use another's
    // fixtures (the earlier client generation is tested with the current one's harness), but
    // benchmarks share code with the tests only through the support library.
    if (from.starts_with("tests/") || from == "fuzz")
        return "";
    if (from == "bench")
        return to->starts_with("tests/") ? "a benchmark includes a test's files" : "";
    auto rule = allowed.find(from);
    if (rule == allowed.end())
        return "comes from a package without rules";
    return rule->second.contains(*to) ? "" : "crosses an arrow that is not allowed (" + *to + ")";
}

struct Include {
    std::string text;
    bool angle;
    int line;
};

std::vector<Include> includesOf(const fs::path& file) {
    static const std::regex line(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<Include> out;
    std::ifstream in(file);
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        std::smatch m;
        if (std::regex_search(text, m, line))
            out.push_back({m[2].str(), m[1].str() == "<", number});
    }
    return out;
}

const fs::path sourceRoot = KESTRUNE_SOURCE_DIR;

TEST(Layering, TheArrowsHaveNoCircle) {
    // Depth-first search from every package; a package met again on the current path is a circle.
    std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
    std::vector<std::string> circles;
    std::function<void(const std::string&, std::string)> visit = [&](const std::string& p,
                                                                     std::string path) {
        if (state[p] == 2)
            return;
        if (state[p] == 1) {
            circles.push_back(path + p);
            return;
        }
        state[p] = 1;
        if (auto it = allowed.find(p); it != allowed.end()) {
            for (const auto& to : it->second)
                visit(to, path + p + " -> ");
        }
        state[p] = 2;
    };
    for (const auto& [p, _] : allowed)
        visit(p, "");
    EXPECT_TRUE(circles.empty()) << circles.front();
}

TEST(Layering, TheCheckRefusesWhatCrossesTheArrows) {
    struct Case {
        const char* from;
        const char* include;
        bool angle;
        bool refused;
    };
    const Case cases[] = {
        {"sandbox", "whatsweb/server.h", false, true},
        {"sandbox", "httpServer/server.h", false, false},
        {"sandbox", "../wa/src/clientInternal.h", false, true},
        {"sandbox", "proto/sandbox/message.pb.h", false, false},
        {"sandbox", "proto/wire.pb.h", false, false},
        {"httpServer", "iutils/text.h", false, true},
        {"httpServer", "nlohmann/json.hpp", true, true},
        {"httpServer", "boost/beast/http.hpp", true, false},
        {"base", "boost/asio.hpp", true, true},
        {"base", "mutex", true, false},
        {"ilog", "iutils/text.h", false, true},
        {"itypes", "iutils/text.h", false, true},
        {"itypes", "base/text.h", false, false},
        {"iutils", "itypes/whatsChat.h", false, false},
        {"corvane", "whatsweb/server.h", false, true},
        {"whatsweb", "sandbox/sandbox.h", false, true},
        {"app", "sandbox/sandbox.h", false, false},
        {"wa", "clientInternal.h", false, false},
        {"wa", "iutils/text.h", false, true},
        {"support", "isqlLite/sqlLiteUtil.h", false, true},
        {"bench", "isqlLite/sqlLiteUtil.h", false, false},
        {"bench", "support/http.h", false, false},
        {"bench", "e2e/harness.h", false, true},
        {"fuzz", "corvane/corvane.h", false, false},
        {"fuzz", "../wa/src/frameHandler.h", false, true},
        {"tests/walegacy", "wa/networkHarness.h", false, false},
        {"iutils", "nowhere/thing.h", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " includes " + c.include);
        EXPECT_EQ(!violation(c.from, c.include, c.angle, sourceRoot).empty(), c.refused);
    }
}

TEST(Layering, EveryIncludeFollowsTheArrows) {
    const std::set<std::string> extensions = {".h", ".hpp", ".cpp", ".cc"};
    std::vector<std::string> faults;
    int files = 0;
    for (const char* top :
         {"src", "base", "httpServer", "wa", "sandbox", "tests", "bench", "fuzz"}) {
        for (const auto& entry : fs::recursive_directory_iterator(sourceRoot / top)) {
            if (!entry.is_regular_file() || !extensions.contains(entry.path().extension().string()))
                continue;
            const auto relative = fs::relative(entry.path(), sourceRoot);
            const auto from = packageOf(relative);
            if (!from) {
                faults.push_back(relative.string() + ": belongs to no package");
                continue;
            }
            ++files;
            for (const auto& inc : includesOf(entry.path())) {
                const auto why = violation(*from, inc.text, inc.angle, sourceRoot);
                if (!why.empty()) {
                    faults.push_back(relative.string() + ":" + std::to_string(inc.line) + ": " +
                                     inc.text + ": " + why);
                }
            }
        }
    }
    // An empty walk would pass for the wrong reason.
    EXPECT_GT(files, 0);
    std::string all;
    for (const auto& f : faults)
        all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

}  // namespace
