#include "job/jobRun.h"

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "iglobal/settings.h"
#include "ilog/ilog.h"
#include "isqlLite/mediaOss.h"
#include "iutils/ossutil.h"

namespace job {

namespace {

iutils::OssConfig ossConfig() {
    const auto& settings = iglobal::CurrentSettings();
    return {.Endpoint = settings.OssEndpoint,
            .Bucket = settings.OssBucket,
            .AccessKeyId = settings.OssAccessKeyId,
            .AccessKeySecret = settings.OssAccessKeySecret,
            .MediaBaseUrl = settings.MediaBaseUrl,
            .CaFile = settings.CaFile};
}

bool accepted(const std::expected<bool, std::string>& reply) {
    return reply && *reply;
}

// The object store's settings that have no default, each with its variable's name.
struct StoreSetting {
    const char* name;
    std::string iglobal::Settings::*field;
};
constexpr StoreSetting kStoreSettings[] = {
    {"KESTRUNE_OSS_BUCKET", &iglobal::Settings::OssBucket},
    {"KESTRUNE_OSS_ACCESS_KEY_ID", &iglobal::Settings::OssAccessKeyId},
    {"KESTRUNE_OSS_ACCESS_KEY_SECRET", &iglobal::Settings::OssAccessKeySecret},
    {"KESTRUNE_MEDIA_BASE_URL", &iglobal::Settings::MediaBaseUrl},
};

std::string joined(const std::vector<std::string>& items, std::string_view between) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : std::string(between)) + item;
    return out;
}

}  // namespace

std::vector<std::string> UnsetStoreSettings(const iglobal::Settings& settings) {
    std::vector<std::string> names;
    for (const auto& setting : kStoreSettings) {
        if ((settings.*setting.field).empty())
            names.emplace_back(setting.name);
    }
    return names;
}

void LogUnsetDestinations(const iglobal::Settings& settings) {
    std::vector<std::string> unset;
    if (settings.BackendUrl.empty())
        unset.emplace_back("后端(KESTRUNE_BACKEND_URL)");
    if (const auto store = UnsetStoreSettings(settings); !store.empty())
        unset.push_back("对象存储(" + joined(store, ", ") + ")");
    if (unset.empty())
        return;
    const char* consequence =
        settings.BackendUrl.empty()
            ? "消息和账号信息的同步任务留在队列中等待,设置后端并重新启动后发送"
            : "媒体文件不上传,消息和账号信息不带媒体的公开地址发送到后端";
    ilog::Log("未设置%s:%s", joined(unset, "和"), consequence);
}

Pace ServicePace() {
    return {.Pause = iglobal::CurrentSettings().SyncPause,
            .Wait = [](std::chrono::milliseconds pause) {
                std::this_thread::sleep_for(pause);
                return true;
            }};
}

std::string textMember(const iutils::JsonMap& payload, const std::string& name) {
    const auto it = payload.find(name);
    if (it == payload.end() || !it->second.is_string())
        return "";
    return it->second.get<std::string>();
}

std::string publicUrl(const std::string& digest, const std::string& path,
                      const std::function<std::string()>& askBackend) {
    // A failed lookup counts as none: the backend or an upload can still give the URL.
    std::string url = isqlLite::QueryOssPathById(digest).value_or("");
    if (!url.empty())
        return url;
    url = askBackend();
    if (url.empty()) {
        if (!UnsetStoreSettings(iglobal::CurrentSettings()).empty()) {
            ilog::Log("未设置对象存储,媒体文件不上传:%s", path);
            return "";
        }
        auto uploaded = iutils::UploadMediaData(ossConfig(), path);
        if (!uploaded) {
            ilog::Log("上传媒体文件到oss失败%s", uploaded.error());
            return "";
        }
        url = std::move(*uploaded);
    }
    isqlLite::UpdateOssUrl(digest, url);
    return url;
}

void runPass(const JobKind& kind) {
    // Without a backend there is nowhere to send to: the tasks wait in the queue, as start-up said
    // once (LogUnsetDestinations), instead of being tried and failed pass after pass.
    if (iglobal::CurrentSettings().BackendUrl.empty())
        return;
    auto drained = kind.query();
    if (!drained) {
        ilog::Log(kind.queueFailText);
        return;
    }
    if (drained->Payloads.empty())
        return;
    kind.publish(drained->Payloads);
    if (accepted(kind.send(drained->Payloads)))
        isqlLite::UpdateServered(drained->Ids);
    else
        isqlLite::UpdateSyncFailed(drained->Ids);
}

void runJob(const JobKind& kind, const Pace& pace) {
    ilog::Log(kind.startText);
    do {
        try {
            runPass(kind);
        } catch (const std::exception& e) {
            ilog::Log(kind.passFailText, e.what());
        } catch (...) {
            ilog::Log(kind.passFailText, "unknown failure");
        }
    } while (pace.Wait(pace.Pause));
}

}  // namespace job
