#include "platform/Opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/charset/Utf.h"
#include "platform/DesktopUser.h"
#include "platform/Log.h"
#include "platform/Process.h"

namespace nvk::platform {
namespace {

std::mutex g_lock;
OpenLauncher g_launcher;
std::string g_xdgOpen = "/usr/bin/xdg-open";
std::string g_viewerFolder;

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool RealLaunch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ChildProcess child;
  if (!child.Start(argv, env)) return false;
  // xdg-open hands the target over and ends; its status is of no use to the caller, and the
  // child is reaped in the background.
  return true;
}

}  // namespace

OpenTarget ClassifyOpenTarget(const char* target) {
  if (target == nullptr || *target == '\0') return OpenTarget::Refused;
  const std::string t(target);
  // Blanks and control characters have no place in an address or in a folder the program made;
  // a leading "-" would be read as an option.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7F) return OpenTarget::Refused;
  }
  if (t.front() == ' ' || t.back() == ' ' || t.front() == '-') return OpenTarget::Refused;
  for (const char* scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(t, scheme)) {
      const std::string rest = t.substr(std::char_traits<char>::length(scheme));
      if (rest.empty() || rest.front() == '/' || rest.find(' ') != std::string::npos) return OpenTarget::Refused;
      return OpenTarget::WebAddress;
    }
  }
  if (t.front() == '/') {
    struct stat st;
    if (stat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OpenTarget::Folder;
    std::string viewer;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      viewer = g_viewerFolder;
    }
    // A file directly inside the viewer folder, named without a path step of its own.
    const size_t slash = t.rfind('/');
    if (!viewer.empty() && slash == viewer.size() && t.compare(0, slash, viewer) == 0 && slash + 1 < t.size() &&
        lstat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return OpenTarget::ViewerFile;
    }
  }
  return OpenTarget::Refused;
}

void SetOpenLauncher(OpenLauncher launcher) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_launcher = std::move(launcher);
}

void SetViewerFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_viewerFolder = folder;
  while (g_viewerFolder.size() > 1 && g_viewerFolder.back() == '/') g_viewerFolder.pop_back();
}

bool StartViewerOpen(const std::string& path, ChildProcess& child) {
  if (ClassifyOpenTarget(path.c_str()) != OpenTarget::ViewerFile) {
    LogError("open refused: not a viewer copy");
    return false;
  }
  const std::vector<std::string> argv = OpenCommandFor(path);
  if (!child.Start(argv, FindDesktopUser().environment)) {
    LogError("open: could not start %s", argv[0].c_str());
    return false;
  }
  return true;
}

void SetXdgOpenPath(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_xdgOpen = path.empty() ? "/usr/bin/xdg-open" : path;
}

std::vector<std::string> OpenCommandFor(const std::string& target) {
  std::string xdgOpen;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    xdgOpen = g_xdgOpen;
  }
  if (geteuid() != 0) return {xdgOpen, target};
  const DesktopUser user = FindDesktopUser();
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                   "--regid=" + std::to_string(user.gid)};
  if (user.groups.empty()) {
    argv.push_back("--clear-groups");
  } else {
    std::string groups;
    for (gid_t g : user.groups) groups += (groups.empty() ? "" : ",") + std::to_string(g);
    argv.push_back("--groups=" + groups);
  }
  argv.push_back("--");
  argv.push_back(xdgOpen);
  argv.push_back(target);
  return argv;
}

}  // namespace nvk::platform

long ShellExecuteA(void*, const char* verb, const char* file, const char*, const char*, int) {
  using namespace nvk::platform;
  if (verb != nullptr && std::string(verb) != "open") return 31;
  if (ClassifyOpenTarget(file) == OpenTarget::Refused) {
    // The refused text may come from anywhere: it goes to the log as an argument only, on one
    // line, its control characters shown as '?', and cut.
    std::string shown = file ? std::string(nvk::utf::CutUtf8(file, 300)) : "(null)";
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    LogError("open refused: \"%s\"", shown.c_str());
    return 2;
  }
  const std::vector<std::string> argv = OpenCommandFor(file);
  const std::vector<std::string> env = FindDesktopUser().environment;
  OpenLauncher launcher;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    launcher = g_launcher;
  }
  const bool started = launcher ? launcher(argv, env) : RealLaunch(argv, env);
  if (!started) {
    LogError("open: could not start %s", argv[0].c_str());
    return 5;
  }
  return 42;
}
