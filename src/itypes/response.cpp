/*
 * Success and failure replies are built by one shared helper, so they differ only in code and
 * message text.
 */
#include "itypes/response.h"

namespace itypes {

namespace {

nlohmann::ordered_json envelope(const char* code, const nlohmann::ordered_json& data,
                                const std::string& msg) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the order of these assignments is the member order of
    // the reply.
    reply["code"] = code;
    reply["data"] = data;
    reply["msg"] = msg;
    return reply;
}

}  // namespace

nlohmann::ordered_json Success(const nlohmann::ordered_json& data) {
    return envelope(kSuccessCode, data, kSuccessMsg);
}

nlohmann::ordered_json Failure(const nlohmann::ordered_json& data, const std::string& msg) {
    return envelope(kFailureCode, data, msg);
}

}  // namespace itypes
