// The person at the desktop. The program runs as root (through sudo or pkexec); whatever it
// starts for the user (a browser, a file manager) runs as that user, with the user's display.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nvk::platform {

struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string name;
  std::string home;
  // The environment a program started for the user gets: HOME, USER, LOGNAME, PATH and the
  // display variables (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS) taken over from our own environment or derived for the user.
  std::vector<std::string> environment;
};

// SUDO_UID, else PKEXEC_UID, else our own real uid. A value that is not a plain number or names
// no account falls through to the next source.
DesktopUser FindDesktopUser();

}  // namespace nvk::platform
