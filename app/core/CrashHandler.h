// The main program's crash handler: a fatal signal or an exception that leaves a thread tells
// the launcher (the memory-crash notification alone for memory that ran out while carving, which
// asks for a restart; else the crash notification, followed by the memory-crash one when memory
// ran out), is logged, shows "WithoutMem" when memory ran out, leaves a text dump
// "Qrmdump<n>.dmp" in the program folder, and ends the process by the signal's default action
// (an exception by SIGABRT), so that its parent sees how it ended.
//
// Exception codes in the log and the dump: the program's out-of-memory failure 0xE0000001 (also a
// std::bad_alloc, and a thread that could not be made for want of memory); any other C++
// exception 0xE06D7363; a signal the code of the matching Windows failure: SIGSEGV 0xC0000005,
// SIGBUS 0xC0000006, SIGFPE 0xC0000094, SIGILL 0xC000001D, SIGABRT 0x40000015.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace nvk::crash {

inline constexpr std::uint32_t kCodeCppException = 0xE06D7363u;
inline constexpr std::uint32_t kCodeAccessViolation = 0xC0000005u;
inline constexpr std::uint32_t kCodeInPageError = 0xC0000006u;
inline constexpr std::uint32_t kCodeDivideByZero = 0xC0000094u;
inline constexpr std::uint32_t kCodeIllegalInstruction = 0xC000001Du;
inline constexpr std::uint32_t kCodeAbort = 0x40000015u;

inline constexpr const char* kProductTitle = "Norvik Data Recovery";

struct CrashHandlerSettings {
  std::string crashEventName = "/NVK_Crash_{FC1A0E29-3523-4152-B110-3340363E5DB7}";
  std::string memoryCrashEventName = "/NVK_Memory_Crash_{c3d61a40-a3e6-402b-b373-fd90d30893c8}";
  // Where the dumps go; empty: the program folder.
  std::string dumpDir;
  // The dump is given up after this many seconds.
  unsigned dumpBoundSeconds = 10;
  // How long the "WithoutMem" notifier is waited for.
  int notifierWaitMs = 5000;
  // Test seam: runs inside the dump writer before it writes (a test makes it hang).
  void (*dumpHook)() = nullptr;
};

// Installs the handler (signals, terminate handler, the calling thread's alternate signal stack,
// the two notifications, the log). Safe to call again: the later settings replace the earlier.
void InstallCrashHandlerWith(const CrashHandlerSettings& settings);

// Shows the "WithoutMem" box: the language key and the caption ("Norvik Data Recovery"). The
// application shell registers one that hands the box to its UI thread and returns when the box
// was closed. It is called from a crashing thread, after a small memory reserve was freed, and
// given up on after a few seconds. Without one the text goes to stderr and the log.
using WithoutMemNotifier = std::function<void(const char* languageKey, const char* caption)>;
void RegisterWithoutMemNotifier(WithoutMemNotifier notifier);
// Called by the notifier's box once it shows. A box that has not shown when the wait ends (the
// memory ran out on the thread that would show it) is told on stderr and in the log instead.
void NoteWithoutMemShown();

// Memory that ran out where no allocation failed (a window's buffer the window system could not
// map): the road of a failed allocation, from the calling thread ("WithoutMem", the
// notifications, the dump), and the process ends.
[[noreturn]] void EndForWantOfMemory();

}  // namespace nvk::crash

// The static object of the main program: its constructor installs the handler with the system's
// settings.
class InstallCrashHandler {
 public:
  InstallCrashHandler();
};
