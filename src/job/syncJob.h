// The sync jobs: two background tasks that carry the sync task queue to the backend, one task per
// pass. The message job delivers "newMessage" tasks, the profile job (syncProfileJob.h)
// "accountProfile" tasks. Before a record is sent, the local file it names is replaced by its
// public URL in the object store: known from the media cache, else from the backend, else
// uploaded now. A task the backend accepts is deleted; any other outcome marks it failed, and it
// is offered again once no waiting task of its type is left, in turn with the other failed ones.
//
// A pass that fails unexpectedly is logged and the job goes on after the pause, so that one bad
// task or a passing fault cannot stop the synchronisation until the service is restarted.
//
// The backend, the object store and the media cache are those of the settings in force
// (iglobal::CurrentSettings) and of isqlLite::localDb. Threads: each job runs on a thread of its
// own; passes of the two jobs may run at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "iutils/commonUtil.h"

namespace iglobal {
struct Settings;
}

namespace job {

// Logs once (at start-up) which of the backend and the object store the settings leave unset and
// what follows: without a backend every task waits in the queue (the jobs make no pass), without
// an object store media are sent without a public URL. Nothing when both are set.
void LogUnsetDestinations(const iglobal::Settings& settings);

// The variables of the object store that are unset (KESTRUNE_OSS_BUCKET, the two keys,
// KESTRUNE_MEDIA_BASE_URL), in that order; empty when uploads can be made. While any is unset no
// upload is tried: each file that would have been uploaded logs
// "未设置对象存储,媒体文件不上传:<path>".
std::vector<std::string> UnsetStoreSettings(const iglobal::Settings& settings);

// How a job paces its passes.
struct Pace {
    // The pause after every pass, successful or not.
    std::chrono::milliseconds Pause{std::chrono::seconds(5)};
    // Waits out one pause; false ends the job. The service's sleeps and always goes on.
    std::function<bool(std::chrono::milliseconds)> Wait;
};

// The service's pace: the settings' pause (iglobal::Settings::SyncPause, 5 seconds unless set)
// of sleep after each pass, for the life of the process.
Pace ServicePace();

// The message job with the service's pace; never returns. Logs "启动定时任务" first.
void SyncDataToServer();
// The same with the given pace; returns once pace.Wait says to end (the first pass starts at
// once).
void SyncDataToServer(const Pace& pace);

// One pass of the message job: the next "newMessage" task, its media made public, sent with
// SaveNewMessage and then deleted or marked failed; no pass at all while no backend is set. A queue
// read that fails logs "定时执行同步消息到服务器端失败了" and sends nothing. Throws what the steps
// throw.
void SyncDataPass();

// Adds "fileContentMd5" and, where one is found or made, "serverFileUrl" to each message payload
// whose "fileUrl" names a readable file; other payloads stay as they are. A failed upload is
// logged ("上传媒体文件到oss失败%s", without any key) and leaves the payload without a URL.
void mediaOssUrl(std::vector<iutils::JsonMap>& dataList);

}  // namespace job
