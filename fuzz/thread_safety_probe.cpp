// Compiled by the thread-safety test, never linked: every line marked
// "violation" must be reported by clang's analysis, and no other line. It
// shows that the annotations of core/mutex.h make an unguarded access fail
// the build.
#include <condition_variable>

#include "core/mutex.h"

namespace {

class Account {
 public:
  void Deposit(int amount) {
    korvel::MutexLock lock(mu_);
    balance_ += amount;
  }
  int Peek() const { return balance_; }  // violation
  void Unsafe() { AddLocked(1); }        // violation
  void Relock() {
    korvel::MutexLock lock(mu_);
    lock.Unlock();
    ++balance_;  // violation
    lock.Lock();
    ++balance_;
  }
  void Wait() {
    korvel::MutexLock lock(mu_);
    changed_.wait(lock, [this] {
      mu_.AssertHeld();
      return balance_ > 0;
    });
  }

 private:
  void AddLocked(int amount) KORVEL_REQUIRES(mu_) { balance_ += amount; }

  mutable korvel::Mutex mu_;
  std::condition_variable_any changed_;
  int balance_ KORVEL_GUARDED_BY(mu_) = 0;
};

class Directory {
 public:
  int Read() const {
    korvel::ReaderMutexLock lock(mu_);
    return entries_;
  }
  void WriteShared() {
    korvel::ReaderMutexLock lock(mu_);
    entries_ = 1;  // violation
  }
  void Write() {
    korvel::WriterMutexLock lock(mu_);
    entries_ = 2;
  }

 private:
  mutable korvel::SharedMutex mu_;
  int entries_ KORVEL_GUARDED_BY(mu_) = 0;
};

}  // namespace
