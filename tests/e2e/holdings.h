// What the service holds at rest, compared between two reads of /proc/<pid>/: its threads and
// descriptors must be where they were, but for the database's connections, which the store's pool
// keeps open (up to its bound) once a burst has needed them.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/procStats.h"

namespace e2e {

// The most connections the database has open at once: the store's pool opens at most 32 and keeps
// up to 8 idle, the client library's device store has one. SQLite also keeps the descriptor of a
// connection that closed while others hold their locks on the file, for the next one it opens, so
// the file holds as many descriptors as connections were ever open at once.
inline constexpr int kDatabaseConnections = 33;

// Whether resident memory tells anything: AddressSanitizer keeps freed memory in its quarantine
// (256 MiB) before it reuses any, and ThreadSanitizer's shadow grows with every address touched,
// so a sanitized service grows whether or not it leaks; AddressSanitizer's leak check at exit
// covers memory there.
inline constexpr bool kMemoryIsMeasurable =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// The threads of after equal those of before, and so do its descriptors other than those of the
// database under home (the file, its log and its shared memory), which stay within the bound.
inline void ExpectSameHoldings(const support::ProcStats& before, const support::ProcStats& after,
                               const std::string& home) {
    const std::string db = home + "/brevant/whatsAppV4.db";
    const auto besidesDb = [&](const support::ProcStats& s) {
        return s.Descriptors - support::DescriptorsOf(s, db);
    };
    EXPECT_EQ(after.Threads, before.Threads) << support::ProcStatsChange(before, after);
    EXPECT_EQ(besidesDb(after), besidesDb(before)) << support::ProcStatsChange(before, after);
    EXPECT_LE(support::DescriptorsOf(after, db), 2 * kDatabaseConnections + 1)
        << support::ProcStatsChange(before, after);
}

}  // namespace e2e
