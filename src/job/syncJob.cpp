#include "job/syncJob.h"

#include "ilog/ilog.h"
#include "iutils/fileUtils.h"
#include "job/jobRun.h"
#include "serverApi/serverApi.h"

namespace job {

namespace {

const JobKind kMessageJob = {
    .startText = "启动定时任务",
    .queueFailText = "定时执行同步消息到服务器端失败了",
    .passFailText = "执行定时同步任务失败,%s",
    .query = isqlLite::QueryUnServer,
    .publish = mediaOssUrl,
    .send = serverApi::SaveNewMessage,
};

}  // namespace

void SyncDataToServer() {
    SyncDataToServer(ServicePace());
}

void SyncDataToServer(const Pace& pace) {
    runJob(kMessageJob, pace);
}

void SyncDataPass() {
    runPass(kMessageJob);
}

void mediaOssUrl(std::vector<iutils::JsonMap>& dataList) {
    for (auto& payload : dataList) {
        const std::string fileUrl = textMember(payload, "fileUrl");
        if (fileUrl.empty())
            continue;
        auto digest = iutils::Md5FileContent(fileUrl);
        if (!digest)
            continue;  // sent with its local path only
        payload["fileContentMd5"] = *digest;
        const std::string url =
            publicUrl(*digest, fileUrl, [&] { return serverApi::QueryOssUrl(payload); });
        if (!url.empty())
            payload["serverFileUrl"] = url;
    }
}

}  // namespace job
