// The program log: printf-style lines with time, level and thread id.
//
// Lines go to a log file in the user's state folder ($XDG_STATE_HOME or ~/.local/state, in a
// "norvikware" subfolder). With NVK_DEBUG set in the environment, DebugTrace lines are kept too
// and every line is copied to stderr. A log that cannot be opened never stops the program.
//
// Rule for the whole project: text that comes from a disk or a file is only ever an argument,
// never the format.
#pragma once

#define NVK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void DebugTrace(const char* format, ...) NVK_PRINTF(1, 2);
void ReleaseTrace(const char* format, ...) NVK_PRINTF(1, 2);
void LogError(const char* format, ...) NVK_PRINTF(1, 2);
void LogInfo(const char* format, ...) NVK_PRINTF(1, 2);

namespace nvk::log {

// Where the log file lives; tests point it at their own folder. An empty path restores the
// default. Takes effect for the next line written.
void SetLogFilePath(const char* path);
// The path of the log file currently in use (empty when none could be opened).
const char* GetLogFilePath();

// Opens the log now, so that the signal-safe entry below has a file to write to.
void PrepareSignalSafeLog();
// One INFO line from a signal handler or the out-of-memory path: formatted in a fixed buffer
// without the C library's formatting, written with one write(2) to the file already open, no
// lock taken. The text is cut at 1 KiB; control bytes become blanks.
void LogSignalSafe(const char* text) noexcept;

}  // namespace nvk::log
