// The test output setting: with NVK_TEST_OUTPUT naming a folder, the program writes what the
// end-to-end checks read instead of guessing pixels: a map of the items of every screen or
// dialog that shows, and the browser's tree dump when a scan or load ends. Unset: nothing.
#pragma once

#include <string>
#include <vector>

namespace nvk::app {

struct ItemRecord {
  int id = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // screen coordinates
  bool visible = false;
  bool enabled = false;
  int state = 0;  // checked 1, partly checked 2, else 0
};

// The folder (no trailing '/'), or empty when the setting is unset or empty.
std::string TestOutputFolder();
// "window <name> <left> <top> <right> <bottom>" then one "item" line per record.
std::string FormatItemMap(const std::string& window, int left, int top, int right, int bottom,
                          const std::vector<ItemRecord>& items);
// Writes a new file "<sequence>-<kind>.txt" in the folder (created whole under a temporary name
// with O_EXCL | O_NOFOLLOW, then renamed, so a reader never sees half a file). False when the
// setting is unset or the file cannot be made.
bool WriteTestOutput(const std::string& kind, const std::string& text);

}  // namespace nvk::app
