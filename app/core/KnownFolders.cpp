/*
 * Finds the user's desktop, documents and library folders through a replaceable source of XDG
 * directories. Each lookup asks UserDirs afresh, so a new source takes effect at the next call.
 * The two functions that fill a map pass their paths through Usable, while GetSpecialFolderPath
 * returns its path unchecked.
 */
#include "app/core/KnownFolders.h"

#include <sys/stat.h>

#include <mutex>

namespace nvk::app {
namespace {

std::mutex g_sourceLock;
std::function<nvk::platform::XdgUserDirs()> g_source;

nvk::platform::XdgUserDirs UserDirs() {
  std::function<nvk::platform::XdgUserDirs()> source;
  {
    std::lock_guard<std::mutex> guard(g_sourceLock);
    // The source is copied under the lock and called outside it, so a slow source, or one that
    // sets a new source, does not hold up the lock.
    source = g_source;
  }
  return source ? source() : nvk::platform::ReadUserDirs();
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG's way of disabling a folder is to point it at the home; the home is no library folder.
bool Usable(const nvk::platform::XdgUserDirs& dirs, const std::string& path) {
  return IsFolder(path) && path != dirs.home;
}

}  // namespace

void SetUserDirsSource(std::function<nvk::platform::XdgUserDirs()> source) {
  std::lock_guard<std::mutex> guard(g_sourceLock);
  g_source = std::move(source);
}

}  // namespace nvk::app

bool IsVistaOrLater() { return true; }

int GetSpecialFolderPath(int csidl, std::string& path) {
  using nvk::platform::XdgUserDir;
  path.clear();
  if (csidl != CSIDL_DESKTOPDIRECTORY && csidl != CSIDL_PERSONAL) return 0;
  auto dirs = nvk::app::UserDirs();
  path = dirs.Path(csidl == CSIDL_DESKTOPDIRECTORY ? XdgUserDir::kDesktop : XdgUserDir::kDocuments);
  return 0;
}

int AddDocumentsFolder(std::map<std::string, int>& folders) {
  auto dirs = nvk::app::UserDirs();
  std::string path = dirs.Path(nvk::platform::XdgUserDir::kDocuments);
  if (nvk::app::Usable(dirs, path)) folders[path] = 1;
  return 0;
}

int CollectLibraryFolders(std::map<std::string, int>& folders) {
  using nvk::platform::XdgUserDir;
  auto dirs = nvk::app::UserDirs();
  for (XdgUserDir dir :
       {XdgUserDir::kDocuments, XdgUserDir::kMusic, XdgUserDir::kPictures, XdgUserDir::kVideos}) {
    std::string path = dirs.Path(dir);
    // Documents and Music both set to one folder give a single entry with the count 2.
    if (nvk::app::Usable(dirs, path)) ++folders[path];
  }
  return 0;
}
