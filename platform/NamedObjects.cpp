/*
 * Wraps flock, POSIX semaphores and POSIX shared memory in objects that each own one system
 * handle. Each Open first closes what the object held, so an object can be reused for another
 * name, and a failed Open leaves it closed. Names go through CleanObjectName, and processes meet
 * on the same object only when their cleaned names are equal; for locks the folder from RuntimeDir
 * must agree as well. The one state shared between objects is the folder override, guarded by
 * g_runtimeLock.
 */
#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace nvk::platform {

namespace {

std::mutex g_runtimeLock;
std::string g_runtimeOverride;

// lstat does not follow links, so a symbolic link to a folder fails here. The mode must be exactly
// 0700.
bool OwnPrivateDir(const char* dir, uid_t uid) {
  struct stat st {};
  return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 0777) == 0700;
}

// Makes the folder when missing; a folder that exists must be ours and private.
bool EnsurePrivateDir(const std::string& dir, uid_t uid) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return OwnPrivateDir(dir.c_str(), uid);
}

}  // namespace

std::string RuntimeDir() {
  {
    std::lock_guard<std::mutex> guard(g_runtimeLock);
    if (!g_runtimeOverride.empty()) return g_runtimeOverride;
  }
  const uid_t uid = geteuid();
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && OwnPrivateDir(xdg, uid)) return xdg;
  std::string dir = uid == 0 ? std::string("/run/norvikware") : "/tmp/norvikware-" + std::to_string(uid);
  EnsurePrivateDir(dir, uid);
  return dir;
}

void SetRuntimeDirOverride(const std::string& dir) {
  std::lock_guard<std::mutex> guard(g_runtimeLock);
  g_runtimeOverride = dir;
}

std::string TestScopedName(const std::string& name) {
  const char* folder = std::getenv("NVK_TEST_OUTPUT");
  if (folder == nullptr || *folder == '\0') return name;
  char mark[24];
  // The mark is "_" and 16 hex digits, 18 bytes with the NUL. It depends on the folder's exact
  // spelling: "/tmp/a" and "/tmp/a/" are different texts to the hash.
  std::snprintf(mark, sizeof mark, "_%016llx",
                static_cast<unsigned long long>(std::hash<std::string>{}(folder)));
  return name + mark;
}

std::string CleanObjectName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (out.size() >= 200) break;
    out.push_back(c == '/' || c == '\0' ? '_' : c);
  }
  if (out.empty()) out = "_";
  return out;
}

// ---- NamedLock ----

NamedLock::~NamedLock() { Close(); }

bool NamedLock::Open(const std::string& name) {
  Close();
  const std::string path = RuntimeDir() + "/" + CleanObjectName(name) + ".lock";
  // O_NONBLOCK: a FIFO planted in the lock file's place must not block the open.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The checks look at the opened descriptor, not the path, so they describe the very file that
  // will be locked.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return false;
  }
  if ((st.st_mode & 0777) != 0600) fchmod(fd, 0600);
  m_fd = fd;
  return true;
}

bool NamedLock::Acquire(int timeoutMs) {
  if (m_fd < 0) return false;
  // Holding is not counted: after two Acquire calls a single Release frees the lock.
  if (m_held) return true;
  // flock has no time-out, so the lock is polled without blocking every 5 ms. With 12 ms the tries
  // fall at about 0, 5, 10 and 15, so the wait can overrun by a pause; with 0 there is one try,
  // barring a delay.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
      m_held = true;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void NamedLock::Release() {
  if (m_fd >= 0 && m_held) flock(m_fd, LOCK_UN);
  m_held = false;
}

void NamedLock::Close() {
  Release();
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

// ---- NamedSemaphore ----

NamedSemaphore::~NamedSemaphore() { Close(); }

bool NamedSemaphore::Open(const std::string& name) {
  Close();
  // The leading slash is removed before cleaning, which would turn it into '_': "/Name" stays
  // "/Name" instead of becoming "/_Name". Unlink does the same, so both reach one object.
  const std::string posixName = "/" + CleanObjectName(name[0] == '/' ? name.substr(1) : name);
  // The mode and the count of 0 apply only to a new semaphore; an existing one keeps its pending
  // posts.
  sem_t* sem = sem_open(posixName.c_str(), O_CREAT, 0600, 0);
  if (sem == SEM_FAILED) return false;
  m_sem = sem;
  return true;
}

bool NamedSemaphore::Post() noexcept {
  return m_sem != nullptr && sem_post(static_cast<sem_t*>(m_sem)) == 0;
}

bool NamedSemaphore::TryWait() noexcept {
  if (m_sem == nullptr) return false;
  for (;;) {
    if (sem_trywait(static_cast<sem_t*>(m_sem)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Posts add up: after three of them this returns 3, and posts arriving during the loop are taken
// too.
int NamedSemaphore::Drain() noexcept {
  int taken = 0;
  while (TryWait()) ++taken;
  return taken;
}

void NamedSemaphore::Close() {
  if (m_sem != nullptr) sem_close(static_cast<sem_t*>(m_sem));
  m_sem = nullptr;
}

void NamedSemaphore::Unlink(const std::string& name) {
  sem_unlink(("/" + CleanObjectName(name[0] == '/' ? name.substr(1) : name)).c_str());
}

// ---- SharedMemory ----

SharedMemory::~SharedMemory() { Close(); }

bool SharedMemory::Open(const std::string& name, std::size_t size, bool create) {
  Close();
  m_failure = Failure::None;
  const std::string posixName = "/" + CleanObjectName(name[0] == '/' ? name.substr(1) : name);
  int fd = shm_open(posixName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    m_failure = Failure::Open;
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  // The object is only ever grown, so a smaller request does not cut off memory that another
  // process has mapped. Bytes added by ftruncate read as zero.
  if (ok && create && static_cast<std::size_t>(st.st_size) < size) ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (ok && !create) ok = static_cast<std::size_t>(st.st_size) >= size;
  if (!ok) {
    close(fd);
    m_failure = Failure::Open;
    return false;
  }
  // A size of 0 makes mmap fail and is reported as Failure::Map. The mapping outlives the
  // descriptor, which is closed on both outcomes.
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (data == MAP_FAILED) {
    m_failure = Failure::Map;
    return false;
  }
  m_data = data;
  m_size = size;
  return true;
}

void SharedMemory::Close() {
  if (m_data != nullptr) munmap(m_data, m_size);
  m_data = nullptr;
  m_size = 0;
}

void SharedMemory::Unlink(const std::string& name) {
  shm_unlink(("/" + CleanObjectName(name[0] == '/' ? name.substr(1) : name)).c_str());
}

}  // namespace nvk::platform
