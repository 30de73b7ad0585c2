#include "iglobal/settings.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

#include "base/url.h"
#include "ilog/logerMiddleware.h"
#include "iutils/httpClient.h"

extern char** environ;

namespace iglobal {

namespace {

// Strips the brackets of "[::1]" to give "::1" and returns other texts unchanged. The size test
// comes first because front and back need a non-empty text, and an empty value can arrive here.
std::string ipv6Text(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        return std::string(text.substr(1, text.size() - 2));
    }
    return std::string(text);
}

// True when url reads as a URL (user information allowed, as curl takes it) of one of schemes.
bool hasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
    const auto parsed = base::ParseUrl(url, {.UserInfo = true});
    return parsed && std::ranges::find(schemes, parsed->Scheme) != schemes.end();
}

using Check = std::optional<std::string> (*)(const std::string& value);

// A check returns nullopt for a good value, otherwise the tail of a sentence that LoadSettings
// puts after the setting's name.
std::optional<std::string> anyText(const std::string&) {
    return std::nullopt;
}

std::optional<std::string> httpUrl(const std::string& v) {
    if (v.empty() || hasScheme(v, {"https", "http"}))
        return std::nullopt;
    return "must be an http:// or https:// URL";
}

std::optional<std::string> mediaBaseUrl(const std::string& v) {
    if (v.empty() || (hasScheme(v, {"https", "http"}) && v.ends_with('/')))
        return std::nullopt;
    return "must be an http:// or https:// URL ending with \"/\" (the object key follows it "
           "directly)";
}

std::optional<std::string> caFile(const std::string& v) {
    if (v.empty())
        return std::nullopt;
    if (auto checked = iutils::CheckCaBundle(v); !checked)
        return "must name a readable file of PEM certificates: " + checked.error();
    return std::nullopt;
}

// As the client library reads it: no user information, no fragment, and no wss://, since the
// network server speaks no TLS.
std::optional<std::string> wsUrl(const std::string& v) {
    const auto url = base::ParseUrl(v);
    if (v.empty() || (url && url->Scheme == "ws" && !url->HasFragment))
        return std::nullopt;
    return "must be a ws:// URL";
}

std::optional<std::string> ipAddress(const std::string& v) {
    if (v.empty() || base::IsIpAddress(v))
        return std::nullopt;
    return "must be an IP address such as 127.0.0.1, ::1 or 0.0.0.0";
}

// An empty value is refused here, unlike in the URL checks. The end test turns away trailing text
// such as "80x", and the upper bound makes the later cast to uint16_t lossless.
std::optional<std::string> port(const std::string& v) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && value <= 65535) {
        return std::nullopt;
    }
    return "must be a port number from 0 to 65535";
}

// The bounds refuse zero and negative pauses, and they guarantee that the later std::stoll neither
// throws nor overflows.
std::optional<std::string> pauseMs(const std::string& v) {
    long long value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && value >= 1 &&
        value <= 3600000) {
        return std::nullopt;
    }
    return "must be a number of milliseconds from 1 to 3600000";
}

// "a, b,c" as {"a", "b", "c"}; empty items are left out.
std::vector<std::string> commaList(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // After the last item no comma is found, and the emptied text ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto first = item.find_first_not_of(' ');
        // An item of spaces only, as in "a, ,b", has to be skipped before the trimming, because
        // substr throws when it starts at npos.
        if (first == std::string_view::npos)
            continue;
        item = item.substr(first, item.find_last_not_of(' ') - first + 1);
        items.emplace_back(item);
    }
    return items;
}

std::optional<std::string> originList(const std::string& v) {
    for (const auto& origin : commaList(v)) {
        if (origin == "null" || origin == "file://")
            continue;  // the origins of sandboxed frames and saved documents, when asked for
        const auto parts = base::SplitUrl(origin);
        if (!parts || parts->Authority.empty() || !parts->Rest.empty())
            return "must be origins such as https://console.example.com, null or file://, "
                   "separated by commas";
    }
    return std::nullopt;
}

// Goes into a header and a query unchanged: URL-safe characters only, and enough of them not to
// be guessed.
std::optional<std::string> apiToken(const std::string& v) {
    const bool urlSafe = std::ranges::all_of(v, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    });
    if (v.empty() || (urlSafe && v.size() >= 16 && v.size() <= 256))
        return std::nullopt;
    return "must be 16 to 256 letters, digits or the characters - . _ ~";
}

// One setting: how its value is checked and applied, and what --help says of it.
struct Variable {
    Check check;
    // Called only with a value that check has accepted. A plain function pointer, so the lambdas
    // in the table cannot capture anything.
    void (*apply)(Settings&, const std::string&);
    std::string_view meaning;
    std::string_view fallback;  // what an unset variable means
};

const std::map<std::string_view, Variable>& variables() {
    static const std::map<std::string_view, Variable> table = {
        {"KESTRUNE_BACKEND_URL",
         {httpUrl,
          [](Settings& s, const std::string& v) {
              s.BackendUrl = v;
              while (!s.BackendUrl.empty() && s.BackendUrl.back() == '/')
                  s.BackendUrl.pop_back();
          },
          "backend base URL", "empty: backend calls fail, tasks wait in the queue"}},
        {"KESTRUNE_MEDIA_BASE_URL",
         {mediaBaseUrl, [](Settings& s, const std::string& v) { s.MediaBaseUrl = v; },
          "public media base URL, ends with \"/\"", "empty"}},
        {"KESTRUNE_OSS_ENDPOINT",
         {anyText,
          [](Settings& s, const std::string& v) {
              if (!v.empty())
                  s.OssEndpoint = v;
          },
          "object-store endpoint", "oss-cn-beijing.aliyuncs.com"}},
        {"KESTRUNE_OSS_BUCKET",
         {anyText, [](Settings& s, const std::string& v) { s.OssBucket = v; },
          "object-store bucket", "empty"}},
        {"KESTRUNE_OSS_ACCESS_KEY_ID",
         {anyText, [](Settings& s, const std::string& v) { s.OssAccessKeyId = v; },
          "object-store access key ID (never logged)", "empty"}},
        {"KESTRUNE_OSS_ACCESS_KEY_SECRET",
         {anyText, [](Settings& s, const std::string& v) { s.OssAccessKeySecret = v; },
          "object-store access key secret (never logged)", "empty"}},
        {"KESTRUNE_CA_FILE",
         {caFile, [](Settings& s, const std::string& v) { s.CaFile = v; },
          "extra CA bundle for the backend and the object store, a file of PEM certificates",
          "the system store"}},
        {"KESTRUNE_WA_SERVER",
         {wsUrl, [](Settings& s, const std::string& v) { s.WaServer = v; },
          "WhatsApp network server, e.g. ws://127.0.0.1:23116/ws",
          "empty: the built-in network on 127.0.0.1:23116"}},
        {"KESTRUNE_LISTEN",
         {ipAddress, [](Settings& s, const std::string& v) { s.Listen = ipv6Text(v); },
          "address of the local API", "127.0.0.1 and ::1"}},
        {"KESTRUNE_ALLOWED_ORIGINS",
         {originList, [](Settings& s, const std::string& v) { s.AllowedOrigins = commaList(v); },
          "web origins, comma-separated (https://console.example.com), whose pages may call "
          "the local API; \"null\" and \"file://\" let sandboxed frames of any site and saved "
          "documents in too",
          "none"}},
        {"KESTRUNE_API_TOKEN",
         {apiToken, [](Settings& s, const std::string& v) { s.ApiToken = v; },
          "a token every request to the local API must carry, in the header X-Token or in the "
          "query parameter \"token\" (never logged)",
          "empty: no token is asked for"}},
        {"KESTRUNE_SYNC_PAUSE_MS",
         {pauseMs,
          [](Settings& s, const std::string& v) {
              s.SyncPause = std::chrono::milliseconds(std::stoll(v));
          },
          "the sync jobs' pause after each pass, in milliseconds (1 to 3600000)", "5000"}},
        {"KESTRUNE_PORT",
         {port,
          [](Settings& s, const std::string& v) { s.Port = static_cast<uint16_t>(std::stoul(v)); },
          "port of the local API", "23115"}},
    };
    return table;
}

// True when every "@" of text, literal or percent-encoded, ends a password that ilog::RedactURI
// has masked.
bool onlyMaskedPasswords(std::string_view text) {
    static constexpr std::string_view kMask = "xxxxx";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool sign = text[at] == '@' || text.substr(at, 3) == "%40";
        if (sign && !text.substr(0, at).ends_with(kMask))
            return false;
    }
    return true;
}

// A refused value as its error shows it: quoted, with the password of every URL in it masked.
// A value with an "@" that is left unmasked, such as a URL whose scheme is mistyped
// ("https//ann:secret@host"), is not shown at all, since what comes before the "@" may be one.
std::string shownValue(const std::string& value) {
    const std::string masked = ilog::RedactURI(value);
    if (!onlyMaskedPasswords(masked))
        return "(not shown: it may hold a password)";
    return "\"" + masked + "\"";
}

Settings& current() {
    static Settings settings;
    return settings;
}

}  // namespace

bool Settings::ListensOnLoopbackOnly() const {
    return Listen.empty() || base::IsLoopbackAddress(Listen);
}

std::expected<Settings, std::string> LoadSettings(const std::vector<std::string>& environment) {
    Settings settings;
    for (const auto& entry : environment) {
        if (!entry.starts_with("KESTRUNE_"))
            continue;
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
        auto it = variables().find(name);
        if (it == variables().end()) {
            std::string known;
            for (const auto& [n, v] : variables())
                known += (known.empty() ? "" : ", ") + std::string(n);
            return std::unexpected("unknown setting " + name + " (known settings: " + known + ")");
        }
        if (auto problem = it->second.check(value)) {
            // Secrets are never echoed back, not even in an error.
            bool secret =
                name.find("KEY") != std::string::npos || name.find("TOKEN") != std::string::npos;
            return std::unexpected("setting " + name + (secret ? "" : " = " + shownValue(value)) +
                                   " " + *problem);
        }
        it->second.apply(settings, value);
    }
    settings.EffectiveWaServer = settings.WaServer;
    return settings;
}

std::string SettingsHelp() {
    std::string text;
    for (const auto& [name, v] : variables()) {
        text += "  " + std::string(name) + "\n      " + std::string(v.meaning) +
                "\n      default: " + std::string(v.fallback) + "\n";
    }
    return text;
}

std::vector<std::string> ProcessEnvironment() {
    std::vector<std::string> out;
    // The array ends with a null pointer, and environ itself can be null, for example after
    // clearenv.
    for (char** e = environ; e && *e; ++e)
        out.emplace_back(*e);
    return out;
}

const Settings& CurrentSettings() {
    return current();
}

void SetCurrentSettings(Settings settings) {
    // Assigns into the same object, so references obtained earlier from CurrentSettings stay valid
    // and show the new values.
    current() = std::move(settings);
}

}  // namespace iglobal
