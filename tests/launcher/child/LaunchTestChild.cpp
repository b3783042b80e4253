// Stands in for the main program in the launcher's tests: a real process with the real crash
// handler and scan options that exits, crashes or runs out of memory as the test asks.
//
// Environment:
//   NVK_CHILD_DIR       its program folder (Config.dat with "ScanRaw", the records below)
//   NVK_CHILD_PLAN      what each start does, comma-separated; start n takes entry n (the last
//                       repeats): exit0, sleep, segv, oom, oomworker (memory runs out on a
//                       worker thread), nothread (threads until one cannot be made), analyser,
//                       throw, overflow, hangdump, faultindump (an exception whose dump writer
//                       faults), postcrash
//   NVK_CHILD_CRASH / NVK_CHILD_MEMORY   the notification names
//   NVK_CHILD_NOTIFIER_MS               how long the "WithoutMem" notifier blocks
//   NVK_CHILD_BOX_STUCK                 1: the notifier's box never shows
//   NVK_CHILD_NOTIFIER_WAIT_MS          how long the crash handler waits for it
//   NVK_CHILD_NO_NOTIFIER               1: no notifier registered
//   NVK_CHILD_WAIT_MS                   the launcher's wait (postcrash crashes after two)
// Records in the program folder: "starts" (one line per start), "notifier" (begin/end lines with
// the monotonic clock), "fault_address", "invocation" (argv[0], argc, open descriptors).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/CrashHandler.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawAnalyser.h"
#include "raw/RawFileTreeBuilder.h"
#include "tests/model/ScanFakes.h"
#include "platform/NamedObjects.h"
#include "platform/ProgramDir.h"
#include "platform/ThreadStart.h"

namespace {

std::string g_dir;

long long MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void AppendRecord(const char* name, const std::string& line) {
  const std::string path = g_dir + name;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

int CountStarts() {
  FILE* f = fopen((g_dir + "starts").c_str(), "r");
  if (f == nullptr) return 0;
  int lines = 0;
  for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
  fclose(f);
  return lines;
}

std::string PlanEntry(int index) {
  const char* plan = getenv("NVK_CHILD_PLAN");
  std::vector<std::string> entries;
  std::string cur;
  for (const char* p = plan != nullptr ? plan : "exit0"; ; ++p) {
    if (*p == ',' || *p == '\0') {
      entries.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur.push_back(*p);
    }
  }
  return entries[static_cast<size_t>(index) < entries.size() ? index : entries.size() - 1];
}

int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

void HangForever() {
  for (;;) pause();
}

[[noreturn]] void FaultOnGuardPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char address[64];
  snprintf(address, sizeof(address), "%016lx", reinterpret_cast<unsigned long>(page));
  AppendRecord("fault_address", address);
  *static_cast<volatile char*>(page) = 1;
  _exit(3);
}

// Kept where the compiler cannot drop the allocation.
char* volatile g_kept = nullptr;

// Deep enough for any stack; the limit only keeps the compiler from calling it endless.
volatile int g_depthLimit = 1 << 30;

int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depthLimit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// A stand-in for a carving analyser whose end search runs out of memory.
class HungryAnalyser : public IRawFileAnalyser {
 public:
  HungryAnalyser() : IRawFileAnalyser(31) {}
  BOOL MatchHeader(const uint8_t*, CRawFileInfo*) override { return 0; }
  BOOL FindEnd(CRawFileInfo* info, IStorageDevice*) override {
    g_kept = new char[1u << 30];
    g_kept[0] = 1;
    info->SetSize(1);
    return 1;
  }
  std::string GetNamePrefix() override { return "H"; }
};

void BuildRawTreeWithHungryAnalyser() {
  auto* analyser = new HungryAnalyser;
  GetRawAnalyserList()->GetList().push_front(analyser);
  std::list<CRawFileInfo*> hits;
  auto* hit = new CRawFileInfo();
  hit->SetStart(10);
  hit->SetSize(0);
  hit->SetTypeId(31);
  hit->SetAnalyserId(31);
  hit->SetAnalyser(analyser);
  hits.push_back(hit);
  ListIterator<CRawFileInfo*> it(&hits);
  nvk::test::NullBuilder builder(1);
  CRawFileTreeBuilder().Build(nullptr, &it, &builder, nullptr, nullptr);
}

}  // namespace

// The descriptors open in this process besides the one listing them.
int CountOpenDescriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count - 1;
}

int main(int argc, char** argv) {
  const char* dir = getenv("NVK_CHILD_DIR");
  if (dir == nullptr) return 64;
  nvk::platform::SetModuleDirOverride(dir);
  g_dir = GetModuleDir();
  const std::string action = PlanEntry(CountStarts());
  AppendRecord("starts", std::to_string(getpid()) + " " + action + " " + std::to_string(MonotonicNs()));
  AppendRecord("invocation", std::string(argv[0]) + " argc=" + std::to_string(argc) +
                                 " fds=" + std::to_string(CountOpenDescriptors()));

  nvk::crash::CrashHandlerSettings settings;
  settings.crashEventName = getenv("NVK_CHILD_CRASH") != nullptr ? getenv("NVK_CHILD_CRASH") : "";
  settings.memoryCrashEventName = getenv("NVK_CHILD_MEMORY") != nullptr ? getenv("NVK_CHILD_MEMORY") : "";
  if (action == "hangdump") {
    settings.dumpBoundSeconds = 1;
    settings.dumpHook = HangForever;
  }
  if (action == "faultindump") settings.dumpHook = FaultOnGuardPage;
  settings.notifierWaitMs = EnvInt("NVK_CHILD_NOTIFIER_WAIT_MS", 5000);
  nvk::crash::InstallCrashHandlerWith(settings);
  const int notifierMs = EnvInt("NVK_CHILD_NOTIFIER_MS", 0);
  if (EnvInt("NVK_CHILD_NO_NOTIFIER", 0) == 0) nvk::crash::RegisterWithoutMemNotifier([notifierMs](const char* key, const char* caption) {
    AppendRecord("notifier", std::string("begin ") + key + "|" + caption + " " + std::to_string(MonotonicNs()));
    // A box queued to a UI thread that is the one out of memory never shows.
    if (EnvInt("NVK_CHILD_BOX_STUCK", 0) == 0) nvk::crash::NoteWithoutMemShown();
    if (notifierMs > 0) usleep(static_cast<useconds_t>(notifierMs) * 1000);
    AppendRecord("notifier", "end " + std::to_string(MonotonicNs()));
  });
  GetScanOptions()->ReloadScanRaw();

  if (action == "exit0") return 0;
  if (action == "sleep") {
    usleep(300 * 1000);
    return 0;
  }
  if (action == "segv" || action == "hangdump") FaultOnGuardPage();
  if (action == "oom") {
    g_kept = new char[1u << 30];
    g_kept[0] = 1;
    return 5;
  }
  if (action == "oomworker") {
    std::thread worker = nvk::platform::StartThread([] {
      g_kept = new char[1u << 30];
      g_kept[0] = 1;
    });
    worker.join();
    return 9;
  }
  if (action == "nothread") {
    // Threads that wait for ever until the address space holds no further stack: std::thread's
    // exception leaves main uncaught, as at a start under too low a limit.
    std::vector<std::thread> threads;
    for (;;) threads.push_back(std::thread([] { HangForever(); }));
  }
  if (action == "analyser") {
    BuildRawTreeWithHungryAnalyser();
    return 8;
  }
  if (action == "throw" || action == "faultindump") throw std::runtime_error("a test failure nobody catches");
  if (action == "overflow") {
    std::thread worker = nvk::platform::StartThread([] { Recurse(0); });
    worker.join();
    return 6;
  }
  if (action == "postcrash") {
    // A crash notification in the launcher's first wait of this round, then a real crash well
    // after it.
    nvk::platform::NamedSemaphore crash;
    crash.Open(settings.crashEventName);
    crash.Post();
    usleep(static_cast<useconds_t>(EnvInt("NVK_CHILD_WAIT_MS", 500)) * 3000);
    FaultOnGuardPage();
  }
  return 7;
}
