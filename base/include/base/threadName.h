// Names of threads, so that `top -H`, a debugger or a sampling profile shows who is busy.
//
// A name says what the thread is for and, for the threads of one account's session, whose it is:
// "<role>/<the last 8 digits of the account's phone number>", say "wa-io/38001380". Linux keeps 15
// bytes of a name, so roles are at most 6 characters; the last digits are the ones that tell apart
// the accounts of one machine, which often share country and operator prefixes.
//
// A thread is named from inside itself: macOS can name only the calling thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The bytes a thread name keeps (Linux refuses longer ones), not counting the terminating NUL.
inline constexpr std::size_t kThreadNameBytes = 15;
// The digits of the account that a session thread's name carries.
inline constexpr std::size_t kAccountDigits = 8;

// name cut to kThreadNameBytes, never inside a UTF-8 sequence.
inline std::string_view TruncatedThreadName(std::string_view name) {
    if (name.size() <= kThreadNameBytes)
        return name;
    std::size_t end = kThreadNameBytes;
    // Back over continuation bytes (10xxxxxx) to the start of the sequence that does not fit.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

// The name of a thread of role that works for account (a phone number): "role/<its last
// kAccountDigits characters>", or role alone while there is no account (a device not yet paired).
inline std::string AccountThreadName(std::string_view role, std::string_view account) {
    if (account.empty())
        return std::string(role);
    if (account.size() > kAccountDigits)
        account.remove_prefix(account.size() - kAccountDigits);
    std::string name(role);
    name += '/';
    name += account;
    return name;
}

// Names the calling thread (cut as TruncatedThreadName does). A name is a help to whoever looks:
// a system that refuses it changes nothing else, so nothing is reported.
inline void NameThisThread(std::string_view name) {
    const std::string cut(TruncatedThreadName(name));
#if defined(__APPLE__)
    (void)pthread_setname_np(cut.c_str());
#elif defined(__linux__)
    (void)pthread_setname_np(pthread_self(), cut.c_str());
#else
    (void)cut;
#endif
}

// The calling thread's name; empty where the system keeps none.
inline std::string ThisThreadName() {
#if defined(__APPLE__) || defined(__linux__)
    char buffer[64] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0)
        return buffer;
#endif
    return {};
}

// Names the calling thread after its role and, once it is known, the account it works for; gives
// the thread its earlier name back when it goes out of scope (a connection's thread serves other
// requests after an event stream). Lives on the thread it names.
class AccountThread {
  public:
    explicit AccountThread(std::string role) : role_(std::move(role)), before_(ThisThreadName()) {
        NameThisThread(role_);
    }
    ~AccountThread() {
        if (!before_.empty())
            NameThisThread(before_);
    }
    AccountThread(const AccountThread&) = delete;
    AccountThread& operator=(const AccountThread&) = delete;

    // Adds the account to the name the first time one is given; the account of a session never
    // changes, so later calls cost nothing.
    void SetAccount(std::string_view account) {
        if (named_ || account.empty())
            return;
        named_ = true;
        NameThisThread(AccountThreadName(role_, account));
    }
    // False until SetAccount was given an account: a caller asks for the account only until then.
    bool HasAccount() const { return named_; }

  private:
    std::string role_;
    std::string before_;
    bool named_ = false;
};

}  // namespace base
