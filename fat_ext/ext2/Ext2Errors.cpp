#include "fat_ext/ext2/Ext2Errors.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "platform/Log.h"

std::string GetExt2ErrorLogPath() {
  // Beside the program log, which lives in the user's state folder; the current folder of a
  // process run as root is no place for a file anyone could plant a link at.
  std::string path = nvk::log::GetLogFilePath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1) + "Ext2Error.log";
}

void LogExt2Error(const char* pszText) {
  if (pszText == nullptr) return;
  const std::string path = GetExt2ErrorLogPath();
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so that lines of two writers never interleave.
  std::string line(pszText);
  line += '\n';
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

void LogExt2Exception(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  LogExt2Error(status == 0 && demangled ? demangled.get() : mangled);
  LogExt2Error(e.what());
}
