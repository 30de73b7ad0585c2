// The logger's two lines against the way they were made before they were written straight into
// the line: a text line with every value through Sprintf("%v") and base::Quote, and a JSON tree
// dumped by the JSON library with invalid UTF-8 replaced, then "<", ">", "&", U+2028 and U+2029
// escaped in one more pass. Both must come out byte for byte the same for every entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "ilog/entryLines.h"
#include "ilog/ilog.h"
#include "logTestSupport.h"
#include "support/files.h"
#include "support/logReader.h"

namespace {

using namespace std::chrono_literals;
using ilog::Field;
using ilog::Level;
using ilog::Value;

// ---- The lines as they were made before ----

std::string_view oldLevelName(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    return "info";
}

void oldTextValue(std::string& out, std::string_view text) {
    bool quote = text.empty();
    for (unsigned char c : text)
        quote = quote || c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7F;
    out += quote ? base::Quote(text) : std::string(text);
}

std::string oldTextLine(std::string_view time, Level level, std::string_view message,
                        const std::vector<Field>& fields) {
    std::string out = "time=";
    oldTextValue(out, time);
    out += " level=";
    out += oldLevelName(level);
    out += " msg=";
    oldTextValue(out, message);
    for (const auto& field : fields) {
        out += ' ';
        oldTextValue(out, field.key);
        out += '=';
        oldTextValue(out, ilog::Sprintf("%v", std::vector<Value>{field.value}));
    }
    out += '\n';
    return out;
}

nlohmann::json oldJson(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Bool:
            return v.asBool();
        case Value::Kind::Int:
            return v.asInt();
        case Value::Kind::Uint:
            return v.asUint();
        case Value::Kind::Float:
            return v.asFloat();
        case Value::Kind::Text:
        case Value::Kind::Error:
            return v.asText();
        case Value::Kind::Duration:
            return v.asDuration().count();
        case Value::Kind::List: {
            auto array = nlohmann::json::array();
            for (const auto& item : v.asList())
                array.push_back(oldJson(item));
            return array;
        }
    }
    return nullptr;
}

std::string oldEscapeForHtml(const std::string& json) {
    std::string out;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string oldJsonLine(std::string_view time, Level level, const std::string& message,
                        const std::vector<Field>& fields) {
    auto entry = nlohmann::json::object();
    entry["@level"] = oldLevelName(level);
    entry["@message"] = message;
    entry["@timestamp"] = time;
    for (const auto& field : fields) {
        const bool clash =
            field.key == "@level" || field.key == "@message" || field.key == "@timestamp";
        entry[clash ? "fields." + field.key : field.key] = oldJson(field.value);
    }
    return oldEscapeForHtml(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
           "\n";
}

// ---- Entries ----

struct Entry {
    const char* what;
    Level level;
    std::string message;
    std::vector<Field> fields;
};

// Texts that need quoting or escaping in one line or the other, and invalid UTF-8 of every kind
// the replacement treats differently: lone continuation bytes, bytes that never start a sequence,
// overlong forms, surrogates, code points past U+10FFFF, and sequences cut short in the middle of
// a text and at its end.
const std::vector<std::string> hostileTexts = {
    "",
    "plain",
    "two words",
    "quote\" backslash\\ equals= slash/",
    std::string("nul\0byte", 8),
    "\b\t\n\f\r\x01\x1b\x1f\x7f end",
    "<script>alert('x')</script> & more",
    "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph \xE2\x80\xA7 \xE2\x80\xAA",
    "中文 ✓ \xF0\x9F\x98\x80 é",
    "\xFF\xFE lone \x80\xBF continuation",
    "\xC0\xAF \xC1\xBF \xE0\x80\xAF \xF0\x80\x80\xAF overlong",
    "\xED\xA0\x80 \xED\xBF\xBF surrogates \xED\x9F\xBF ok",
    "\xF4\x90\x80\x80 \xF5\x80\x80\x80 \xF8 \xF4\x8F\xBF\xBF",
    "\xE4\xB8x cut \xF0\x9F\x98y \xC3\x28 \xE4\xB8\xAD",
    "cut at the end \xE4\xB8",
    "cut at the end \xF0\x9F\x98",
    "\xE2\x80",
    "\xE2",
    "\xC3",
    "time=\"2024-05-01 09:30:00\" level=info",
    "{\"@timestamp\":\"x\"}",
};

const std::vector<Value> everyKind = {
    Value::Null(),
    Value::Bool(true),
    Value::Bool(false),
    Value::Int(0),
    Value::Int(-42),
    Value::Int(std::numeric_limits<int64_t>::min()),
    Value::Int(std::numeric_limits<int64_t>::max()),
    Value::Uint(std::numeric_limits<uint64_t>::max()),
    Value::Float(0.5),
    Value::Float(3),
    Value::Float(-0.0),
    Value::Float(1e6),
    Value::Float(1.5e-5),
    Value::Float(1e300),
    Value::Float(123456789.123),
    Value::Float(std::nan("")),
    Value::Float(std::numeric_limits<double>::infinity()),
    Value::Float(-std::numeric_limits<double>::infinity()),
    Value::Text("x"),
    Value::Text("with blank"),
    Value::Text("<&>\xE2\x80\xA8\xFF\n"),
    Value::Text(""),
    Value::ErrorText("open /x: permission denied"),
    Value::ErrorText("\"quoted\"\\"),
    Value::Duration(0ns),
    Value::Duration(-1500us),
    Value::Duration(1500us),
    Value::Duration(2h + 3min),
    Value::List({}),
    Value::List({Value::Text("a b"), Value::Int(1), Value::Null(), Value::Float(2.5)}),
    Value::List({Value::List({Value::Text("<nested>")}), Value::List({})}),
    Value::List({Value::Text("8613800000000@s.whatsapp.net"), Value::Text("\xE4\xB8")}),
};

std::vector<Entry> entries() {
    std::vector<Entry> out;
    const Level levels[] = {Level::Panic,   Level::Fatal, Level::Error,
                            Level::Warning, Level::Info,  Level::Debug};
    for (size_t i = 0; i < hostileTexts.size(); ++i) {
        out.push_back({"hostile message", levels[i % 6], hostileTexts[i], {}});
        out.push_back({"hostile key and value",
                       Level::Info,
                       "m",
                       {Field{hostileTexts[i], Value::Text(hostileTexts[i])},
                        Field{"e", Value::ErrorText(hostileTexts[i])}}});
    }
    for (const auto& value : everyKind)
        out.push_back({"a field of every kind", Level::Info, "kinds", {Field{"v", value}}});
    out.push_back({"all kinds in one entry", Level::Warning, "all", {}});
    for (size_t i = 0; i < everyKind.size(); ++i)
        out.back().fields.push_back(Field{"k" + std::to_string(i), everyKind[i]});
    out.push_back({"keys of the entry's own members",
                   Level::Info,
                   "clash",
                   {Field{"@level", Value::Text("l")}, Field{"@message", Value::Text("m")},
                    Field{"@timestamp", Value::Text("t")}, Field{"fields.@message", Value::Int(1)},
                    Field{"@level", Value::Text("l2")}, Field{"@levels", Value::Null()}}});
    out.push_back(
        {"keys that sort before and between the own members",
         Level::Error,
         "order",
         {Field{"", Value::Int(1)}, Field{" a", Value::Int(2)}, Field{"!", Value::Int(3)},
          Field{"0", Value::Int(4)}, Field{"@a", Value::Int(5)}, Field{"@m", Value::Int(6)},
          Field{"@t", Value::Int(7)}, Field{"@z", Value::Int(8)}, Field{"Zeta", Value::Int(9)},
          Field{"\xC3\xA9", Value::Int(10)}, Field{"\xFF", Value::Int(11)}}});
    out.push_back({"the same key twice",
                   Level::Info,
                   "dup",
                   {Field{"dup", Value::Text("first")}, Field{"dup", Value::Text("second")},
                    Field{"a", Value::Bool(true)}, Field{"dup", Value::Int(3)}}});
    std::vector<std::string> jids;
    for (int i = 0; i < 50; ++i)
        jids.push_back("86138" + std::to_string(10000000 + i) + "@s.whatsapp.net");
    out.push_back({"the list of logged-in accounts",
                   Level::Info,
                   ilog::Sprintf("当前登录的所有wa账号为%s", jids),
                   {}});
    return out;
}

// The fields as the logger orders them: by key, fields of the same key in their order.
std::vector<Field> sortedByKey(std::vector<Field> fields) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        std::rotate(std::upper_bound(fields.begin(), it, *it,
                                     [](const Field& a, const Field& b) { return a.key < b.key; }),
                    it, std::next(it));
    }
    return fields;
}

void expectSameLines(const Entry& entry, std::string_view time) {
    auto lines = ilog::FormatEntry(entry.level, entry.message, entry.fields);
    ilog::FillTime(lines, time);
    EXPECT_EQ(lines.text, oldTextLine(time, entry.level, entry.message, entry.fields));
    EXPECT_EQ(lines.json, oldJsonLine(time, entry.level, entry.message, entry.fields));
}

TEST(EntryLines, AreByteForByteTheLinesOfBefore) {
    for (const auto& entry : entries()) {
        SCOPED_TRACE(std::string(entry.what) + ": " + base::Quote(entry.message));
        expectSameLines(entry, "2024-05-01 09:30:00");
        expectSameLines(Entry{entry.what, entry.level, entry.message, sortedByKey(entry.fields)},
                        "2024-05-01 09:30:00");
    }
}

// The fallback time has the same width; a time of another width (years past 9999 or before 1000)
// still gives the lines of before.
TEST(EntryLines, TakeTimesOfEveryWidth) {
    const Entry entry{"", Level::Info, "<x> y", {Field{"@timestamp", Value::Text("t t")}}};
    for (const char* time : {"0000-00-00 00:00:00", "10000-01-01 00:00:00", "999-01-01 00:00:00",
                             "-1-01-01 00:00:00"}) {
        SCOPED_TRACE(time);
        expectSameLines(entry, time);
    }
}

// Random entries from fragments that need escaping, bytes of every value and the ends of UTF-8
// sequences, so that the two escapers meet inputs nobody thought of.
TEST(EntryLines, RandomEntriesGiveTheLinesOfBefore) {
    std::mt19937 random(20240501);
    const std::vector<std::string> pieces = {
        "a",        " ",    "\"",       "\\",       "=",       "<",     ">",    "&",    "\n",
        "\x01",     "\x7f", "中",       "\xE2\x80", "\xA8",    "\xA9",  "\xE2", "\x80", "\xF0\x9F",
        "\xED\xA0", "\xC3", "\xF4\x90", "@",        "fields.", "level", "\xFF"};
    const auto text = [&] {
        std::string s;
        const int n = static_cast<int>(random() % 12);
        for (int i = 0; i < n; ++i) {
            if (random() % 4 == 0) {
                s += static_cast<char>(random() % 256);
            } else {
                s += pieces[random() % pieces.size()];
            }
        }
        return s;
    };
    const auto value = [&](auto&& self, int depth) -> Value {
        switch (random() % 8) {
            case 0:
                return Value::Null();
            case 1:
                return Value::Int(static_cast<int64_t>(random()) - (1 << 30));
            case 2:
                return Value::Float(static_cast<double>(random()) / 1024);
            case 3:
                return Value::ErrorText(text());
            case 4:
                return Value::Duration(std::chrono::nanoseconds(random()));
            case 5:
                if (depth < 2) {
                    std::vector<Value> items;
                    for (int i = static_cast<int>(random() % 4); i > 0; --i)
                        items.push_back(self(self, depth + 1));
                    return Value::List(std::move(items));
                }
                [[fallthrough]];
            default:
                return Value::Text(text());
        }
    };
    for (int round = 0; round < 3000; ++round) {
        Entry entry{"random", static_cast<Level>(random() % 6), text(), {}};
        for (int i = static_cast<int>(random() % 5); i > 0; --i) {
            const char* own[] = {"@level", "@message", "@timestamp"};
            std::string key = random() % 5 == 0 ? own[random() % 3] : text();
            entry.fields.push_back(Field{std::move(key), value(value, 0)});
        }
        expectSameLines(entry, "2024-05-01 09:30:00");
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "message " << base::Quote(entry.message);
            return;
        }
    }
}

// The whole table through the logger: standard error and the file get the lines of before, with
// the fields sorted by key and each entry's own time.
TEST(EntryLines, LoggerWritesTheLinesOfBefore) {
    ilogtest::UseTestZone();
    support::TempDir home{"ilog-test"};
    ilogtest::FakeClock clock;
    ilog::InitLogger(home.str(), clock.clock());

    std::string wantText;
    std::string wantJson;
    auto t = ilogtest::LocalTime(2024, 5, 1, 23, 59, 50);
    testing::internal::CaptureStderr();
    for (const auto& entry : entries()) {
        clock.set(t);
        const std::string time = ilog::LocalTimeText(t);
        const auto fields = sortedByKey(entry.fields);
        wantText += oldTextLine(time, entry.level, entry.message, fields);
        wantJson += oldJsonLine(time, entry.level, entry.message, fields);
        ilog::Write(entry.level, entry.message, entry.fields);
        t += 90ms;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_LT(t, ilogtest::LocalTime(2024, 5, 2, 0, 0, 0)) << "the entries fill one day's file";

    EXPECT_EQ(err, wantText);
    EXPECT_EQ(support::ReadFile(support::LogFolder(home.path()) / "whatsinfo.20240501.log"),
              wantJson);
}

}  // namespace
