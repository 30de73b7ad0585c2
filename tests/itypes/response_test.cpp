#include "itypes/response.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "iutils/commonUtil.h"

namespace itypes {
namespace {

// The envelope as the endpoints write it out with iutils::ToJson.
TEST(ResponseTest, EnvelopeBytes) {
    struct Case {
        std::string got;
        std::string want;
    };
    const std::map<std::string, int> unsortedInput = {{"zeta", 1}, {"alpha", 2}, {"Beta", 3}};
    nlohmann::json sortedJson;
    sortedJson["b"] = 1;
    sortedJson["a"] = {{"y", true}, {"x", nullptr}};
    const Case cases[] = {
        {iutils::ToJson(Success("")), R"({"code":"001","data":"","msg":"请求成功"})"},
        {iutils::ToJson(Success(nullptr)), R"({"code":"001","data":null,"msg":"请求成功"})"},
        // Map keys come in byte order (upper case before lower case).
        {iutils::ToJson(Success(unsortedInput)),
         R"({"code":"001","data":{"Beta":3,"alpha":2,"zeta":1},"msg":"请求成功"})"},
        {iutils::ToJson(Success(sortedJson)),
         R"({"code":"001","data":{"a":{"x":null,"y":true},"b":1},"msg":"请求成功"})"},
        {iutils::ToJson(Success(std::vector<std::string>{"<a>", "b&c"})),
         R"({"code":"001","data":["\u003ca\u003e","b\u0026c"],"msg":"请求成功"})"},
        {iutils::ToJson(Failure(nullptr, "请求失败，当前账号没有登录")),
         R"({"code":"002","data":null,"msg":"请求失败，当前账号没有登录"})"},
        {iutils::ToJson(Failure(nullptr, "<script>&")),
         R"({"code":"002","data":null,"msg":"\u003cscript\u003e\u0026"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace itypes
