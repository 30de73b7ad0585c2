#include "job/syncProfileJob.h"

#include "iutils/fileUtils.h"
#include "job/jobRun.h"
#include "serverApi/serverApi.h"

namespace job {

namespace {

const JobKind kProfileJob = {
    .startText = "启动定时同步账号信息任务",
    .queueFailText = "定时执行同步账号信息到服务器端失败了",
    .passFailText = "执行定时同步账号任务失败,%s",
    .query = isqlLite::QueryUnServerProfile,
    .publish = headImgOssUrl,
    .send = serverApi::SaveWhatsProfile,
};

}  // namespace

void SyncProfileToServer() {
    SyncProfileToServer(ServicePace());
}

void SyncProfileToServer(const Pace& pace) {
    runJob(kProfileJob, pace);
}

void SyncProfilePass() {
    runPass(kProfileJob);
}

void headImgOssUrl(std::vector<iutils::JsonMap>& dataList) {
    for (auto& payload : dataList) {
        const std::string headUrl = textMember(payload, "headUrl");
        if (headUrl.empty())
            continue;
        auto digest = iutils::Md5FileContent(headUrl);
        if (!digest)
            continue;  // sent with its local path
        payload["fileMd5"] = *digest;
        // The backend is asked with the local path still in "headUrl".
        payload["headUrl"] =
            publicUrl(*digest, headUrl, [&] { return serverApi::QueryProfileOssUrl(payload); });
    }
}

}  // namespace job
