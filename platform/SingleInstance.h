// One running copy per machine: a named lock held for the life of the process, and the channel
// through which a second copy asks the first to come forward.
//
// The lock is an flock on a file in the runtime folder; the kernel drops it when the holder
// ends, however it ends, so a crashed copy never blocks the next start. The channel is a local
// datagram socket beside the lock: the copy that holds the lock listens, a second copy sends the
// one word "raise".
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/NamedObjects.h"

namespace nvk::platform {

class SingleInstanceLock {
 public:
  enum class State { Acquired, HeldElsewhere, Unavailable };

  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Takes the named lock (NamedLock, in RuntimeDir()) without waiting. Unavailable when the
  // lock file cannot be made (the caller runs anyway).
  State Acquire(const std::string& name);
  // The lock is kept until the object dies (the program keeps it for its whole life).
  void Release();
  bool Held() const { return m_lock.Held(); }

 private:
  NamedLock m_lock;
};

// The activation channel's socket path for a lock name: beside the lock, in RuntimeDir().
std::string ActivationSocketPath(const std::string& name);

// The largest datagram the listener reads whole; longer ones are dropped.
inline constexpr size_t kActivationMaxMessage = 64;

class ActivationListener {
 public:
  ActivationListener() = default;
  ~ActivationListener();  // stops the thread and removes the socket
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

  // Binds the socket (replacing a stale one: only the lock holder listens) and starts the
  // listening thread; onRaise runs on that thread for every exact "raise". False when the
  // socket cannot be made.
  bool Start(const std::string& name, std::function<void()> onRaise);
  void Stop();
  // Datagrams seen and dropped (anything but "raise"), for tests.
  int Dropped() const { return m_dropped.load(); }

 private:
  void Run();

  int m_fd = -1;
  int m_wake[2] = {-1, -1};
  std::string m_path;
  std::function<void()> m_onRaise;
  std::thread m_thread;
  std::atomic<int> m_dropped{0};
};

// Sends "raise" to the listener of that name; false when nobody listens.
bool SendActivation(const std::string& name);

}  // namespace nvk::platform
