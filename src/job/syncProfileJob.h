// The profile sync job: "accountProfile" tasks to the backend, one per pass, with each picture
// replaced by its public URL. The same rules as the message job (syncJob.h).
#pragma once

#include <vector>

#include "iutils/commonUtil.h"
#include "job/syncJob.h"

namespace job {

// The profile job with the service's pace; never returns. Logs "启动定时同步账号信息任务" first.
void SyncProfileToServer();
// The same with the given pace; returns once pace.Wait says to end.
void SyncProfileToServer(const Pace& pace);

// One pass of the profile job, sent with serverApi::SaveWhatsProfile. A queue read that fails
// logs "定时执行同步账号信息到服务器端失败了".
void SyncProfilePass();

// Adds "fileMd5" to each profile payload whose "headUrl" names a readable file and replaces that
// "headUrl" by the picture's public URL, or by the empty text when none could be had. A payload
// without a readable picture keeps its "headUrl" as it is.
void headImgOssUrl(std::vector<iutils::JsonMap>& dataList);

}  // namespace job
