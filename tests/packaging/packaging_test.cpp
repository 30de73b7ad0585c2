// The desktop set-up files and the program's own description of itself: the launchd agent and the
// systemd unit parse, start the service binary, restart it on failure, and set only settings the
// service knows, with values it accepts; --help lists the settings the README lists.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    // Background lets macOS throttle the process's processor and I/O, and messages must be taken
    // in as they come.
    ASSERT_TRUE(keys.contains("ProcessType"));
    EXPECT_EQ(keys["ProcessType"]->data(), "Standard");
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

// Runs a shell command line; its exit status (-1 when it did not exit).
int shell(const std::string& line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeExecutable(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// The environment of the agent install.sh wrote into home, by name.
std::map<std::string, std::string> installedEnvironment(const fs::path& home,
                                                        std::string* program = nullptr) {
    ptree doc;
    boost::property_tree::read_xml(
        (home / "Library/LaunchAgents/com.kestrune.service.plist").string(), doc);
    auto keys = dictOf(doc.get_child("plist.dict"));
    if (program != nullptr && keys.contains("ProgramArguments"))
        *program = keys["ProgramArguments"]->front().second.data();
    std::map<std::string, std::string> out;
    if (keys.contains("EnvironmentVariables")) {
        for (const auto& [name, value] : dictOf(*keys["EnvironmentVariables"]))
            out[name] = value->data();
    }
    return out;
}

// install.sh run again, for a new binary, keeps the settings written into the installed agent,
// and writes the agent for the user only. macOS's plutil and launchctl are played by scripts.
TEST(LaunchAgent, AReinstallKeepsTheSettingsOfTheInstalledAgent) {
    const fs::path root =
        fs::temp_directory_path() / ("kestrune-install-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path home = root / "home";
    fs::create_directories(home);
    // plutil -lint FILE, plutil -convert xml1 -o - FILE (the agent is XML already).
    writeExecutable(root / "tools/plutil",
                    "#!/bin/sh\ncase \"$1\" in -lint) exit 0 ;; -convert) exec cat \"$5\" ;; esac\n"
                    "exit 1\n");
    writeExecutable(root / "tools/launchctl", "#!/bin/sh\nexit 0\n");
    writeExecutable(root / "old/kestrune", "#!/bin/sh\n");
    writeExecutable(root / "new/kestrune", "#!/bin/sh\n");
    const std::string install = "HOME='" + home.string() + "' PATH='" + (root / "tools").string() +
                                ":/usr/bin:/bin' sh '" +
                                (kSource / "packaging/macos/install.sh").string() + "' ";
    const fs::path agent = home / "Library/LaunchAgents/com.kestrune.service.plist";

    ASSERT_EQ(shell(install + "'" + (root / "old/kestrune").string() + "' >/dev/null"), 0);
    std::string program;
    auto first = installedEnvironment(home, &program);
    EXPECT_EQ(program, (root / "old/kestrune").string());
    EXPECT_EQ(first["HOME"], home.string());
    EXPECT_EQ(first["KESTRUNE_PORT"], "23115");

    // The user sets a backend and another port in the installed agent.
    std::string text = readFile(agent);
    const std::string port = "<key>KESTRUNE_PORT</key>\n        <string>23115</string>";
    ASSERT_NE(text.find(port), std::string::npos) << text;
    text.replace(text.find(port), port.size(),
                 "<key>KESTRUNE_PORT</key>\n        <string>23999</string>\n"
                 "        <key>KESTRUNE_BACKEND_URL</key>\n"
                 "        <string>https://backend.example.com</string>");
    std::ofstream(agent) << text;

    ASSERT_EQ(shell(install + "'" + (root / "new/kestrune").string() + "' >/dev/null"), 0);
    auto again = installedEnvironment(home, &program);
    EXPECT_EQ(program, (root / "new/kestrune").string()) << "the new binary is installed";
    EXPECT_EQ(again["KESTRUNE_PORT"], "23999");
    EXPECT_EQ(again["KESTRUNE_BACKEND_URL"], "https://backend.example.com");
    EXPECT_EQ(again["HOME"], home.string());
    EXPECT_EQ(fs::status(agent).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(agent.string() + ".new"));
    EXPECT_FALSE(fs::exists(agent.string() + ".settings"));
    fs::remove_all(root);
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
    // The settings are read from a file of the user's own, which installing the unit again
    // leaves alone; it may be missing.
    EXPECT_EQ(one("Service.EnvironmentFile"), "-%h/.config/kestrune/env");
    // systemd's stop is SIGTERM, which the service answers with an orderly stop.
    EXPECT_EQ(entries.count("Service.KillSignal"), 0u);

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
