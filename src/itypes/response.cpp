#include "itypes/response.h"

#include "iutils/commonUtil.h"

namespace itypes {

namespace {

std::string envelope(const char* code, const nlohmann::ordered_json& data, const std::string& msg) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["code"] = code;
    reply["data"] = data;
    reply["msg"] = msg;
    return iutils::ToJson(reply);
}

}  // namespace

std::string Success(const nlohmann::ordered_json& data) {
    return envelope(kSuccessCode, data, kSuccessMsg);
}

std::string Failure(const nlohmann::ordered_json& data, const std::string& msg) {
    return envelope(kFailureCode, data, msg);
}

}  // namespace itypes
