/*
 * Decides from the environment and a few quick probes whether a window could open.
 * DisplayAvailable tries its sources in a fixed order: the Qt platform name, then the Wayland
 * socket, then the X display. A Wayland failure is not final, because control falls through to the
 * X checks, and the reason text is written there.
 */
#include "platform/DisplayCheck.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace nvk::platform {
namespace {

bool ConnectUnix(const std::string& path, bool abstract) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  // Keeps one byte free for the terminating zero: with Linux's 108-byte sun_path, a file path may
  // have 107 bytes and an abstract name 106.
  if (path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // An abstract name starts with a zero byte and ends where the length says, so trailing zeros
  // would become part of it; a file path counts its terminator instead. For the 17 bytes of
  // "/tmp/.X11-unix/X0" both forms give 2 + 17 + 1 = 20.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  close(fd);
  return ok;
}

// Whether the X server lets this process in (its authority: the cookie of $XAUTHORITY or
// ~/.Xauthority, or the server's host list). A server that refuses would have the window toolkit
// abort. Asked through libxcb, which the toolkit loads anyway; without it the answer is yes.
bool XServerAccepts(const std::string& display) {
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return true;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  bool accepts = true;
  if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
    void* connection = connect(display.c_str(), nullptr);
    // xcb_connect reports failure through an error state on a non-null connection, so the pointer
    // alone proves nothing.
    accepts = connection != nullptr && hasError(connection) == 0;
    if (connection != nullptr) disconnect(connection);  // an errored connection is freed too
  }
  dlclose(xcb);
  return accepts;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int ParseXDisplay(const std::string& value, std::string* host) {
  // The last colon splits the value, so a host that itself contains colons stays whole.
  size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 >= value.size()) return -1;
  if (host) *host = value.substr(0, colon);
  int number = 0;
  size_t pos = colon + 1;
  if (value[pos] < '0' || value[pos] > '9') return -1;
  while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') {
    number = number * 10 + (value[pos] - '0');
    // Checked after each digit, so a long run of digits cannot overflow the int.
    if (number > 65535) return -1;
    ++pos;
  }
  // Only a screen suffix may follow the number: ":10.1" gives 10, ":1a" gives -1.
  if (pos < value.size() && value[pos] != '.') return -1;
  return number;
}

bool DisplayAvailable(std::string* why) {
  std::string platform = Env("QT_QPA_PLATFORM");
  if (!platform.empty() && platform.rfind("xcb", 0) != 0 && platform.rfind("wayland", 0) != 0) return true;
  std::string wayland = Env("WAYLAND_DISPLAY");
  if (!wayland.empty() && platform.rfind("xcb", 0) != 0) {
    std::string path = wayland[0] == '/' ? wayland : Env("XDG_RUNTIME_DIR") + "/" + wayland;
    struct stat st;
    // Only the socket's existence is tested here; nothing connects to it.
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  std::string display = Env("DISPLAY");
  if (display.empty()) {
    if (why) *why = "no display: DISPLAY and WAYLAND_DISPLAY are not set";
    return false;
  }
  std::string host;
  int number = ParseXDisplay(display, &host);
  if (number < 0) {
    if (why) *why = "no display: DISPLAY=\"" + display + "\" is not a display name";
    return false;
  }
  // A remote host such as "pc:0" returns here unprobed; an empty host, "unix" or a value with a
  // slash goes on to the local socket.
  if (!host.empty() && host != "unix" && host.find('/') == std::string::npos) return true;
  std::string socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
  if (!ConnectUnix(socketPath, true) && !ConnectUnix(socketPath, false)) {
    if (why) *why = "no display: the X server of DISPLAY=\"" + display + "\" cannot be reached";
    return false;
  }
  // Runs after a socket has answered, so that a refusal gets its own reason, distinct from an
  // unreachable server.
  if (!XServerAccepts(display)) {
    if (why) *why = "no display: the X server of DISPLAY=\"" + display + "\" refuses the connection (no authority)";
    return false;
  }
  return true;
}

std::string DisplayHelp() {
  return "  To fix it: start the program as root from the desktop session, on the desktop's own display\n"
         "    (sudo --preserve-env=DISPLAY,XAUTHORITY ... keeps both);\n"
         "  root needs the desktop user's X authority: XAUTHORITY set to that user's file\n"
         "    (~USER/.Xauthority, or the one named in the user's own XAUTHORITY), or, run by that user,\n"
         "    xhost +SI:localuser:root;\n"
         "  a Wayland session needs XWayland running for DISPLAY.\n";
}

}  // namespace nvk::platform
