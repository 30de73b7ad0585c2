/*
 * Turns command-line arguments into an Options value, or into an error text for the first argument
 * that can't be used. ParseOptions splits each argument into a name and a value and looks the name
 * up in a table, whose entry checks the value and stores it in one member of Options. The entries
 * for numbers are closures built around a pointer to the member, so one range check serves several
 * options. Failures travel back as std::unexpected and nothing is printed here.
 */
#include "sandbox/options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace sandbox {

namespace {

std::expected<long long, std::string> number(const std::string& name, const std::string& text,
                                             long long low, long long high) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end check is what rejects
    // "80x". It takes no leading space or plus sign, and a value too large for long long comes
    // back in ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::unexpected("--" + name + " must be a number from " + std::to_string(low) +
                               " to " + std::to_string(high) + ", not \"" + text + "\"");
    }
    return value;
}

// "12.5" as a number: digits with at most one point, nothing else. Written out because not every
// standard library reads floating-point numbers with from_chars (libc++ does not).
std::optional<double> plainDecimal(std::string_view text) {
    double value = 0;
    double scale = 1;
    // Once set, a second point falls through to the last branch, so "1.2.3" is refused.
    bool point = false;
    bool digit = false;
    for (const char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
            // For "12.5" the value goes 1, 12, and after the point scale becomes 0.1 and adds 5 *
            // 0.1, giving 12.5.
            if (point) {
                scale /= 10;
                value += (c - '0') * scale;
            } else {
                value = value * 10 + (c - '0');
            }
        } else {
            return std::nullopt;
        }
    }
    // Without a digit, as in "" or ".", there is no number; ".5" and "5." both pass.
    return digit ? std::optional(value) : std::nullopt;
}

// A positive number of seconds up to a day; fractions allowed ("0.25"), but no sign, exponent
// or special value ("inf", "nan"), so that a typo is not read as something else.
std::expected<double, std::string> seconds(const std::string& name, const std::string& text) {
    constexpr double kHigh = 86400;
    const auto value = plainDecimal(text);
    // A very long run of digits grows at most to infinity, which the upper bound refuses.
    if (!value || *value <= 0 || *value > kHigh) {
        return std::unexpected("--" + name + " must be a number of seconds above 0 and up to " +
                               std::to_string(static_cast<int>(kHigh)) + ", not \"" + text + "\"");
    }
    return *value;
}

using Apply = std::function<std::expected<void, std::string>(Options&, const std::string&)>;

Apply port(uint16_t Options::*field, std::string name) {
    return [field, name](Options& o, const std::string& v) -> std::expected<void, std::string> {
        auto n = number(name, v, 0, 65535);
        if (!n)
            return std::unexpected(n.error());
        // The range check above makes this narrowing lossless.
        o.*field = static_cast<uint16_t>(*n);
        return {};
    };
}

// Zero is refused here, unlike for a port.
Apply count(int Options::*field, std::string name) {
    return [field, name](Options& o, const std::string& v) -> std::expected<void, std::string> {
        auto n = number(name, v, 1, 86400);
        if (!n)
            return std::unexpected(n.error());
        o.*field = static_cast<int>(*n);
        return {};
    };
}

Apply duration(double Options::*field, std::string name) {
    return [field, name](Options& o, const std::string& v) -> std::expected<void, std::string> {
        auto n = seconds(name, v);
        if (!n)
            return std::unexpected(n.error());
        o.*field = *n;
        return {};
    };
}

// Built on the first call and shared afterwards. Each numeric entry repeats its key as the name
// used in error texts, so the two must be kept the same.
const std::map<std::string, Apply>& table() {
    static const std::map<std::string, Apply> options = {
        {"port", port(&Options::Port, "port")},
        {"backend-port", port(&Options::BackendPort, "backend-port")},
        {"state",
         [](Options& o, const std::string& v) -> std::expected<void, std::string> {
             if (v.empty())
                 return std::unexpected(std::string("--state needs a folder"));
             o.StateDir = v;
             return {};
         }},
        {"qr-first-seconds", duration(&Options::QrFirstSeconds, "qr-first-seconds")},
        {"qr-next-seconds", duration(&Options::QrNextSeconds, "qr-next-seconds")},
        {"qr-codes", count(&Options::QrCodes, "qr-codes")},
    };
    return options;
}

}  // namespace

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on, so a bad argument after --help still gives an error.
            options.Help = true;
            continue;
        }
        if (!arg.starts_with("--"))
            return std::unexpected("unexpected argument \"" + arg + "\"");
        std::string name = arg.substr(2);
        std::string value;
        // Only the first "=" splits, so "--state=a=b" gives the value "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even if it starts with "--"; the
            // increment keeps the loop from reading it again as an option.
            value = args[++i];
        } else {
            return std::unexpected("--" + name + " needs a value");
        }
        auto it = table().find(name);
        if (it == table().end())
            return std::unexpected("unknown option --" + name);
        // A repeated option overwrites the earlier value, so the last one wins.
        if (auto applied = it->second(options, value); !applied)
            return std::unexpected(applied.error());
    }
    return options;
}

// This text is separate from the table, so a new option has to be added in both.
std::string Usage() {
    return "usage: wa-sandbox [--port 23116] [--backend-port 23117] [--state DIR]\n"
           "                  [--qr-first-seconds 60] [--qr-next-seconds 20] [--qr-codes 6]\n"
           "The --qr-*-seconds options take fractions (0.5); --qr-codes a whole number.\n"
           "--state DIR keeps the world in DIR/world.json across restarts.\n"
           "A port of 0 picks a free one. The first line on standard output is\n"
           "\"listening <port> <backend-port>\" once both ports accept connections.\n";
}

}  // namespace sandbox
