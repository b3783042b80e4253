/*
 * Works out which account a root process should act for, and builds that account's identity and
 * environment. FindDesktopUser tries the sources in turn, FillFromPasswd completes the identity
 * from the password database, and the environment is put together last because it depends on the
 * uid, name and home found.
 */
#include "platform/DesktopUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace nvk::platform {
namespace {

// The limit is tested after each digit, so v cannot overflow however long the text is. 4294967295
// is refused because that value, (uid_t)-1, means "no id" to the system calls.
std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFEu) return std::nullopt;
  }
  return static_cast<uid_t>(v);
}

bool FillFromPasswd(uid_t uid, DesktopUser& user) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  user.uid = uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name ? pw.pw_name : "";
  user.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When 32 entries are too few, getgrouplist fails and leaves the needed number in count, which
  // sizes the second try. If that fails too, the list ends up empty.
  if (getgrouplist(user.name.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.name.c_str(), pw.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(count));
  user.groups = groups;
  return true;
}

}  // namespace

DesktopUser FindDesktopUser() {
  DesktopUser user;
  bool found = false;
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    auto uid = ParseUid(std::getenv(var));
    if (uid && FillFromPasswd(*uid, user)) {
      found = true;
      break;
    }
  }
  if (!found && !FillFromPasswd(getuid(), user)) {
    user.uid = getuid();
    user.gid = getgid();
    user.home = "/";
  }
  auto& env = user.environment;
  env.push_back("HOME=" + user.home);
  if (!user.name.empty()) {
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
  }
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    if (const char* v = std::getenv(var)) env.push_back(std::string(var) + "=" + v);
  }
  // The user's own runtime folder and session bus, when the session has them.
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  struct stat st;
  // The folder must belong to the chosen user before it is handed on.
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (stat((runtime + "/bus").c_str(), &st) == 0) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
  }
  return user;
}

}  // namespace nvk::platform
