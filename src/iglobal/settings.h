// The service's settings, read once from the environment at start-up into one record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace iglobal {

struct Settings {
    std::string BackendUrl;    // KESTRUNE_BACKEND_URL: backend base URL, no trailing "/"
    std::string MediaBaseUrl;  // KESTRUNE_MEDIA_BASE_URL: public media base URL, ends with "/"
    std::string OssEndpoint = "oss-cn-beijing.aliyuncs.com";  // KESTRUNE_OSS_ENDPOINT
    std::string OssBucket;                                    // KESTRUNE_OSS_BUCKET
    std::string OssAccessKeyId;                               // KESTRUNE_OSS_ACCESS_KEY_ID (secret)
    std::string OssAccessKeySecret;  // KESTRUNE_OSS_ACCESS_KEY_SECRET (secret)
    std::string CaFile;              // KESTRUNE_CA_FILE: extra CA bundle; empty: the system store
    std::string WaServer;            // KESTRUNE_WA_SERVER: ws:// URL; empty: the built-in network
    std::string Listen;              // KESTRUNE_LISTEN: one address; empty: 127.0.0.1 and ::1
    uint16_t Port = 23115;           // KESTRUNE_PORT
    // KESTRUNE_ALLOWED_ORIGINS: web origins ("https://console.example.com"), comma-separated, whose
    // pages may call the local API besides those of the loopback hosts and of desktop shells.
    std::vector<std::string> AllowedOrigins;
    // KESTRUNE_API_TOKEN (secret): when set, every request to the local API must carry it, in the
    // header X-Token or, for the event stream, in the query parameter "token". Empty: none needed.
    std::string ApiToken;
    // KESTRUNE_SYNC_PAUSE_MS: the pause of each sync job after every pass, in milliseconds (1 to
    // 3600000). Tests that drain a long queue shorten it; the service's own pace is 5 seconds.
    std::chrono::milliseconds SyncPause{5000};

    // The network address that WhatsApp clients connect to. Not a variable of its own: it is
    // WaServer when that is set; otherwise start-up fills in the address of the network it runs
    // inside the process ("ws://127.0.0.1:23116/ws"), and leaves it empty when that network could
    // not start, in which case there is no network and every client start fails to connect.
    std::string EffectiveWaServer;

    // True when the local API is reachable from this machine only.
    bool ListensOnLoopbackOnly() const;
};

// Reads the settings from environment entries of the form NAME=VALUE (as in `environ`). Entries
// whose name does not start with "KESTRUNE_" are not looked at. An unknown KESTRUNE_ name or a
// value that does not fit its setting gives an error text that names the variable.
std::expected<Settings, std::string> LoadSettings(const std::vector<std::string>& environment);

// Every setting LoadSettings knows, in name order, each with its meaning and what an unset
// variable means: the settings part of the program's --help.
std::string SettingsHelp();

// The process's environment, as LoadSettings takes it.
std::vector<std::string> ProcessEnvironment();

// The settings in force. Set once at start-up, before any task starts; read-only afterwards.
const Settings& CurrentSettings();
void SetCurrentSettings(Settings settings);

}  // namespace iglobal
