// Objects shared by name between our processes: named mutexes (a lock file held with flock),
// named auto-reset events (POSIX named semaphores) and named shared memory. Every object is made
// with mode 0600, so only the owner can hold, post, read or wipe it.
#pragma once

#include <cstddef>
#include <string>

namespace nvk::platform {

// The folder of the lock files. As root: $XDG_RUNTIME_DIR only when root owns it with mode 0700,
// else /run/norvikware; any other user: $XDG_RUNTIME_DIR when it is a folder of theirs, else
// /tmp/norvikware-<uid>. The folder is made (0700) when missing.
std::string RuntimeDir();
// Test seam: an empty string restores the rule above.
void SetRuntimeDirOverride(const std::string& dir);

// A name of the system ("NORVIK_{...}", "/NVK_Crash_{...}") made fit for a file or POSIX object
// name: '/' and NUL become '_', at most 200 bytes.
std::string CleanObjectName(const std::string& name);

// The name itself; in the test-output mode (NVK_TEST_OUTPUT set) the name with a mark of that
// folder, so that the programs of tests run side by side never post to, or empty, each other's
// objects. The launcher and the program it starts see the same folder and agree on the name.
std::string TestScopedName(const std::string& name);

// A named mutex. The lock lives as long as the object (or the process): a holder that dies
// frees it, so there is no "abandoned" state. The lock file is never followed when it is a
// symbolic link and never waited on when it is not a regular file.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Opens (creating) the lock file of the name in RuntimeDir(). False when it cannot be used.
  bool Open(const std::string& name);
  // Waits for the lock up to timeoutMs (negative: for ever). False on time-out or failure.
  bool Acquire(int timeoutMs);
  void Release();
  bool IsOpen() const { return m_fd >= 0; }
  bool Held() const { return m_held; }
  void Close();

 private:
  int m_fd = -1;
  bool m_held = false;
};

// A named auto-reset event: a POSIX named semaphore, posted by one process, consumed by another.
class NamedSemaphore {
 public:
  NamedSemaphore() = default;
  ~NamedSemaphore();
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // Creates or opens the semaphore ("/Name", mode 0600). Not async-signal-safe.
  bool Open(const std::string& name);
  bool IsOpen() const { return m_sem != nullptr; }
  // Sets the event. Async-signal-safe.
  bool Post() noexcept;
  // Takes one post when there is one.
  bool TryWait() noexcept;
  // Takes every pending post; the number taken.
  int Drain() noexcept;
  void Close();
  // Removes the name (the object lives on while open).
  static void Unlink(const std::string& name);

 private:
  void* m_sem = nullptr;
};

// A named shared-memory area (shm_open + a shared map of the whole size).
class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // create: makes the object (0600) when missing and sizes it; else opens an existing one, which
  // must be at least size bytes. False when it cannot be made, opened or mapped; errors() tells
  // which step failed.
  enum class Failure { None, Open, Map };
  bool Open(const std::string& name, std::size_t size, bool create);
  void* Data() const { return m_data; }
  std::size_t Size() const { return m_size; }
  Failure LastFailure() const { return m_failure; }
  void Close();
  static void Unlink(const std::string& name);

 private:
  void* m_data = nullptr;
  std::size_t m_size = 0;
  Failure m_failure = Failure::None;
};

}  // namespace nvk::platform
