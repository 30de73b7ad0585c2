// What the two sync jobs share: the shape of a pass, the loop around it and the way to a public
// URL. Internal to the package.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "isqlLite/whatsTaskQuene.h"
#include "iutils/commonUtil.h"
#include "job/syncJob.h"

namespace job {

// What differs between the two jobs.
struct JobKind {
    const char* startText;      // logged once when the job starts
    const char* queueFailText;  // logged when the queue cannot be read
    const char* passFailText;   // logged with the text of an unexpected failure of a pass
    std::expected<isqlLite::DrainedTasks, isqlLite::Error> (*query)();
    void (*publish)(std::vector<iutils::JsonMap>& dataList);
    std::expected<bool, std::string> (*send)(const std::vector<iutils::JsonMap>& list);
};

void runPass(const JobKind& kind);
void runJob(const JobKind& kind, const Pace& pace);

// The public URL of a file with the given content digest: the media cache's, else the one
// askBackend gives (then recorded in the cache), else a new upload of path (then recorded).
// Empty when none could be had; a failed upload is logged.
std::string publicUrl(const std::string& digest, const std::string& path,
                      const std::function<std::string()>& askBackend);

// The text member of a payload, or empty when it is missing or not a text.
std::string textMember(const iutils::JsonMap& payload, const std::string& name);

}  // namespace job
