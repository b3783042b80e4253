/*
 * Names a saved result and writes it through a temporary file in the target's own folder, since
 * rename replaces a file in one step only within one file system. The order is write, close, hand
 * over ownership, fsync, rename. A false result or an IRSException from the callback ends in
 * unlink instead.
 */
#include "app/core/ScanResultSave.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "app/core/ExportTargetCheck.h"
#include "model/store/RSFile.h"
#include "platform/TargetFiles.h"

namespace nvk::app {

std::string DefaultScanResultName(const std::string& folder, const std::string& locationLabel,
                                  const std::tm& t) {
  char stamp[64];
  // tm_mon counts from 0 and tm_year from 1900: 0 and 125 print as 01 and 2025.
  std::snprintf(stamp, sizeof stamp, "_%02d-%02d-%04d at %02d_%02d_%02d", t.tm_mon + 1, t.tm_mday,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  std::string name = nvk::platform::CleanNamePartStrict(locationLabel + stamp);
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string WithScanResultEnding(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A name that is only ".rsf" has no stem, so it becomes ".rsf.rsf".
  if (name.size() > 4) {
    std::string end = name.substr(name.size() - 4);
    for (char& c : end)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (end == ".rsf") return path;
  }
  return path + ".rsf";
}

bool SaveScanResultSafely(const std::string& path,
                          const std::function<bool(IRSData& store)>& write) {
  if (path.empty()) return false;
  const std::string folder = FolderOfPath(path);
  std::random_device rd;
  std::string temp;
  CRSDataEx store(CRSData::kModeWrite);
  bool opened = false;
  // A failed open is tried again under a fresh random name, 16 times at most.
  for (int attempt = 0; attempt < 16 && !opened; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "/.nvk-save-%08x%08x.tmp", rd(), rd());
    // The name brings its own slash, so the root folder adds nothing.
    temp = (folder == "/" ? std::string() : folder) + name;
    opened = store.OpenNew(temp.c_str());
  }
  if (!opened) return false;
  bool ok = false;
  try {
    ok = write(store);
  } catch (IRSException&) {
    ok = false;
  }
  store.Close();
  if (ok) {
    struct stat dirStat {};
    if (stat(folder.c_str(), &dirStat) == 0) {
      int fd = open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        // Only root may give a file away; for anyone else the file stays theirs.
        const int owned = fchown(fd, dirStat.st_uid, dirStat.st_gid);
        (void)owned;
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        ok = fsync(fd) == 0;
        close(fd);
      } else {
        ok = false;
      }
    }
  }
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace nvk::app
