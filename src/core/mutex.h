// Mutexes the thread-safety analysis can follow: Mutex and SharedMutex
// wrap the standard ones with annotations, MutexLock, ReaderMutexLock and
// WriterMutexLock hold them for a scope. The locks are BasicLockable, so
// std::condition_variable_any waits on them as on std::unique_lock; a
// predicate the wait calls runs with the mutex held, which the analysis
// cannot see: it says so with AssertHeld. Same cost as the standard types.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace korvel {

class KORVEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KORVEL_ACQUIRE() { mu_.lock(); }
  void Unlock() KORVEL_RELEASE() { mu_.unlock(); }
  bool TryLock() KORVEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For code the analysis does not see into (a wait predicate): the caller
  // holds the mutex. Checks nothing at run time.
  void AssertHeld() const KORVEL_ASSERT_CAPABILITY(this) {}

  // Lockable, for std::scoped_lock and std::condition_variable_any.
  void lock() KORVEL_ACQUIRE() { mu_.lock(); }
  void unlock() KORVEL_RELEASE() { mu_.unlock(); }
  bool try_lock() KORVEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class KORVEL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() KORVEL_ACQUIRE() { mu_.lock(); }
  void Unlock() KORVEL_RELEASE() { mu_.unlock(); }
  void LockShared() KORVEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() KORVEL_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const KORVEL_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const KORVEL_ASSERT_SHARED_CAPABILITY(this) {}

  // Lockable and SharedLockable, for the standard lock helpers.
  void lock() KORVEL_ACQUIRE() { mu_.lock(); }
  void unlock() KORVEL_RELEASE() { mu_.unlock(); }
  void lock_shared() KORVEL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() KORVEL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock give it
// back and take it again within the scope; lock and unlock are the same
// for std::condition_variable_any, which releases the mutex while it waits.
class KORVEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KORVEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KORVEL_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() KORVEL_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() KORVEL_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void lock() KORVEL_ACQUIRE() { Lock(); }
  void unlock() KORVEL_RELEASE() { Unlock(); }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively for a scope.
class KORVEL_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) KORVEL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() KORVEL_RELEASE() {
    if (held_) mu_.Unlock();
  }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

  void Lock() KORVEL_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  void Unlock() KORVEL_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void lock() KORVEL_ACQUIRE() { Lock(); }
  void unlock() KORVEL_RELEASE() { Unlock(); }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for a scope.
class KORVEL_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) KORVEL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderMutexLock() KORVEL_RELEASE() {
    if (held_) mu_.UnlockShared();
  }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

  void Lock() KORVEL_ACQUIRE_SHARED() {
    mu_.LockShared();
    held_ = true;
  }
  void Unlock() KORVEL_RELEASE_SHARED() {
    held_ = false;
    mu_.UnlockShared();
  }
  void lock() KORVEL_ACQUIRE_SHARED() { Lock(); }
  void unlock() KORVEL_RELEASE_SHARED() { Unlock(); }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

}  // namespace korvel
