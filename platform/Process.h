// Starting other programs: by absolute path with an argument vector, never through a shell; the
// child gets descriptors 0 to 2 only and exactly the environment given.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nvk::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // an unawaited child is reaped by a detached waiter, never left a zombie
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is the program's absolute path. False when it could not be started (errno-style
  // code in error()).
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  // The program at an absolute path, with an argument vector of its own (argv[0] may be any
  // name) and, when addressSpaceLimit is not 0, that limit on its address space (RLIMIT_AS).
  bool StartProgram(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, unsigned long long addressSpaceLimit = 0);
  // Waits up to timeoutMs (negative: for ever) for the child to end without reaping it; true
  // when it has ended (or was never started). Watches a pidfd, or polls waitpid without one.
  bool WaitForEnd(int timeoutMs);
  // Ends the child with SIGKILL (it is still to be reaped with Wait).
  void Kill();
  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  int Error() const { return m_error; }
  // The exit status (0 to 255), or 128 + the signal that ended it; -1 when not started.
  int Wait();

 private:
  void CloseWatch();
  pid_t m_pid = -1;
  int m_error = 0;
  int m_pidfd = -1;
  int m_endedStatus = -2;  // the status reaped by WaitForEnd's fallback, -2 while unknown
};

}  // namespace nvk::platform
