#include "platform/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Every line is formatted into a fixed buffer and written with one write(2), so lines from
// different threads never interleave and the out-of-memory path never allocates here.
constexpr size_t kLineMax = 4096;

std::mutex g_lock;
std::atomic<int> g_fd{-1};
bool g_triedOpen = false;
char g_path[4096];
char g_overridePath[4096];

bool DebugEnabled() {
  static const bool enabled = [] {
    const char* v = getenv("NVK_DEBUG");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
  }();
  return enabled;
}

bool MakeDir(const char* dir, mode_t mode) {
  if (mkdir(dir, mode) == 0) return true;
  return errno == EEXIST;
}

// Creates the missing folders of an absolute path (0700, as the base-directory rules ask for the
// state folder). Works in place on a fixed buffer: this runs on the out-of-memory path too.
void MakeDirs(char* path) {
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    MakeDir(path, 0700);
    *p = '/';
  }
  MakeDir(path, 0700);
}

// The log's own folder must be a real folder of ours that nobody else can write into: a link
// planted in its place, or a folder that another user controls, could steer the log elsewhere.
bool MakePrivateDir(const char* dir) {
  if (!MakeDir(dir, 0700)) return false;
  struct stat st {};
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 077) != 0 && chmod(dir, 0700) != 0) return false;
  return true;
}

// Opens the log once; called with g_lock held.
void OpenLog() {
  if (g_triedOpen) return;
  g_triedOpen = true;
  g_path[0] = '\0';
  if (g_overridePath[0] != '\0') {
    snprintf(g_path, sizeof(g_path), "%s", g_overridePath);
  } else {
    char base[3072];
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    if (state != nullptr && state[0] == '/') {
      snprintf(base, sizeof(base), "%s", state);
    } else if (home != nullptr && home[0] == '/') {
      snprintf(base, sizeof(base), "%s/.local/state", home);
    } else {
      return;
    }
    MakeDirs(base);
    char dir[3584];
    snprintf(dir, sizeof(dir), "%s/norvikware", base);
    if (!MakePrivateDir(dir)) return;
    snprintf(g_path, sizeof(g_path), "%s/norvikware.log", dir);
  }
  g_fd = open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (g_fd < 0) g_path[0] = '\0';
}

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void Emit(const char* level, const char* format, va_list args) {
  char line[kLineMax];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  int head = snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%03ld %-5s [%ld] ",
                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                      utc.tm_sec, now.tv_nsec / 1000000, level,
                      static_cast<long>(syscall(SYS_gettid)));
  if (head < 0) return;
  size_t used = static_cast<size_t>(head) < sizeof(line) ? static_cast<size_t>(head) : sizeof(line) - 1;
  int body = vsnprintf(line + used, sizeof(line) - used, format, args);
  if (body > 0) used += static_cast<size_t>(body) < sizeof(line) - used ? static_cast<size_t>(body) : sizeof(line) - used - 1;
  // One line per call: drop the caller's own line breaks at the end, then add exactly one.
  while (used > 0 && (line[used - 1] == '\n' || line[used - 1] == '\r')) --used;
  if (used >= sizeof(line) - 1) used = sizeof(line) - 2;
  // Arguments may carry text from a disk: a line break inside one would forge a log line, and
  // other control bytes could drive the terminal that shows stderr.
  for (size_t i = 0; i < used; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) line[i] = ' ';
  }
  line[used++] = '\n';

  std::lock_guard<std::mutex> guard(g_lock);
  OpenLog();
  if (g_fd >= 0) WriteAll(g_fd, line, used);
  if (DebugEnabled()) WriteAll(STDERR_FILENO, line, used);
}

}  // namespace

void DebugTrace(const char* format, ...) {
  if (!DebugEnabled()) return;
  va_list args;
  va_start(args, format);
  Emit("DEBUG", format, args);
  va_end(args);
}

void ReleaseTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit("TRACE", format, args);
  va_end(args);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit("ERROR", format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Emit("INFO", format, args);
  va_end(args);
}

namespace nvk::log {

void SetLogFilePath(const char* path) {
  std::lock_guard<std::mutex> guard(g_lock);
  snprintf(g_overridePath, sizeof(g_overridePath), "%s", path != nullptr ? path : "");
  if (g_fd >= 0) close(g_fd.exchange(-1));
  g_triedOpen = false;
}

const char* GetLogFilePath() {
  std::lock_guard<std::mutex> guard(g_lock);
  OpenLog();
  return g_path;
}

}  // namespace nvk::log

namespace nvk::log {

void PrepareSignalSafeLog() {
  std::lock_guard<std::mutex> guard(g_lock);
  OpenLog();
}

namespace {

char* PutNumber(char* out, char* end, unsigned long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 24);
  while (n < width && n < 24) digits[n++] = '0';
  while (n > 0 && out < end) *out++ = digits[--n];
  return out;
}

char* PutText(char* out, char* end, const char* text) {
  while (*text != '\0' && out < end) *out++ = *text++;
  return out;
}

}  // namespace

void LogSignalSafe(const char* text) noexcept {
  const int fd = g_fd.load();
  const bool toStderr = DebugEnabled();
  if (fd < 0 && !toStderr) return;
  char line[1200];
  char* out = line;
  char* const end = line + sizeof(line) - 1;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Civil date from the day count (Howard Hinnant's algorithm): gmtime_r may take locks.
  long long days = now.tv_sec / 86400;
  const long long secs = now.tv_sec % 86400;
  days += 719468;
  const long long era = days / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out = PutNumber(out, end, static_cast<unsigned long long>(year), 4);
  out = PutText(out, end, "-");
  out = PutNumber(out, end, static_cast<unsigned long long>(month), 2);
  out = PutText(out, end, "-");
  out = PutNumber(out, end, static_cast<unsigned long long>(day), 2);
  out = PutText(out, end, " ");
  out = PutNumber(out, end, static_cast<unsigned long long>(secs / 3600), 2);
  out = PutText(out, end, ":");
  out = PutNumber(out, end, static_cast<unsigned long long>(secs / 60 % 60), 2);
  out = PutText(out, end, ":");
  out = PutNumber(out, end, static_cast<unsigned long long>(secs % 60), 2);
  out = PutText(out, end, ".");
  out = PutNumber(out, end, static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
  out = PutText(out, end, " INFO  [");
  out = PutNumber(out, end, static_cast<unsigned long long>(syscall(SYS_gettid)), 1);
  out = PutText(out, end, "] ");
  char* body = out;
  for (size_t i = 0; text != nullptr && text[i] != '\0' && i < 1024 && out < end; ++i) *out++ = text[i];
  for (char* p = body; p < out; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F) *p = ' ';
  }
  *out++ = '\n';
  const size_t used = static_cast<size_t>(out - line);
  if (fd >= 0) WriteAll(fd, line, used);
  if (toStderr) WriteAll(STDERR_FILENO, line, used);
}

}  // namespace nvk::log
