#include "job/jobRun.h"

#include <exception>
#include <thread>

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

}  // namespace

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
