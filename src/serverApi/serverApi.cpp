#include "serverApi/serverApi.h"

namespace serverApi {

// The HTTPS exchange with the backend is not built yet: every call fails at once without a
// request, which callers treat as no answer.
namespace {
std::unexpected<std::string> notBuilt() {
    return std::unexpected(std::string("backend client not available"));
}
}  // namespace

std::expected<bool, std::string> WaLoginOut(const std::string&, const std::string&) {
    return notBuilt();
}

std::expected<bool, std::string> RefreshLogin(const std::string&, const std::string&) {
    return notBuilt();
}

}  // namespace serverApi
