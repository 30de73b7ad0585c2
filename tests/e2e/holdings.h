// What the service holds at rest, compared between two reads of /proc/<pid>/: its threads and
// descriptors must be where they were, but for the database's connections, which the store's pool
// keeps open (up to its bound) once a burst has needed them.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/procStats.h"

namespace e2e {

// The most connections the database has open at once: the store's pool opens at most 32 and keeps
// up to 8 idle, the client library's device store has one. SQLite also keeps the descriptor of a
// connection that closed while others hold their locks on the file, for the next one it opens, so
// the file holds as many descriptors as connections were ever open at once.
inline constexpr int kDatabaseConnections = 33;

// The service's HTTP client keeps up to 4 handles between calls (to the backend, to picture
// servers), each with its connection and libcurl's two wake-up sockets; they come and go with the
// calls and their idle limit, so a read may hold up to that many sockets more or fewer than
// another. A leak of one socket a session or a cycle is far beyond it.
inline constexpr int kKeptHttpSockets = 4 * 3;

// Whether resident memory tells anything: AddressSanitizer keeps freed memory in its quarantine
// (256 MiB) before it reuses any, and ThreadSanitizer's shadow grows with every address touched,
// so a sanitized service grows whether or not it leaks; AddressSanitizer's leak check at exit
// covers memory there.
// g++ names the sanitizers with macros, clang answers __has_feature.
#if defined(__has_feature)
#define KESTRUNE_CLANG_SANITIZED \
    (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
#define KESTRUNE_CLANG_SANITIZED 0
#endif
inline constexpr bool kMemoryIsMeasurable =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || KESTRUNE_CLANG_SANITIZED
    false;
#else
    true;
#endif

// Threads that a sanitizer's runtime starts in the program beside its own: ThreadSanitizer's
// background thread, which carries the program's name since nothing of ours starts it.
#if defined(__has_feature)
#define KESTRUNE_CLANG_TSAN __has_feature(thread_sanitizer)
#else
#define KESTRUNE_CLANG_TSAN 0
#endif
inline constexpr int kRuntimeThreads =
#if defined(__SANITIZE_THREAD__) || KESTRUNE_CLANG_TSAN
    1;
#else
    0;
#endif

// The threads of after equal those of before, and so do its descriptors other than those of the
// database under home (the file, its log and its shared memory), which stay within the bound, and
// than the HTTP client's kept connections.
inline void ExpectSameHoldings(const support::ProcStats& before, const support::ProcStats& after,
                               const std::string& home) {
    const std::string db = home + "/brevant/whatsAppV4.db";
    const auto besidesDb = [&](const support::ProcStats& s) {
        return s.Descriptors - support::DescriptorsOf(s, db);
    };
    EXPECT_EQ(after.Threads, before.Threads) << support::ProcStatsChange(before, after);
    EXPECT_LE(std::abs(besidesDb(after) - besidesDb(before)), kKeptHttpSockets)
        << support::ProcStatsChange(before, after);
    EXPECT_LE(support::DescriptorsOf(after, db), 2 * kDatabaseConnections + 1)
        << support::ProcStatsChange(before, after);
}

}  // namespace e2e
