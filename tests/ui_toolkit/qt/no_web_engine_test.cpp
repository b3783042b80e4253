// No web engine is linked: the programs run as root, where an embedded engine would render
// remote pages with every right. The check reads the dynamic dependencies (ELF NEEDED entries,
// and what they need in turn) of this test program, which links the whole window layer and
// toolkit, and of every program of the runnable tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/fixtures/Kit.h"

namespace no_web_engine_test {

namespace fs = std::filesystem;

bool IsElf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in.gcount() == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// The NEEDED entries of one file, as readelf prints them.
std::vector<std::string> NeededOf(const std::string& file) {
  const std::string out = nvk::test::ToolOutput({"readelf", "-d", "-W", file});
  std::vector<std::string> needed;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close > open) needed.push_back(line.substr(open + 1, close - open - 1));
  }
  return needed;
}

// Every library the loader would map for the file: its NEEDED entries, resolved by ldd.
std::set<std::string> AllDependencies(const std::string& file) {
  std::set<std::string> names;
  for (const std::string& n : NeededOf(file)) names.insert(n);
  const std::string out = nvk::test::ToolOutput({"ldd", file});
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t arrow = line.find("=>");
    std::string path = arrow == std::string::npos ? line : line.substr(arrow + 2);
    path.erase(0, path.find_first_not_of(" \t"));
    path = path.substr(0, path.find(' '));
    if (!path.empty() && path[0] == '/') {
      names.insert(fs::path(path).filename().string());
      for (const std::string& n : NeededOf(path)) names.insert(n);
    }
  }
  return names;
}

bool IsWebEngine(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* part : {"webengine", "webkit", "webview", "libcef", "chromium", "qt6webchannel", "ultralight", "gecko", "xul"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

TEST(NoWebEngine, NoProgramNeedsAWebEngineLibrary) {
  EXPECT_TRUE(IsWebEngine("libQt6WebEngineCore.so.6"));
  EXPECT_TRUE(IsWebEngine("libwebkit2gtk-4.1.so.0"));
  EXPECT_FALSE(IsWebEngine("libQt6Widgets.so.6"));

  std::vector<std::string> programs = {fs::read_symlink("/proc/self/exe").string()};
  if (const char* bin = std::getenv("NVK_BIN_DIR")) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin, ec)) {
      if (e.is_regular_file() && access(e.path().c_str(), X_OK) == 0 && IsElf(e.path())) programs.push_back(e.path().string());
    }
  }
  for (const std::string& program : programs) {
    const std::set<std::string> deps = AllDependencies(program);
    EXPECT_FALSE(deps.empty()) << program;
    for (const std::string& d : deps) EXPECT_FALSE(IsWebEngine(d)) << program << " needs " << d;
  }
  const std::set<std::string> own = AllDependencies(programs[0]);
  EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const std::string& d) { return d.find("Qt6Widgets") != std::string::npos; }))
      << "the check reads a program that links the window layer";
}

}  // namespace no_web_engine_test
