// The desktop set-up files and the program's own description of itself: the launchd agent and the
// systemd unit parse, start the service binary, restart it on failure, and set only settings the
// service knows, with values it accepts; --help lists the settings the README lists.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "iglobal/settings.h"

namespace {

namespace fs = std::filesystem;
using boost::property_tree::ptree;

const fs::path kSource = KESTRUNE_SOURCE_DIR;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Run {
    int status = -1;
    std::string out;
};

// Runs the program with the arguments (no shell), its standard output and exit status.
Run run(const std::string& program, const std::string& args) {
    Run result;
    std::string command = "'" + program + "' " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::set<std::string> settingNames(const std::string& text) {
    std::set<std::string> names;
    const std::regex name("KESTRUNE_[A-Z_]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
         it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

// ---- the launchd property list: a <dict> is a sequence of <key> and value elements ----

// The values of a plist <dict>, by key.
std::map<std::string, const ptree*> dictOf(const ptree& dict) {
    std::map<std::string, const ptree*> out;
    std::string key;
    for (const auto& [tag, child] : dict) {
        if (tag == "key") {
            key = child.data();
        } else if (tag != "<xmlcomment>" && tag != "<xmlattr>" && !key.empty()) {
            out[key] = &child;
            key.clear();
        }
    }
    return out;
}

// The tag of a plist value: "string", "dict", "true", ...
std::string tagOf(const ptree& dict, const std::string& wanted) {
    std::string key;
    for (const auto& [tag, child] : dict) {
        if (tag == "key") {
            key = child.data();
        } else if (tag != "<xmlcomment>" && key == wanted) {
            return tag;
        }
    }
    return {};
}

TEST(LaunchAgent, StartsTheServiceAtLoginAndAgainAfterAFailure) {
    ptree doc;
    boost::property_tree::read_xml(
        (kSource / "packaging/macos/com.kestrune.service.plist").string(), doc);
    const ptree& top = doc.get_child("plist.dict");
    auto keys = dictOf(top);

    ASSERT_TRUE(keys.contains("Label"));
    EXPECT_EQ(keys["Label"]->data(), "com.kestrune.service");
    ASSERT_TRUE(keys.contains("ProgramArguments"));
    const auto& args = *keys["ProgramArguments"];
    ASSERT_EQ(args.size(), 1u) << "the service takes no arguments";
    EXPECT_EQ(fs::path(args.front().second.data()).filename(), "kestrune");
    EXPECT_TRUE(fs::path(args.front().second.data()).is_absolute());

    EXPECT_EQ(tagOf(top, "RunAtLoad"), "true");
    ASSERT_TRUE(keys.contains("KeepAlive"));
    const ptree& keepAlive = *keys["KeepAlive"];
    EXPECT_EQ(tagOf(keepAlive, "SuccessfulExit"), "false")
        << "launchd must start it again when it ends with a failure";

    for (const char* key : {"StandardOutPath", "StandardErrorPath", "WorkingDirectory"}) {
        ASSERT_TRUE(keys.contains(key)) << key;
        EXPECT_TRUE(keys[key]->data().starts_with("@HOME@/") || keys[key]->data() == "@HOME@")
            << key << " must be under the user's home, which install.sh fills in";
    }

    // Every setting the agent sets is one the service knows, with a value it accepts.
    ASSERT_TRUE(keys.contains("EnvironmentVariables"));
    std::vector<std::string> environment;
    for (const auto& [name, value] : dictOf(*keys["EnvironmentVariables"])) {
        if (name.starts_with("KESTRUNE_"))
            environment.push_back(name + "=" + value->data());
    }
    EXPECT_FALSE(environment.empty());
    auto settings = iglobal::LoadSettings(environment);
    EXPECT_TRUE(settings.has_value()) << settings.error();
}

TEST(LaunchAgent, SettingsInItsCommentedBlockAreKnownSettings) {
    // The commented-out example block shows how to reach a backend; its names must stay real.
    const auto names =
        settingNames(readFile(kSource / "packaging/macos/com.kestrune.service.plist"));
    EXPECT_TRUE(names.contains("KESTRUNE_BACKEND_URL"));
    for (const auto& name : names) {
        auto settings = iglobal::LoadSettings({name + "=x"});
        EXPECT_TRUE(settings || !settings.error().starts_with("unknown setting"))
            << settings.error();
    }
}

// ---- the systemd unit ----

// The unit's entries as "Section.Key" → values in order; comment lines left out.
std::multimap<std::string, std::string> unitEntries(const std::string& text) {
    std::multimap<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line, section;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << "not an entry: " << line;
        EXPECT_FALSE(section.empty()) << "entry outside a section: " << line;
        if (eq != std::string::npos)
            out.emplace(section + "." + line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

TEST(SystemdUnit, StartsTheServiceForTheUserAndAgainAfterAFailure) {
    const auto entries = unitEntries(readFile(kSource / "packaging/linux/kestrune.service"));
    auto one = [&](const std::string& key) {
        EXPECT_EQ(entries.count(key), 1u) << key;
        auto it = entries.find(key);
        return it == entries.end() ? std::string() : it->second;
    };
    EXPECT_EQ(fs::path(one("Service.ExecStart")).filename(), "kestrune");
    EXPECT_EQ(one("Service.Restart"), "on-failure");
    EXPECT_EQ(one("Install.WantedBy"), "default.target") << "a user unit starts with the session";
    EXPECT_FALSE(one("Unit.Description").empty());

    std::vector<std::string> environment;
    auto [first, last] = entries.equal_range("Service.Environment");
    for (auto it = first; it != last; ++it)
        environment.push_back(it->second);
    EXPECT_FALSE(environment.empty());
    auto settings = iglobal::LoadSettings(environment);
    EXPECT_TRUE(settings.has_value()) << settings.error();
}

// ---- the program's own description ----

TEST(Program, HelpListsTheSettingsOfTheReadme) {
    const std::string readme = readFile(kSource / "README.md");
    const auto table = readme.substr(readme.find("## Settings"));
    const auto readmeNames = settingNames(table.substr(0, table.find("\n## ", 3)));
    for (const char* program : {KESTRUNE_BIN, KESTRUNE_LEGACY_BIN}) {
        auto help = run(program, "--help");
        EXPECT_EQ(help.status, 0) << program;
        EXPECT_EQ(settingNames(help.out), readmeNames) << program;
        EXPECT_NE(help.out.find("default:"), std::string::npos);
    }
}

TEST(Program, VersionNamesTheProgramAndItsClientGeneration) {
    auto current = run(KESTRUNE_BIN, "--version");
    EXPECT_EQ(current.status, 0);
    EXPECT_TRUE(std::regex_match(
        current.out, std::regex("kestrune [0-9]+\\.[0-9]+\\.[0-9]+ \\(current .*\\)\n")))
        << current.out;
    auto legacy = run(KESTRUNE_LEGACY_BIN, "--version");
    EXPECT_TRUE(std::regex_match(
        legacy.out, std::regex("kestrune-legacy [0-9]+\\.[0-9]+\\.[0-9]+ \\(earlier .*\\)\n")))
        << legacy.out;
}

TEST(Program, AnUnknownArgumentEndsTheStartWithoutServing) {
    // Exit status 2 at once: the program did not go on to serve (it would never exit).
    for (const char* args : {"--port 1", "serve", "--help extra"})
        EXPECT_EQ(run(KESTRUNE_BIN, args).status, 2) << args;
}

}  // namespace
