// The desktop user's well-known folders (desktop, downloads, documents...), as their desktop
// session names them in ~/.config/user-dirs.dirs. The program runs as root: the folders are the
// desktop user's, never root's.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DesktopUser.h"

namespace nvk::platform {

enum class XdgUserDir : std::size_t {
  kDesktop,
  kDownload,
  kTemplates,
  kPublicShare,
  kDocuments,
  kMusic,
  kPictures,
  kVideos,
};
inline constexpr std::size_t kXdgUserDirCount = 8;

// "XDG_DESKTOP_DIR" and so on.
const char* XdgUserDirKey(XdgUserDir dir);

struct XdgUserDirs {
  std::string home;  // the user's home, without a trailing '/' (except "/" itself)
  // What the file set, as an absolute path; unset when the file has no usable line for it.
  std::array<std::optional<std::string>, kXdgUserDirCount> configured;

  // The folder, with the defaults of xdg-user-dir: the desktop is $HOME/Desktop and every other
  // folder the home itself. A folder set to "$HOME/" is disabled and therefore the home.
  std::string Path(XdgUserDir dir) const;
  bool IsConfigured(XdgUserDir dir) const { return configured[static_cast<std::size_t>(dir)].has_value(); }
};

// Lines are `XDG_<NAME>_DIR="<value>"` with a value of "$HOME", "$HOME/..." or an absolute path;
// a backslash takes the next byte as it is. A line with any other value, an unterminated quote,
// a NUL byte or more than 4096 bytes is ignored, and the folder keeps its default. A later line
// for the same folder wins, as when a shell sources the file.
XdgUserDirs ParseUserDirs(std::string_view text, const std::string& home);

// The file of a user: $XDG_CONFIG_HOME/user-dirs.dirs when that user is ourselves and the
// variable is absolute, else <home>/.config/user-dirs.dirs.
std::string UserDirsFilePath(const DesktopUser& user);

// Reads the user's file. A missing or unreadable file, or one that is no regular file (a FIFO
// is never waited on), gives the defaults.
XdgUserDirs ReadUserDirs(const DesktopUser& user);
// The same for FindDesktopUser().
XdgUserDirs ReadUserDirs();

}  // namespace nvk::platform
