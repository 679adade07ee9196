// Clang's thread-safety analysis as macros of our own: which mutex guards a
// member, which a function needs, takes or gives back. The clang
// configuration checks them with -Wthread-safety; with any other compiler
// they expand to nothing. Capabilities come from core/mutex.h, since the
// standard library's mutexes carry no annotations.
#pragma once

#if defined(__clang__)
#define KORVEL_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define KORVEL_THREAD_ANNOTATION_(x)
#endif

// A type that is a lock ("mutex"), or an object that holds one for a scope.
#define KORVEL_CAPABILITY(name) KORVEL_THREAD_ANNOTATION_(capability(name))
#define KORVEL_SCOPED_CAPABILITY KORVEL_THREAD_ANNOTATION_(scoped_lockable)

// A member read or written only with the lock held (shared is enough to read).
#define KORVEL_GUARDED_BY(x) KORVEL_THREAD_ANNOTATION_(guarded_by(x))
// A pointer whose pointee is guarded (the pointer itself is not).
#define KORVEL_PT_GUARDED_BY(x) KORVEL_THREAD_ANNOTATION_(pt_guarded_by(x))

// Lock order between mutexes, for the analysis' optional checks.
#define KORVEL_ACQUIRED_AFTER(...) KORVEL_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define KORVEL_ACQUIRED_BEFORE(...) KORVEL_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))

// The caller holds the lock (exclusively, or at least shared).
#define KORVEL_REQUIRES(...) KORVEL_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define KORVEL_REQUIRES_SHARED(...) KORVEL_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))

// The function takes the lock and returns with it held, or gives it back.
#define KORVEL_ACQUIRE(...) KORVEL_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define KORVEL_ACQUIRE_SHARED(...) KORVEL_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define KORVEL_RELEASE(...) KORVEL_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define KORVEL_RELEASE_SHARED(...) KORVEL_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define KORVEL_RELEASE_GENERIC(...) KORVEL_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define KORVEL_TRY_ACQUIRE(...) KORVEL_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define KORVEL_TRY_ACQUIRE_SHARED(...) KORVEL_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock (the function takes it itself).
#define KORVEL_EXCLUDES(...) KORVEL_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// Tells the analysis the lock is held where it cannot see it taken.
#define KORVEL_ASSERT_CAPABILITY(x) KORVEL_THREAD_ANNOTATION_(assert_capability(x))
#define KORVEL_ASSERT_SHARED_CAPABILITY(x) KORVEL_THREAD_ANNOTATION_(assert_shared_capability(x))

// The function returns a reference to the lock.
#define KORVEL_RETURN_CAPABILITY(x) KORVEL_THREAD_ANNOTATION_(lock_returned(x))

// Leaves a function out of the analysis; every use says why.
#define KORVEL_NO_THREAD_SAFETY_ANALYSIS KORVEL_THREAD_ANNOTATION_(no_thread_safety_analysis)
