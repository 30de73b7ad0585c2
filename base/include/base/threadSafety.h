// Lock rules that the compiler checks: clang's thread-safety analysis (-Wthread-safety) proves that
// data marked GUARDED_BY(mu) is touched only with mu held, and that a function marked REQUIRES(mu)
// is called only with it held. The macros are empty for compilers without the attributes (g++), so
// they cost nothing there.
//
// std::mutex carries no annotations in libstdc++, so the analysis cannot see it: state it guards
// uses base::Mutex and base::MutexLock instead (or base::Guarded, which binds a value to its lock
// by type). Data that one thread alone touches (an I/O thread's own state) is GUARDED_BY a
// ThreadRole that the code running on that thread asserts at its entry points.
#pragma once

#include <mutex>

#if defined(__has_attribute)
#if __has_attribute(capability) && __has_attribute(guarded_by)
#define KESTRUNE_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef KESTRUNE_THREAD_ANNOTATION
#define KESTRUNE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRUNE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRUNE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRUNE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRUNE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTRUNE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUNE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESTRUNE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUNE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRUNE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KESTRUNE_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KESTRUNE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRUNE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  private:
    friend class MutexLock;
    template <class T>
    friend class Guarded;
    std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: Unlock and Lock let go of it and take it
// again within the scope, and the waits of a std::condition_variable take it through Native. A
// condition's predicate is a lambda of its own to the analysis: it says REQUIRES(mu) to read the
// guarded fields.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // For std::condition_variable's waits, which let go of the lock and take it again.
    std::unique_lock<std::mutex>& Native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

// A role that one thread plays, such as a connection's I/O thread. It locks nothing: the data that
// only that thread touches is GUARDED_BY the role, the functions that run there REQUIRE it, and
// the places where the thread's work begins (a handler posted to it, a coroutine it runs) call
// Assert, which tells the analysis that the caller runs in that role and checks nothing at run
// time.
class CAPABILITY("role") ThreadRole {
  public:
    void Assert() const ASSERT_CAPABILITY(this) {}
};

}  // namespace base
