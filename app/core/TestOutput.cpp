/*
 * Formats item maps as text and writes test output as numbered files. The environment variable is
 * read at each write, so without it nothing is created. Data go to a ".part" file first and get
 * the ".txt" name only when every byte is written.
 */
#include "app/core/TestOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nvk::app {
namespace {

// Shared by all threads; the atomic step gives each write its own number, starting at 000001.
std::atomic<unsigned> g_sequence{0};

std::string CleanKind(const std::string& kind) {
  std::string out;
  for (char c : kind) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    // Each other byte becomes one underscore, so "a/b" gives "a_b" and cannot name a subfolder.
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? "output" : out;
}

}  // namespace

std::string TestOutputFolder() {
  const char* value = std::getenv("NVK_TEST_OUTPUT");
  if (value == nullptr || *value == '\0') return std::string();
  // A lone "/" stays, because an empty result would mean that the setting is unset.
  std::string folder(value);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string FormatItemMap(const std::string& window, int left, int top, int right, int bottom,
                          const std::vector<ItemRecord>& items) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "window %s %d %d %d %d\n", CleanKind(window).c_str(), left,
                top, right, bottom);
  out += line;
  for (const auto& item : items) {
    std::snprintf(line, sizeof line, "item %d %d %d %d %d visible=%d enabled=%d state=%d\n",
                  item.id, item.left, item.top, item.right, item.bottom, item.visible ? 1 : 0,
                  item.enabled ? 1 : 0, item.state);
    out += line;
  }
  return out;
}

bool WriteTestOutput(const std::string& kind, const std::string& text) {
  std::string folder = TestOutputFolder();
  if (folder.empty()) return false;
  char name[64];
  std::snprintf(name, sizeof name, "%06u-%d-", g_sequence.fetch_add(1) + 1,
                static_cast<int>(getpid()));
  std::string base = folder + "/" + name + CleanKind(kind);
  std::string temporary = base + ".part";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the next one starts at done. An error leaves done
    // short, which the size test below catches.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  std::string final = base + ".txt";
  // rename would silently replace an existing file, so a final name already in use counts as
  // failure.
  if (done != text.size() || access(final.c_str(), F_OK) == 0 ||
      rename(temporary.c_str(), final.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace nvk::app
