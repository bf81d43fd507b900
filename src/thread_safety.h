// Which lock guards which data, and which thread alone may touch what, said so that clang checks
// it (-Wthread-safety, an error in the clang build): a field GUARDED_BY a lock may be read or
// written only while it is held, a function that REQUIRES it only be called so. Other compilers
// see none of it. The standard library's mutex carries no such marks, hence Mutex and MutexLock.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define KAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KAVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KAVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KAVO_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) KAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KAVO_THREAD_ANNOTATION(assert_capability(x))

namespace kavo {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, and lets a condition variable wait on it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the lock for a while, to do something slow that needs none of its data.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // The lock is let go while cv waits and held again when these return.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <typename Clock, typename Duration>
  void wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> when) {
    cv.wait_until(lock_, when);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The one thread that may touch some data: the thread that made this. Data marked
// GUARDED_BY(it) is touched only in functions that REQUIRE it or have checked it with
// check(), which a debug build asserts.
class CAPABILITY("thread") OwnerThread {
 public:
  OwnerThread() : id_(std::this_thread::get_id()) {}
  void check() const ASSERT_CAPABILITY(this) { assert(std::this_thread::get_id() == id_); }

 private:
  [[maybe_unused]] std::thread::id id_;  // read only by the assertion
};

}  // namespace kavo
