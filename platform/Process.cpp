/*
 * Starts child processes, by posix_spawn or, when an address space limit is asked for, by fork and
 * exec, and tracks them until they are reaped. A start that succeeds leaves the pid in m_pid; one
 * that fails leaves an error number in m_error. m_endedStatus stays -2 until WaitForEnd's waitpid
 * fallback reaps the child, and from then on the pid is no longer ours, so the destructor, Kill
 * and Wait check it first. The usual order is a start, then WaitForEnd or Kill if needed, then
 * Wait, which clears the object.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <thread>
#include <utility>

namespace nvk::platform {

ChildProcess::~ChildProcess() {
  CloseWatch();
  if (m_pid > 0 && m_endedStatus == -2) {
    // The thread takes its own copy of the pid because it can outlive this object; waiting here
    // instead would block the destructor until the child ends.
    pid_t pid = m_pid;
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_error(other.m_error),
      m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_endedStatus(std::exchange(other.m_endedStatus, -2)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The current child moves into a temporary that dies at the end of this block, so an unreaped
    // child gets the detached waiter before its pid is forgotten.
    ChildProcess dropped(std::move(*this));
    m_pid = std::exchange(other.m_pid, -1);
    m_error = other.m_error;
    m_pidfd = std::exchange(other.m_pidfd, -1);
    m_endedStatus = std::exchange(other.m_endedStatus, -2);
  }
  return *this;
}

namespace {

// Pointers into the strings for exec: the list and a terminating null.
std::vector<char*> ExecList(const std::vector<std::string>& strings) {
  // The list borrows the strings' memory, so they must stay alive and unchanged until the spawn or
  // exec has used it.
  std::vector<char*> list;
  list.reserve(strings.size() + 1);
  for (const auto& s : strings) list.push_back(const_cast<char*>(s.c_str()));
  list.push_back(nullptr);
  return list;
}

// Spawns the program in a session of its own with default signal handling and an empty signal
// mask; nothing of ours but the standard descriptors reaches the child. 0 or the error number.
int SpawnDetached(const char* path, const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment, pid_t* pid) {
  std::vector<char*> args = ExecList(argv);
  std::vector<char*> env = ExecList(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and default set below take effect only because their flags are set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // posix_spawn returns its error number directly, so errno is not consulted.
  const int rc = posix_spawn(pid, path, &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  m_error = 0;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    m_error = EINVAL;
    return false;
  }
  pid_t pid = -1;
  const int rc = SpawnDetached(argv[0].c_str(), argv, environment, &pid);
  if (rc != 0) {
    m_error = rc;
    return false;
  }
  // No pidfd is opened here, so on a fresh object WaitForEnd polls waitpid for this child.
  m_pid = pid;
  m_endedStatus = -2;
  return true;
}

void ChildProcess::Kill() {
  // After the child is reaped the kernel may give its pid to another process, so the signal goes
  // out only while the status is still uncollected.
  if (m_pid > 0 && m_endedStatus == -2) kill(m_pid, SIGKILL);
}

void ChildProcess::CloseWatch() {
  if (m_pidfd >= 0) close(m_pidfd);
  m_pidfd = -1;
}

bool ChildProcess::StartProgram(const std::string& path, const std::vector<std::string>& argv,
                                const std::vector<std::string>& environment,
                                unsigned long long addressSpaceLimit) {
  m_error = 0;
  if (path.empty() || path[0] != '/' || argv.empty()) {
    m_error = EINVAL;
    return false;
  }
  if (addressSpaceLimit == 0) {
    pid_t pid = -1;
    const int rc = SpawnDetached(path.c_str(), argv, environment, &pid);
    if (rc != 0) {
      m_error = rc;
      return false;
    }
    m_pid = pid;
  } else {
    // posix_spawn cannot set a resource limit in the child alone, so the child is forked and sets
    // it before exec. Only async-signal-safe calls run between fork and exec; everything they
    // need is built here first.
    std::vector<char*> args = ExecList(argv);
    std::vector<char*> env = ExecList(environment);
    const char* file = path.c_str();
    rlimit limit{};
    limit.rlim_cur = addressSpaceLimit;
    limit.rlim_max = addressSpaceLimit;
    int errPipe[2];
    // The pipe carries an exec error back to the parent. Both ends close on exec, so a successful
    // exec reads as end of file and a failed one as a whole int.
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      m_error = errno;
      return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
      m_error = errno;
      close(errPipe[0]);
      close(errPipe[1]);
      return false;
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      // Exec resets caught signals but keeps ignored ones, so each is set to its default. This
      // comes before the mask is cleared, or a pending signal could run one of the parent's
      // handlers in the child.
      for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      setsid();
      // The soft limit alone: the hard one is lowered too, so the program cannot lift it.
      setrlimit(RLIMIT_AS, &limit);
      // Everything but 0 to 2 and the error pipe (closed by the exec) goes.
      for (int fd = 3; fd < errPipe[1]; ++fd) close(fd);
      syscall(SYS_close_range, static_cast<unsigned>(errPipe[1]) + 1, ~0u, 0u);
      execve(file, args.data(), env.data());
      // Reached only when execve fails; errno is saved before write can change it.
      int err = errno;
      ssize_t ignored = write(errPipe[1], &err, sizeof(err));
      (void)ignored;
      // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
      // run and flush a second time.
      _exit(127);
    }
    // The parent's write end has to close before the read, or end of file would never arrive after
    // a successful exec.
    close(errPipe[1]);
    int childErr = 0;
    ssize_t n;
    do {
      n = read(errPipe[0], &childErr, sizeof(childErr));
    } while (n < 0 && errno == EINTR);
    close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof(childErr))) {
      // The failed child is reaped here because m_pid is not set for it, so nothing else would
      // collect it.
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      m_error = childErr;
      return false;
    }
    m_pid = pid;
  }
  m_endedStatus = -2;
  // A failed pidfd_open gives -1, which sends WaitForEnd to its waitpid branch.
  m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
  return true;
}

bool ChildProcess::WaitForEnd(int timeoutMs) {
  if (m_pid <= 0 || m_endedStatus != -2) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int sliceMs = 50;
    // With a limit, a round waits at most 50 ms and less near the deadline: 120 ms gives slices of
    // about 50, 50 and 20.
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) sliceMs = 0;
      else if (left < sliceMs) sliceMs = static_cast<int>(left);
    }
    if (m_pidfd >= 0) {
      pollfd p{m_pidfd, POLLIN, 0};
      int r = poll(&p, 1, timeoutMs < 0 ? -1 : sliceMs);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        // A descriptor that cannot be polled is given up, and the next round takes the waitpid
        // branch.
        CloseWatch();
        continue;
      }
    } else {
      int status = 0;
      pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        // This waitpid has reaped the child, so the status is kept for Wait, which could not ask
        // the kernel again.
        m_endedStatus = status;
        return true;
      }
      if (r < 0 && errno != EINTR) return true;
      if (sliceMs > 0) usleep(static_cast<useconds_t>(sliceMs) * 1000);
    }
    // The deadline is tested after the child is looked at, so a timeout of 0 still makes one
    // check.
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

int ChildProcess::Wait() {
  if (m_pid <= 0) return -1;
  CloseWatch();
  int status = 0;
  pid_t r = m_pid;
  if (m_endedStatus != -2) {
    status = m_endedStatus;
  } else {
    do {
      r = waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
  }
  m_pid = -1;
  m_endedStatus = -2;
  if (r < 0) return -1;
  // An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace nvk::platform
