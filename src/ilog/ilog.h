// The process-wide logger. Every entry goes to standard error as a text line and to the daily
// JSON log file under <home>/brevant/log/. Any thread may log at any time; entries are written
// whole and one at a time. Logging never throws and never fails the operation that logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ilog {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug };

// A value handed to Log/Error or carried as an entry field. The printf-style formatter renders it
// according to its verb, and the JSON sink writes it as a typed value.
class Value {
  public:
    enum class Kind { Null, Bool, Int, Uint, Float, Text, Error, Duration, List };

    Value() = default;
    static Value Null() { return Value(); }
    static Value Bool(bool b);
    static Value Int(int64_t i);
    static Value Uint(uint64_t u);
    static Value Float(double d);
    static Value Text(std::string s);
    static Value ErrorText(std::string s);  // an error, shown by its text
    static Value Duration(std::chrono::nanoseconds d);
    static Value List(std::vector<Value> items);

    Kind kind() const { return kind_; }
    bool asBool() const { return b_; }
    int64_t asInt() const { return i_; }
    uint64_t asUint() const { return u_; }
    double asFloat() const { return d_; }
    const std::string& asText() const { return s_; }  // Text and Error
    std::chrono::nanoseconds asDuration() const { return std::chrono::nanoseconds(i_); }
    const std::vector<Value>& asList() const { return list_; }

  private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string s_;
    std::vector<Value> list_;
};

namespace detail {
template <class T>
concept HasStringMember = requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasWhat = requires(const T& t) {
    { t.what() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasMessage = requires(const T& t) {
    { t.message() } -> std::convertible_to<std::string>;
    t.value();
};
template <class T>
concept IsRange = requires(const T& t) {
    t.begin();
    t.end();
}
&&!std::is_convertible_v<T, std::string_view>;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

// Turns any loggable value into a Value: booleans, integers, floating-point numbers, texts,
// exceptions and error codes (as errors), durations, optionals (empty is null), ranges (as lists)
// and any type with a String() member.
template <class T>
Value MakeValue(const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, Value>) {
        return v;
    } else if constexpr (std::is_null_pointer_v<D>) {
        return Value::Null();
    } else if constexpr (std::is_pointer_v<std::remove_cvref_t<T>> &&
                         std::is_convertible_v<const D&, std::string_view>) {
        // A C string that may be null; arrays (string literals) take the branch below.
        return v ? Value::Text(std::string(v)) : Value::Null();
    } else if constexpr (std::is_same_v<D, bool>) {
        return Value::Bool(v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return Value::Int(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
        return Value::Uint(static_cast<uint64_t>(v));
    } else if constexpr (std::is_enum_v<D>) {
        return Value::Int(static_cast<int64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        return Value::Float(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        return Value::Text(std::string(std::string_view(v)));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
        return Value::Text(v.string());
    } else if constexpr (detail::IsDuration<D>::value) {
        return Value::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else if constexpr (detail::IsOptional<D>::value) {
        return v ? MakeValue(*v) : Value::Null();
    } else if constexpr (detail::HasWhat<D>) {
        return Value::ErrorText(std::string(v.what()));
    } else if constexpr (detail::HasMessage<D>) {
        return Value::ErrorText(v.message());
    } else if constexpr (detail::HasStringMember<D>) {
        return Value::Text(std::string(v.String()));
    } else if constexpr (detail::IsRange<D>) {
        std::vector<Value> items;
        if constexpr (requires { v.size(); })
            items.reserve(v.size());
        for (const auto& item : v)
            items.push_back(MakeValue(item));
        return Value::List(std::move(items));
    } else {
        static_assert(sizeof(D) == 0, "this type cannot be logged");
    }
}

// printf-style formatting with the verbs the service's log texts use: %s (the value as text),
// %d (decimal integer), %v (the value's default text form), %w (an error's text), %t (a boolean)
// and %% for a percent sign. A verb without a value, a value without a verb and a verb that does
// not fit its value are written out visibly ("%!d(MISSING)", "%!(EXTRA ...)", "%!d(string=x)"),
// never dropped and never a crash.
//
// Default text forms: null "<nil>", booleans true/false, floating-point numbers in their
// shortest form (1.5, 3, 1e+06), durations like "1.5s" or "2h3m0s", lists "[a b c]" with the verb
// applied to every item. Flags "-" (left-justify), "0" (zero padding) and "+" (sign), a width and,
// for texts, a precision (maximum characters) are understood, so "%-8s" or "%05d" work as expected.
// Any thread may call it; it throws nothing but std::bad_alloc.
std::string Sprintf(std::string_view format, const std::vector<Value>& args);

// The value's default text form, as %v writes it.
std::string ValueText(const Value& v);

namespace detail {
// The arguments as Values, each moved into place (a braced list would copy every one again).
template <class... A>
std::vector<Value> Values(const A&... args) {
    std::vector<Value> values;
    values.reserve(sizeof...(A));
    (values.push_back(MakeValue(args)), ...);
    return values;
}
}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    return Sprintf(format, detail::Values(args...));
}

struct Field {
    std::string key;
    Value value;
};

// Writes one entry at the given level: a text line to standard error and, once InitLogger has
// run, a JSON line to the current daily file. Panic and fatal only label the entry; they do not
// end the process. Safe from any thread; never throws: a file that cannot be written is reported
// on standard error and the entry still reaches standard error.
void Write(Level level, std::string message, std::vector<Field> fields = {});

// An info entry whose message is the format with the values substituted.
template <class... A>
void Log(std::string_view format, const A&... args) {
    Write(Level::Info, Sprintf(format, detail::Values(args...)));
}

// The same at error level.
template <class... A>
void Error(std::string_view format, const A&... args) {
    Write(Level::Error, Sprintf(format, detail::Values(args...)));
}

// The clock the logger stamps entries with and rotates by; tests replace it to cross midnight.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Builds the logger: standard error plus the daily file
// <homeDir>/brevant/log/whatsinfo.YYYYMMDD.log with the link "whatsinfo". Called once, first thing
// at start-up; before it is called, entries go to standard error only. A clock may be given for
// tests (the default is the system clock); it stamps the entries, picks the day's file and measures
// the age of old files. Calling it again replaces the previous set-up (tests use this). Opens
// nothing yet: the folder and the file are made when the first entry is written. Never throws.
void InitLogger(const std::string& homeDir, Clock clock = {});

// Whether lines on standard output may carry colour escapes: only when it is a terminal and the
// environment does not set NO_COLOR to a non-empty value. Under launchd and systemd standard
// output is a file or the journal, where escapes would be noise. Decided once, at the first call.
bool ColourOnStandardOutput();

// The local time of t as "YYYY-MM-DD HH:MM:SS" (no fraction, no zone), the form of every
// timestamp the service prints.
std::string LocalTimeText(std::chrono::system_clock::time_point t);

// The local date of t as the number YYYYMMDD (for example 20240501), the date in log file names.
int LocalDateNumber(std::chrono::system_clock::time_point t);

// The folder of the log files: <homeDir>/brevant/log, without doubled or trailing separators.
std::string LogFolder(const std::string& homeDir);

// True when name is that of a daily log file, "whatsinfo.<digits>.log" (the regular expression
// ^whatsinfo\.\d+\.log$); the link "whatsinfo" is not one.
bool IsLogFileName(std::string_view name);

}  // namespace ilog
