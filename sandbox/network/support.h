// Small helpers of the network: its clock, random names, signature checks and its error line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sandbox {

// The network's clock, epoch milliseconds and seconds.
int64_t nowMs();
int64_t nowSec();

// The longest delay a control call may ask for: a day is "never" for any client with a time-out,
// and longer ones would only overflow the timers.
inline constexpr int64_t kMaxDelayMs = 24LL * 3600 * 1000;

// Random lower-case hex of that many random bytes (twice as many characters).
std::string randomHex(std::size_t bytes);
// n random decimal digits, the first never 0.
std::string randomDigits(std::size_t n);
// n random bytes.
std::string randomBytes(std::size_t n);

// True when sig is a valid Ed25519 signature of data by the raw 32-byte public key pub.
bool verifyEd25519(const std::string& pub, const std::string& data, const std::string& sig);

// ASCII letters compared without regard to case, as HTTP header names and tokens are.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Writes bytes to path through a temporary file beside it (path + ".tmp"), flushed to the disk,
// and a rename, so that a crash mid-write leaves the previous file whole or none at all.
std::expected<void, std::string> writeAtomically(const std::string& path, const std::string& bytes);

// Writes "sandbox: <text>" as one line to standard error.
void logLine(const std::string& text);

}  // namespace sandbox
