/*
 * Finds a user's user-dirs.dirs file and turns its lines into a table of absolute folder paths.
 * Both the file reader and the in-memory parser start from a table that holds only the home, then
 * push bytes through a line feeder, which hands each finished line to the line parser and stores
 * what it accepts. A failed open or an unusable line therefore just leaves entries unset, and the
 * lookup fills those in with defaults when asked.
 */
#include "platform/UserDirs.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/FileIo.h"

namespace nvk::platform {
namespace {

// Indexed by the value of XdgUserDir, and ParseLine's index goes straight into `configured`, so
// the order must match the enum.
constexpr std::array<const char*, kXdgUserDirCount> kKeys = {
    "XDG_DESKTOP_DIR", "XDG_DOWNLOAD_DIR", "XDG_TEMPLATES_DIR", "XDG_PUBLICSHARE_DIR",
    "XDG_DOCUMENTS_DIR", "XDG_MUSIC_DIR", "XDG_PICTURES_DIR", "XDG_VIDEOS_DIR"};

// No path of a real folder comes near this; a longer line is garbage and is skipped whole.
constexpr std::size_t kMaxLine = 4096;
// The file is a few hundred bytes; a bigger one is read this far and the rest ignored.
constexpr std::size_t kMaxFile = 64u << 20;

// The size check keeps "/" itself, while "/home/u//" becomes "/home/u".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void SkipBlanks(std::string_view line, std::size_t& i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
}

// The value of one line, or nothing when the line sets no folder.
std::optional<std::pair<std::size_t, std::string>> ParseLine(std::string_view line,
                                                            const std::string& home) {
  std::size_t i = 0;
  SkipBlanks(line, i);
  // The count doubles as "no key matched", being one past the last valid index.
  std::size_t which = kXdgUserDirCount;
  for (std::size_t k = 0; k < kXdgUserDirCount; ++k) {
    const std::string_view key = kKeys[k];
    if (line.substr(i, key.size()) == key) {
      const std::size_t after = i + key.size();
      // Requiring '=' or a blank after the key keeps a longer name such as XDG_MUSIC_DIRS from
      // passing as XDG_MUSIC_DIR.
      if (after < line.size() && (line[after] == '=' || line[after] == ' ' || line[after] == '\t')) {
        which = k;
        i = after;
        break;
      }
    }
  }
  if (which == kXdgUserDirCount) return std::nullopt;
  SkipBlanks(line, i);
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  SkipBlanks(line, i);
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  std::string raw;
  bool closed = false;
  for (; i < line.size(); ++i) {
    // An escaped quote lands in the value instead of closing it; a backslash as the last byte
    // leaves the quote open, so the line is refused below.
    if (line[i] == '\\') {
      if (++i >= line.size()) break;
      raw.push_back(line[i]);
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      raw.push_back(line[i]);
    }
  }
  if (!closed) return std::nullopt;
  std::string value;
  if (raw == "$HOME") {
    value = home;
  } else if (raw.rfind("$HOME/", 0) == 0) {
    // substr(5) drops "$HOME" but keeps the slash: with home "/home/u", "$HOME/Music" gives
    // "/home/u/Music". A home of "/" is replaced by nothing, giving "/Music" and not "//Music".
    value = (home == "/" ? std::string() : home) + raw.substr(5);
  } else if (!raw.empty() && raw[0] == '/') {
    value = raw;
  } else {
    return std::nullopt;  // relative paths mean nothing to the session either
  }
  return std::make_pair(which, WithoutTrailingSlashes(std::move(value)));
}

// Feeds bytes line by line without holding more than one short line: an overlong line is dropped
// as it streams past.
class LineFeeder {
 public:
  explicit LineFeeder(XdgUserDirs& dirs) : m_dirs(dirs) {}
  // The partial line survives between calls, so a line split across two reads is joined. The
  // caller must finish with EndLine, or a last line without a newline is lost.
  void Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\n') {
        EndLine();
      } else if (!m_tooLong) {
        // A line of exactly 4096 bytes still fits; one more byte, or a NUL anywhere, discards it
        // up to the next newline.
        if (m_line.size() >= kMaxLine || c == '\0') {
          m_tooLong = true;
          m_line.clear();
        } else {
          m_line.push_back(c);
        }
      }
    }
  }
  void EndLine() {
    if (!m_tooLong) {
      if (auto parsed = ParseLine(m_line, m_dirs.home)) m_dirs.configured[parsed->first] = std::move(parsed->second);
    }
    m_line.clear();
    m_tooLong = false;
  }

 private:
  XdgUserDirs& m_dirs;
  std::string m_line;
  bool m_tooLong = false;
};

XdgUserDirs EmptyDirs(const std::string& home) {
  XdgUserDirs dirs;
  dirs.home = WithoutTrailingSlashes(home.empty() ? std::string("/") : home);
  return dirs;
}

}  // namespace

const char* XdgUserDirKey(XdgUserDir dir) {
  const auto i = static_cast<std::size_t>(dir);
  return i < kXdgUserDirCount ? kKeys[i] : "";
}

std::string XdgUserDirs::Path(XdgUserDir dir) const {
  const auto i = static_cast<std::size_t>(dir);
  // A value outside the enum fails the range check and ends up as the home.
  if (i < kXdgUserDirCount && configured[i]) return *configured[i];
  if (dir == XdgUserDir::kDesktop) return (home == "/" ? std::string() : home) + "/Desktop";
  return home;
}

XdgUserDirs ParseUserDirs(std::string_view text, const std::string& home) {
  XdgUserDirs dirs = EmptyDirs(home);
  LineFeeder feeder(dirs);
  feeder.Feed(text);
  feeder.EndLine();
  return dirs;
}

std::string UserDirsFilePath(const DesktopUser& user) {
  // The environment belongs to this process, so its XDG_CONFIG_HOME says nothing about another
  // user's settings.
  if (user.uid == getuid()) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return WithoutTrailingSlashes(config) + "/user-dirs.dirs";
  }
  const std::string home = WithoutTrailingSlashes(user.home.empty() ? std::string("/") : user.home);
  return (home == "/" ? std::string() : home) + "/.config/user-dirs.dirs";
}

XdgUserDirs ReadUserDirs(const DesktopUser& user) {
  XdgUserDirs dirs = EmptyDirs(user.home);
  const int fd = OpenRegularFileForReading(UserDirsFilePath(user).c_str());
  if (fd < 0) return dirs;
  LineFeeder feeder(dirs);
  char buffer[16384];
  std::size_t total = 0;
  while (total < kMaxFile) {
    const std::int64_t n = ReadFileOnce(fd, buffer, sizeof buffer);
    // A read error ends the loop like the end of the file; folders already parsed are kept.
    if (n <= 0) break;
    feeder.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    total += static_cast<std::size_t>(n);
  }
  feeder.EndLine();
  CloseFile(fd);
  return dirs;
}

XdgUserDirs ReadUserDirs() { return ReadUserDirs(FindDesktopUser()); }

}  // namespace nvk::platform
