// The console page as the network serves it: its files exactly as they are in the source tree, the
// QR images of the pairing codes (read back by a real decoder), and the lists it shows.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/network/consoleRoutes.h"
#include "sandbox/network/network.h"
#include "sandbox/network/qrImage.h"
#include "support/http.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The dark modules of an SVG that QrSvg made, as rows of 0 and 1 over the whole image.
std::vector<std::vector<int>> modulesOf(const std::string& svg) {
    std::smatch side;
    EXPECT_TRUE(std::regex_search(svg, side, std::regex(R"(viewBox="0 0 (\d+) \1")"))) << svg;
    const int n = side.empty() ? 0 : std::stoi(side[1]);
    std::vector<std::vector<int>> modules(n, std::vector<int>(n, 0));
    const std::regex square(R"(M(\d+),(\d+)h1v1h-1z)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square);
         it != std::sregex_iterator(); ++it) {
        modules.at(std::stoi((*it)[2])).at(std::stoi((*it)[1])) = 1;
    }
    return modules;
}

// The modules drawn as a grey-scale picture, each module a square of scale pixels.
std::string pgmOf(const std::vector<std::vector<int>>& modules, int scale) {
    const int n = static_cast<int>(modules.size()) * scale;
    std::string pgm = "P5\n" + std::to_string(n) + " " + std::to_string(n) + "\n255\n";
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x)
            pgm.push_back(modules[y / scale][x / scale] ? '\0' : '\xff');
    }
    return pgm;
}

// Whether a program of that name is in one of the folders of PATH.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// What zbarimg reads from a picture file: the text of its one code, without the line end.
std::string decoded(const fs::path& picture) {
    const std::string command = "zbarimg --quiet --raw --nodbus -Sdisable -Sqrcode.enable '" +
                                picture.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    ::pclose(pipe);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "console-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A phone reads the image back into the very code the device was shown, whatever its length and
// bytes; the image keeps the quiet zone scanners need.
TEST(QrImage, ARealDecoderReadsTheImageBackIntoItsText) {
    if (!onPath("zbarimg")) {
        // scripts/test installs it (REQUIRE_TEST_TOOLS=1): there a missing decoder is a fault.
        const char* required = std::getenv("REQUIRE_TEST_TOOLS");
        if (required != nullptr && std::string_view(required) == "1")
            FAIL() << "no zbarimg on PATH (REQUIRE_TEST_TOOLS=1: the set-up installed everything)";
        GTEST_SKIP() << "skipped: no zbarimg on PATH (the QR decoder of zbar)";
    }
    const std::string pairing =
        "2@Y3ZhcjlhbmRqc2tkZmpoYXNrZGZqaGFza2Rmamhhcw==,"
        "q3Vt1Pt0Xl1wq0m+f4mCkEhk4cV8xF2ao8m0R1cZ8g8=,"
        "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=,"
        "c29tZS1hZHYtc2VjcmV0LTMyYnl0ZXMtb2YtaW5wdXQ=";
    const std::string cases[] = {
        pairing,
        "8613800000000",
        std::string(sandbox::kQrTextLimit, 'x'),
    };
    TempFolder folder;
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        auto svg = sandbox::QrSvg(text);
        ASSERT_TRUE(svg.has_value()) << svg.error();
        const auto modules = modulesOf(*svg);
        ASSERT_FALSE(modules.empty());
        // Nothing is drawn into the quiet zone.
        for (int i = 0; i < sandbox::kQrQuietZone; ++i) {
            EXPECT_EQ(std::count(modules[i].begin(), modules[i].end(), 1), 0);
            EXPECT_EQ(modules[i][i], 0);
            EXPECT_EQ(modules.back()[i], 0);
        }
        const fs::path picture = folder.path() / "code.pgm";
        std::ofstream(picture, std::ios::binary) << pgmOf(modules, 4);
        EXPECT_EQ(decoded(picture), text);
    }
}

TEST(QrImage, NoTextOrTooLongATextIsRefused) {
    EXPECT_FALSE(sandbox::QrSvg("").has_value());
    EXPECT_FALSE(sandbox::QrSvg(std::string(sandbox::kQrTextLimit + 1, 'x')).has_value());
}

class ConsoleRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = sandbox::StartInProcess(0);
        ASSERT_TRUE(started.has_value()) << started.error();
        net_ = std::move(*started);
        port_ = net_->Port();
    }

    json post(const std::string& path, const json& body) {
        auto res = support::Post(port_, path, body.dump());
        EXPECT_EQ(res.Status, 200) << path << ": " << res.Body;
        return json::parse(res.Body, nullptr, false);
    }

    json get(const std::string& path) {
        auto res = support::Request(port_, "GET", path);
        EXPECT_EQ(res.Status, 200) << path << ": " << res.Body;
        return json::parse(res.Body, nullptr, false);
    }

    std::unique_ptr<sandbox::InProcessNetwork> net_;
    int port_ = 0;
};

// The program serves every file of the console folder byte for byte, each with its type and the
// policy that keeps the page to its own files and to loopback servers.
TEST_F(ConsoleRoutes, EveryFileOfTheFolderIsServedAsItIs) {
    std::set<std::string> built;
    for (const auto& file : sandbox::ConsoleFiles())
        built.insert(std::string(file.name));
    std::set<std::string> folder;
    for (const auto& entry : fs::directory_iterator(SANDBOX_CONSOLE_DIR)) {
        if (!sandbox::ConsoleContentType(entry.path().filename().string()).empty())
            folder.insert(entry.path().filename().string());
    }
    EXPECT_EQ(built, folder) << "a console file is not listed in sandbox/CMakeLists.txt";
    ASSERT_TRUE(built.contains("index.html"));

    for (const auto& name : folder) {
        SCOPED_TRACE(name);
        const std::string path = name == "index.html" ? "/console" : "/console/" + name;
        auto res = support::Request(port_, "GET", path, "", {"Origin: http://127.0.0.1:1"});
        EXPECT_EQ(res.Status, 200);
        EXPECT_EQ(res.Body, fileText(fs::path(SANDBOX_CONSOLE_DIR) / name));
        EXPECT_EQ(res.Header("Content-Type"), std::string(sandbox::ConsoleContentType(name)));
        const auto policy = res.Header("Content-Security-Policy").value_or("");
        EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:*"), std::string::npos)
            << policy;
        EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    }
    // A page of another site gets none of it, and there are no other files.
    EXPECT_EQ(
        support::Request(port_, "GET", "/console", "", {"Origin: https://evil.example"}).Status,
        403);
    EXPECT_EQ(support::Request(port_, "GET", "/console/../CMakeLists.txt").Status, 404);
    EXPECT_EQ(support::Request(port_, "GET", "/console/embed.cmake").Status, 404);
}

TEST_F(ConsoleRoutes, QrImagesOfCodesAndRefusals) {
    auto image = support::Request(port_, "GET", "/sandbox/qr.svg?code=2%40abc%2Cdef");
    EXPECT_EQ(image.Status, 200);
    EXPECT_EQ(image.Header("Content-Type"), "image/svg+xml");
    EXPECT_EQ(image.Body, sandbox::QrSvg("2@abc,def").value());

    const std::string refused[] = {"/sandbox/qr.svg", "/sandbox/qr.svg?code=",
                                   "/sandbox/qr.svg?code=" + std::string(1025, 'x')};
    for (const auto& target : refused) {
        SCOPED_TRACE(target.substr(0, 40));
        auto res = support::Request(port_, "GET", target);
        EXPECT_EQ(res.Status, 400);
        EXPECT_TRUE(json::parse(res.Body, nullptr, false).contains("error")) << res.Body;
    }
}

// The lists the console shows: accounts with their devices and address books, groups with their
// members and admins.
TEST_F(ConsoleRoutes, AccountsAndGroupsAreListed) {
    EXPECT_EQ(get("/sandbox/accounts"), json::array());
    EXPECT_EQ(get("/sandbox/groups"), json::array());
    post("/sandbox/accounts", {{"phone", "8613900000000"}, {"pushName", "Wang"}});
    post("/sandbox/accounts", {{"phone", "+8613800000000"}, {"businessName", "Li's shop"}});
    post("/sandbox/contacts",
         {{"account", "8613800000000"}, {"jid", "8613700000000"}, {"fullName", "Zhao"}});
    auto group = post("/sandbox/groups", {{"creator", "8613800000000"},
                                          {"subject", "Team"},
                                          {"participants", {"8613900000000", "8613700000000"}}});
    post("/sandbox/groups/admins", {{"gid", group["gid"]}, {"promote", {"8613900000000"}}});

    const json accounts = get("/sandbox/accounts");
    ASSERT_EQ(accounts.size(), 2u) << accounts;
    EXPECT_EQ(accounts[0]["phone"], "8613800000000");
    EXPECT_EQ(accounts[0]["jid"], "8613800000000@s.whatsapp.net");
    EXPECT_EQ(accounts[0]["businessName"], "Li's shop");
    EXPECT_EQ(accounts[0]["devices"], json::array());
    ASSERT_EQ(accounts[0]["contacts"].size(), 1u);
    EXPECT_EQ(accounts[0]["contacts"][0]["jid"], "8613700000000@s.whatsapp.net");
    EXPECT_EQ(accounts[0]["contacts"][0]["fullName"], "Zhao");
    EXPECT_EQ(accounts[1]["pushName"], "Wang");

    const json groups = get("/sandbox/groups");
    ASSERT_EQ(groups.size(), 1u) << groups;
    EXPECT_EQ(groups[0]["gid"], group["gid"]);
    EXPECT_EQ(groups[0]["subject"], "Team");
    EXPECT_EQ(groups[0]["inviteLink"], group["inviteLink"]);
    EXPECT_EQ(groups[0]["members"],
              json({"8613800000000@s.whatsapp.net", "8613900000000@s.whatsapp.net",
                    "8613700000000@s.whatsapp.net"}));
    EXPECT_EQ(groups[0]["admins"],
              json({"8613800000000@s.whatsapp.net", "8613900000000@s.whatsapp.net"}));
}

}  // namespace
