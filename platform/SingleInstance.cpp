/*
 * Lets one copy hold a named lock and lets another copy wake it with a datagram over a Unix
 * socket. Start binds the socket and launches a thread on Run, which waits on both the socket and
 * a pipe. Stop writes to the pipe, joins the thread and only then closes the descriptors. Run
 * reads these members without a lock, so they are set before the thread starts and cleared after
 * it ends.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nvk::platform {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // An equal length is refused too, since sun_path must keep one zero byte as terminator.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

SingleInstanceLock::~SingleInstanceLock() { Release(); }

SingleInstanceLock::State SingleInstanceLock::Acquire(const std::string& name) {
  // A lock already held is dropped first, even if the new attempt then fails.
  Release();
  if (!m_lock.Open(name)) return State::Unavailable;
  if (!m_lock.Acquire(0)) {
    m_lock.Close();
    return State::HeldElsewhere;
  }
  return State::Acquired;
}

void SingleInstanceLock::Release() { m_lock.Close(); }

std::string ActivationSocketPath(const std::string& name) {
  return RuntimeDir() + "/" + CleanObjectName(name) + ".sock";
}

ActivationListener::~ActivationListener() { Stop(); }

bool ActivationListener::Start(const std::string& name, std::function<void()> onRaise) {
  Stop();
  sockaddr_un address;
  std::string path = ActivationSocketPath(name);
  if (!FillAddress(path, address)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // bind refuses a path that exists, including a socket file left by a crashed copy.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  chmod(path.c_str(), 0600);
  if (pipe2(m_wake, O_CLOEXEC) != 0) {
    close(fd);
    unlink(path.c_str());
    m_wake[0] = m_wake[1] = -1;
    return false;
  }
  m_fd = fd;
  m_path = path;
  m_onRaise = std::move(onRaise);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void ActivationListener::Stop() {
  if (m_thread.joinable()) {
    char c = 1;
    ssize_t ignored = write(m_wake[1], &c, 1);
    (void)ignored;
    // onRaise runs on the thread joined here, so it must not call Stop.
    m_thread.join();
  }
  for (int* fd : {&m_fd, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (!m_path.empty()) unlink(m_path.c_str());
  m_path.clear();
}

void ActivationListener::Run() {
  for (;;) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pipe is checked first, so a stop request wins over datagrams still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) return;
      continue;
    }
    char buffer[kActivationMaxMessage];
    // MSG_TRUNC answers the datagram's real length, so an oversized one is recognised and
    // dropped rather than read as its first bytes.
    ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) continue;
    // The five bytes carry no terminator; "raise" with a trailing null has length 6 and is
    // dropped.
    if (n == 5 && std::memcmp(buffer, "raise", 5) == 0) {
      if (m_onRaise) m_onRaise();
    } else {
      m_dropped.fetch_add(1);
    }
  }
}

bool SendActivation(const std::string& name) {
  sockaddr_un address;
  if (!FillAddress(ActivationSocketPath(name), address)) return false;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = sendto(fd, "raise", 5, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                     sizeof address);
  close(fd);
  // True means the datagram was handed to the socket, not that onRaise has run.
  return n == 5;
}

}  // namespace nvk::platform
