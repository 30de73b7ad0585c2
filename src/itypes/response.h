// The reply envelope of the action endpoints: {"code","data","msg"} in this order, sent with status
// 200 as "application/json; charset=utf-8".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace itypes {

inline constexpr const char* kSuccessCode = "001";
inline constexpr const char* kFailureCode = "002";
inline constexpr const char* kSuccessMsg = "请求成功";

// The JSON text of a success reply with the given result. Written like iutils::ToJson: compact,
// non-ASCII unescaped, "<", ">" and "&" escaped, map members in the order they are held (sorted
// when the result was converted from a map).
std::string Success(const nlohmann::ordered_json& data);

// The JSON text of a failure reply with the given result (every caller passes null) and reason.
std::string Failure(const nlohmann::ordered_json& data, const std::string& msg);

}  // namespace itypes
