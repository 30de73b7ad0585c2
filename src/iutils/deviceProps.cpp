// Kept apart from the other helpers: only the programs, which link a client generation, need it.
#include "iutils/commonUtil.h"
#include "wa/client.h"

namespace iutils {

namespace {
constexpr const char* kCompanionOs = "darwin";
constexpr uint32_t kPlatformChrome = 1;
}  // namespace

void SetDeviceNameAndPlatform() {
    wa::SetDeviceProps(kCompanionOs, kPlatformChrome);
}

}  // namespace iutils
