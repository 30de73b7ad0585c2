#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ilog/ilog.h"

namespace {

using ilog::Sprintf;
using ilog::Value;
using namespace std::chrono_literals;

struct Case {
    const char* format;
    std::vector<Value> args;
    const char* want;
};

std::vector<Value> Texts(std::initializer_list<const char*> items) {
    std::vector<Value> out;
    for (const char* item : items)
        out.push_back(Value::Text(item));
    return out;
}

const std::vector<Case> cases = {
    // Plain texts and the percent sign.
    {"没有占位符的日志", {}, "没有占位符的日志"},
    {"100%% done", {}, "100% done"},
    {"trailing %", {}, "trailing %!(NOVERB)"},
    // Each verb with a value that fits it.
    {"发送给web客户端的消息类型为%s,内容为%s", Texts({"pong", "{}"}),
     "发送给web客户端的消息类型为pong,内容为{}"},
    {"%s|%v|%w",
     {Value::ErrorText("boom"), Value::ErrorText("boom"), Value::ErrorText("boom")},
     "boom|boom|boom"},
    {"%d %d %v",
     {Value::Int(-42), Value::Uint(18446744073709551615ULL), Value::Int(7)},
     "-42 18446744073709551615 7"},
    {"%t %v", {Value::Bool(true), Value::Bool(false)}, "true false"},
    {"%v %s", {Value::Null(), Value::Null()}, "<nil> %!s(<nil>)"},
    // Floats in their shortest form.
    {"%v %v %v %v %v",
     {Value::Float(1.5), Value::Float(3.0), Value::Float(0.1), Value::Float(-0.25),
      Value::Float(123456)},
     "1.5 3 0.1 -0.25 123456"},
    {"%v %v %v",
     {Value::Float(1e6), Value::Float(0.00001), Value::Float(1.5e300)},
     "1e+06 1e-05 1.5e+300"},
    {"%v %v %v",
     {Value::Float(std::nan("")), Value::Float(std::numeric_limits<double>::infinity()),
      Value::Float(-std::numeric_limits<double>::infinity())},
     "NaN +Inf -Inf"},
    // Durations as text and as nanoseconds.
    {"%v %v %v %v",
     {Value::Duration(1500ms), Value::Duration(90min), Value::Duration(1500us),
      Value::Duration(1500ns)},
     "1.5s 1h30m0s 1.5ms 1.5µs"},
    {"%s %v %v %d",
     {Value::Duration(0ns), Value::Duration(-2s), Value::Duration(750ns), Value::Duration(1500ns)},
     "0s -2s 750ns 1500"},
    // Lists, with the verb applied to each item.
    {"%v", {Value::List(Texts({"a", "b", "c"}))}, "[a b c]"},
    {"%d", {Value::List({Value::Int(1), Value::Text("x")})}, "[1 %!d(string=x)]"},
    {"%v", {Value::List({Value::List({Value::Int(1)}), Value::Null()})}, "[[1] <nil>]"},
    // Verbs that do not fit their values.
    {"%d", Texts({"abc"}), "%!d(string=abc)"},
    {"%s %s", {Value::Int(5), Value::Bool(true)}, "%!s(int=5) %!s(bool=true)"},
    {"%t %w", {Value::Int(1), Value::Text("x")}, "%!t(int=1) %!w(string=x)"},
    {"%d", {Value::Float(2.5)}, "%!d(float64=2.5)"},
    {"%q %中", {Value::Text("a"), Value::Int(1)}, "%!q(string=a) %!中(int=1)"},
    // Missing and extra values.
    {"%s and %s", Texts({"a"}), "a and %!s(MISSING)"},
    {"%s", {Value::Text("a"), Value::Text("x"), Value::Int(3)}, "a%!(EXTRA string=x, int=3)"},
    {"", {Value::Null(), Value::List(Texts({"a", "b"}))}, "%!(EXTRA <nil>, []string=[a b])"},
    // Widths, flags and precisions count characters, not bytes.
    {"[%5d|%-5s|%05d|%+d|%.2s|%4s]",
     {Value::Int(42), Value::Text("ab"), Value::Int(-7), Value::Int(3), Value::Text("中文字"),
      Value::Text("中")},
     "[   42|ab   |-0007|+3|中文|   中]"},
    {"%99999999999d", {Value::Int(1)}, "%!(BADWIDTH)1"},
};

TEST(Sprintf, FormatsTheTableOfCases) {
    for (const auto& c : cases) {
        EXPECT_EQ(Sprintf(c.format, c.args), c.want) << "format: " << c.format;
    }
}

TEST(Sprintf, TurnsEveryLoggableTypeIntoItsValue) {
    const char* nullText = nullptr;
    const std::optional<int> none;
    const std::optional<std::string> some = "x";
    EXPECT_EQ(Sprintf("%s %d %d %v %v %v %s", std::string("a"), 3u, static_cast<short>(-2), none,
                      some, std::vector<int>{1, 2}, nullText),
              "a 3 -2 <nil> x [1 2] %!s(<nil>)");
    EXPECT_EQ(Sprintf("%w|%v|%s", std::runtime_error("disk full"),
                      std::make_error_code(std::errc::permission_denied), 250ms),
              "disk full|Permission denied|250ms");
    EXPECT_EQ(Sprintf("%v %t %v", 2.5f, true, std::vector<std::string>{"x", "y"}),
              "2.5 true [x y]");
}

// Any format with any values gives some text: nothing is read past the end and nothing throws.
TEST(Sprintf, SurvivesEveryShortFormat) {
    const std::string alphabet[] = {"%", "-", "+", "0", "9", ".",        "s",
                                    "d", "v", "w", "t", "x", "\xE4\xB8", "\xAD"};
    const std::vector<std::vector<Value>> argSets = {
        {},
        {Value::Text("t")},
        {Value::Int(-1), Value::Null(), Value::List({Value::Float(0.5)})},
    };
    std::vector<std::string> formats = {""};
    size_t begin = 0;
    for (int len = 0; len < 4; ++len) {
        const size_t end = formats.size();
        for (size_t i = begin; i < end; ++i) {
            for (const auto& piece : alphabet)
                formats.push_back(formats[i] + piece);
        }
        begin = end;
    }
    for (const auto& f : formats) {
        for (const auto& args : argSets) {
            const std::string out = Sprintf(f, args);
            if (args.empty() && f.find('%') == std::string::npos) {
                ASSERT_EQ(out, f);
            }
        }
    }
}

}  // namespace
