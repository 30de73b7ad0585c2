// The reply envelope of the action endpoints: {"code","data","msg"} in this order, sent with status
// 200 as "application/json; charset=utf-8". The envelope is a plain record here; whoever answers
// writes it out with iutils::ToJson, which gives the wire form (compact, non-ASCII unescaped, "<",
// ">" and "&" escaped).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace itypes {

inline constexpr const char* kSuccessCode = "001";
inline constexpr const char* kFailureCode = "002";
inline constexpr const char* kSuccessMsg = "请求成功";

// A success reply with the given result, members "code", "data", "msg" in this order. The result
// keeps the member order it holds (sorted when it was converted from a map).
nlohmann::ordered_json Success(const nlohmann::ordered_json& data);

// A failure reply with the given result (every caller passes null) and reason.
nlohmann::ordered_json Failure(const nlohmann::ordered_json& data, const std::string& msg);

}  // namespace itypes
