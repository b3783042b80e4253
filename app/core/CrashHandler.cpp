#include "app/core/CrashHandler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <typeinfo>

#include "app/core/StartupLog.h"
#include "model/scan/ScanOptions.h"
#include "platform/Log.h"
#include "platform/MemoryStatus.h"
#include "platform/NamedObjects.h"
#include "platform/ProgramDir.h"
#include "platform/ThreadStart.h"
#include "storage/AllocMemory.h"

namespace nvk::crash {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything the handler needs is made at install time: on the crash path nothing allocates and
// nothing locks.
platform::NamedSemaphore* g_crashEvent = nullptr;
platform::NamedSemaphore* g_memoryCrashEvent = nullptr;
char g_dumpDir[4096];
std::atomic<unsigned> g_dumpBoundSeconds{10};
std::atomic<int> g_notifierWaitMs{5000};
std::atomic<void (*)()> g_dumpHook{nullptr};
std::atomic<int> g_dumpCounter{0};
std::atomic<bool> g_inFilter{false};
volatile sig_atomic_t g_endSignal = SIGABRT;
WithoutMemNotifier* g_notifier = nullptr;
std::atomic<bool> g_notifierSet{false};
// Set by the notifier once its box is on the screen. Memory that ran out on the UI thread leaves
// the box queued to a thread that never runs it: the user must then be told otherwise.
std::atomic<bool> g_withoutMemShown{false};
// The reserve freed before the "WithoutMem" box, so that the notifier's thread and the box get
// some room when memory has run out.
void* g_reserve = nullptr;
constexpr size_t kReserveBytes = 1u << 20;
platform::AltSignalStack* g_mainAltStack = nullptr;

struct CrashRecord {
  std::uint32_t code = 0;
  int signal = 0;
  int siCode = 0;
  std::uintptr_t address = 0;
  const ucontext_t* context = nullptr;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

std::uint32_t CodeForSignal(int sig) {
  switch (sig) {
    case SIGSEGV: return kCodeAccessViolation;
    case SIGBUS: return kCodeInPageError;
    case SIGFPE: return kCodeDivideByZero;
    case SIGILL: return kCodeIllegalInstruction;
    default: return kCodeAbort;
  }
}

// ---- signal-safe text ----

struct Out {
  char buf[512];
  size_t used = 0;
  void Put(const char* t) {
    while (*t != '\0' && used < sizeof(buf)) buf[used++] = *t++;
  }
  void Dec(long long v) {
    if (v < 0) {
      Put("-");
      v = -v;
    }
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && used < sizeof(buf)) buf[used++] = d[--n];
  }
  void Hex(unsigned long long v, int width) {
    char d[20];
    int n = 0;
    do {
      d[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n < width && n < 20) d[n++] = '0';
    Put("0x");
    while (n > 0 && used < sizeof(buf)) buf[used++] = d[--n];
  }
  void Flush(int fd) {
    size_t off = 0;
    while (off < used) {
      ssize_t n = write(fd, buf + off, used - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    used = 0;
  }
};

void CopyFile(const char* path, int out) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
  }
  close(in);
}

// ---- the end ----

void ResetFatalSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &dfl, nullptr);
}

[[noreturn]] void EndBySignal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // A signal that a thread may ignore when sent to itself (SIGSEGV is not one): the exit status
  // still tells which.
  _exit(128 + sig);
}

void OnDumpTimeout(int) {
  LogExceptionResult(false);
  EndBySignal(g_endSignal);
}

// ---- the dump ----

// 1 when the dump was written, else 0.
int MiniDumpThread(const CrashRecord& record) {
  if (void (*hook)() = g_dumpHook.load()) hook();
  Out out;
  out.Put(g_dumpDir);
  out.Put("Qrmdump");
  out.Dec(g_dumpCounter.fetch_add(1));
  out.Put(".dmp");
  char path[sizeof(out.buf) + 1];
  memcpy(path, out.buf, out.used);
  path[out.used] = '\0';
  out.used = 0;
  // "Always created anew": an old dump (or anything planted under its name) is removed and a new
  // file made that cannot be a link.
  unlink(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  out.Put("Norvikware crash dump\nProcess: ");
  out.Dec(getpid());
  out.Put("\nException code: ");
  out.Hex(record.code, 8);
  out.Put("\nSignal: ");
  if (record.signal != 0) {
    out.Dec(record.signal);
    out.Put(" (");
    out.Put(SignalName(record.signal));
    out.Put(")");
  } else {
    out.Put("none");
  }
  out.Put("\nsi_code: ");
  out.Dec(record.siCode);
  out.Put("\nAddress: ");
  out.Hex(record.address, 16);
  out.Put("\n");
  out.Flush(fd);
#if defined(__x86_64__)
  if (record.context != nullptr) {
    const greg_t* r = record.context->uc_mcontext.gregs;
    static const struct {
      const char* name;
      int index;
    } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
                 {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
                 {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
                 {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
    out.Put("Registers:\n");
    for (const auto& reg : kRegs) {
      out.Put("  ");
      out.Put(reg.name);
      out.Put(" = ");
      out.Hex(static_cast<unsigned long long>(r[reg.index]), 16);
      out.Put("\n");
      out.Flush(fd);
    }
  }
#endif
  out.Put("Backtrace:\n");
  out.Flush(fd);
  void* frames[64];
  const int depth = backtrace(frames, 64);
  backtrace_symbols_fd(frames, depth, fd);
  platform::MemoryStatus status;
  if (platform::QueryMemoryStatus(&status)) {
    app::MemoryLines lines;
    app::FormatMemoryLines(status, &lines);
    out.Put("Memory status:\n");
    out.Put(lines.physical);
    out.Put("\n");
    out.Flush(fd);
    out.Put(lines.pageFiles);
    out.Put("\n");
    out.Flush(fd);
  }
  out.Put("Modules:\n");
  out.Flush(fd);
  CopyFile("/proc/self/maps", fd);
  close(fd);
  return 1;
}

// ---- "WithoutMem" ----

sem_t g_notifierDone;

void* NotifierThread(void*) {
  (*g_notifier)("WithoutMem", kProductTitle);
  sem_post(&g_notifierDone);
  return nullptr;
}

// The launcher's stderr is the program's: a user who started it from a terminal reads it there.
void TellWithoutMemOnStderr() {
  static const char kText[] = "Norvik Data Recovery: the computer ran out of memory (WithoutMem); the program ends\n";
  ssize_t ignored = write(STDERR_FILENO, kText, sizeof(kText) - 1);
  (void)ignored;
}

void ShowWithoutMem() {
  if (g_reserve != nullptr) {
    munmap(g_reserve, kReserveBytes);
    g_reserve = nullptr;
  }
  if (g_notifierSet.load()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, NotifierThread, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
      timespec until{};
      clock_gettime(CLOCK_REALTIME, &until);
      const int ms = g_notifierWaitMs.load();
      until.tv_sec += ms / 1000;
      until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
      if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
      }
      while (sem_timedwait(&g_notifierDone, &until) != 0 && errno == EINTR) {
      }
      if (g_withoutMemShown.load()) return;
      TellWithoutMemOnStderr();
      nvk::log::LogSignalSafe("WithoutMem: the box could not be shown");
      return;
    }
  }
  TellWithoutMemOnStderr();
  nvk::log::LogSignalSafe("WithoutMem: no notifier registered");
}

// ---- the filter ----

void CrashFilter(const CrashRecord& record) {
  // The launcher is told first: whatever fails later, it knows. Memory that runs out while
  // carving asks for a restart (the memory-crash notification alone). Anything else is a crash;
  // when memory ran out the memory-crash notification follows the crash one, always in this
  // order, so that the launcher tells the user why the program ended.
  const bool outOfMemory = record.code == EXCEPTION_ALLOC_FAILED;
  const bool restart = outOfMemory && GetScanOptions()->bScanRaw.load() != 0;
  if (!restart && g_crashEvent != nullptr) g_crashEvent->Post();
  if (outOfMemory && g_memoryCrashEvent != nullptr) g_memoryCrashEvent->Post();
  LogException(record.code, record.address);
  LogMemoryStatus();
  if (record.code == EXCEPTION_ALLOC_FAILED) ShowWithoutMem();
  struct sigaction onAlarm {};
  onAlarm.sa_handler = OnDumpTimeout;
  sigemptyset(&onAlarm.sa_mask);
  sigaction(SIGALRM, &onAlarm, nullptr);
  sigset_t alarmSet;
  sigemptyset(&alarmSet);
  sigaddset(&alarmSet, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarmSet, nullptr);
  alarm(g_dumpBoundSeconds.load());
  const int written = MiniDumpThread(record);
  alarm(0);
  if (written == 0) LogExceptionResult(false);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  // A fault inside the handler ends the process at once.
  ResetFatalSignals();
  if (g_inFilter.exchange(true)) EndBySignal(sig);
  g_endSignal = sig;
  CrashRecord record;
  record.code = CodeForSignal(sig);
  record.signal = sig;
  record.siCode = info != nullptr ? info->si_code : 0;
  record.address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  record.context = static_cast<const ucontext_t*>(context);
  CrashFilter(record);
  EndBySignal(sig);
}

// Memory that cannot be had is out of memory whatever asked for it: an allocation, and a thread
// whose stack could not be mapped (std::thread's resource_unavailable_try_again, pthread_create's
// EAGAIN).
bool IsWantOfMemory(const std::type_info& type) {
  if (type == typeid(AllocFailedException) || type == typeid(std::bad_alloc)) return true;
  if (type != typeid(std::system_error)) return false;
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const std::system_error& e) {
    return e.code() == std::errc::resource_unavailable_try_again;
  } catch (...) {
  }
  return false;
}

[[noreturn]] void EndWithCode(std::uint32_t code) {
  ResetFatalSignals();
  if (g_inFilter.exchange(true)) EndBySignal(SIGABRT);
  g_endSignal = SIGABRT;
  CrashRecord record;
  record.code = code;
  record.signal = 0;
  CrashFilter(record);
  EndBySignal(SIGABRT);
}

[[noreturn]] void OnTerminate() {
  // The type of the exception on its way out, read without rethrowing it (which could allocate);
  // only a system error is looked into, to tell a thread that could not be made.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) EndWithCode(kCodeAbort);
  EndWithCode(IsWantOfMemory(*type) ? EXCEPTION_ALLOC_FAILED : kCodeCppException);
}

}  // namespace

void InstallCrashHandlerWith(const CrashHandlerSettings& settings) {
  nvk::log::PrepareSignalSafeLog();
  // backtrace() loads the unwinder on its first call; done now, nothing loads on the crash path.
  void* frames[4];
  backtrace(frames, 4);
  // The scan options exist before the crash path reads the carving switch.
  (void)GetScanOptions();
  if (g_crashEvent == nullptr) g_crashEvent = new platform::NamedSemaphore;
  if (g_memoryCrashEvent == nullptr) g_memoryCrashEvent = new platform::NamedSemaphore;
  g_crashEvent->Open(settings.crashEventName);
  g_memoryCrashEvent->Open(settings.memoryCrashEventName);
  std::string dir = settings.dumpDir.empty() ? GetModuleDir() : settings.dumpDir;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  snprintf(g_dumpDir, sizeof(g_dumpDir), "%s", dir.size() < 3500 ? dir.c_str() : "./");
  g_dumpBoundSeconds = settings.dumpBoundSeconds == 0 ? 1 : settings.dumpBoundSeconds;
  g_notifierWaitMs = settings.notifierWaitMs;
  g_dumpHook = settings.dumpHook;
  static bool semaphoreReady = sem_init(&g_notifierDone, 0, 0) == 0;
  (void)semaphoreReady;
  if (g_reserve == nullptr) {
    void* reserve = mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve != MAP_FAILED) g_reserve = reserve;
  }
  if (g_mainAltStack == nullptr) g_mainAltStack = new platform::AltSignalStack;
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
  std::set_terminate(OnTerminate);
}

void RegisterWithoutMemNotifier(WithoutMemNotifier notifier) {
  // Kept for the life of the process: the crash path calls it without a lock.
  auto* kept = new WithoutMemNotifier(std::move(notifier));
  g_notifierSet = false;
  g_notifier = kept;
  g_notifierSet = static_cast<bool>(*kept);
}

void NoteWithoutMemShown() { g_withoutMemShown.store(true); }

void EndForWantOfMemory() { EndWithCode(EXCEPTION_ALLOC_FAILED); }

}  // namespace nvk::crash

InstallCrashHandler::InstallCrashHandler() {
  nvk::crash::CrashHandlerSettings settings;
  settings.crashEventName = nvk::platform::TestScopedName(settings.crashEventName);
  settings.memoryCrashEventName = nvk::platform::TestScopedName(settings.memoryCrashEventName);
  nvk::crash::InstallCrashHandlerWith(settings);
}
