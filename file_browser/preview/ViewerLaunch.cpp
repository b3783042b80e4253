/*
 * Hands a document to the desktop's application by copying it and running the opener on the copy.
 * LaunchViewer checks the content, picks an extension, asks the single ViewerCopies object for a
 * copy and polls the opener while messages are pumped. ViewerCopies makes its folder for the first
 * copy; RemoveAll, which its destructor calls, empties and removes it. One file-wide lock covers
 * copying and removing, as both work on the same m_folder.
 */
#include "file_browser/preview/ViewerLaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/OfficePackage.h"
#include "file_browser/readers/PreviewRoute.h"
#include "platform/DesktopUser.h"
#include "platform/Log.h"
#include "platform/MemoryFolder.h"
#include "platform/MessageQueue.h"
#include "platform/Opener.h"
#include "platform/Process.h"
#include "platform/TargetFiles.h"

namespace nvk::file_browser {

namespace {

// Held by MakeCopy and RemoveAll until they return. EnsureFolder relies on its caller holding it,
// and since the mutex is not recursive, neither of the two may call the other.
std::mutex g_viewerLock;

// The '=' must follow the name directly, so NAME does not match "NAMES=x". An unset and an empty
// variable both give "", which UsableRuntimeFolder refuses.
std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return {};
}

// A folder the user owns and nobody else may write into: the place for the user's copies.
bool UsableRuntimeFolder(const std::string& path, uid_t uid) {
  // lstat looks at the path itself, so a symbolic link standing there is no directory and fails.
  // The mask 022 is the write right of group and others: 0700 and 0755 pass, 0770 does not.
  struct stat st;
  return !path.empty() && path.front() == '/' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid && (st.st_mode & 022) == 0;
}

bool CopyInto(int source, int target) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // One write may take fewer bytes than offered; the rest goes out in further rounds, starting
    // at done.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(target, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

}  // namespace

std::string ViewerExtension(const std::string& path) {
  // A compound file is settled here: with none of the streams it gives "" and is not looked at as
  // a package.
  if (auto root = ReadCompoundRoot(path)) {
    if (HasCompoundStream(*root, u"WordDocument")) return ".doc";
    if (HasCompoundStream(*root, u"Book") || HasCompoundStream(*root, u"Workbook")) return ".xls";
    return "";
  }
  switch (GetOfficePackageKind(path)) {
    case OfficePackageKind::Word:
      return ".docx";
    case OfficePackageKind::Excel:
      return ".xlsx";
    case OfficePackageKind::None:
      break;
  }
  return "";
}

ViewerCopies& ViewerCopies::Instance() {
  // Destroyed at the program's end, which removes the copies with it.
  static ViewerCopies copies;
  return copies;
}

ViewerCopies::~ViewerCopies() { RemoveAll(); }

bool ViewerCopies::EnsureFolder() {
  if (!m_folder.empty()) {
    struct stat st;
    // The folder may have been removed since the last copy; clearing m_folder then lets a new one
    // be made below.
    if (lstat(m_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    m_folder.clear();
  }
  const platform::DesktopUser user = platform::FindDesktopUser();
  // The copies stay in memory: a folder on a disk could be on the volume being recovered.
  std::string base = EnvValue(user.environment, "XDG_RUNTIME_DIR");
  if (!UsableRuntimeFolder(base, user.uid) || !platform::IsMemoryBackedFolder(base)) {
    base = "/run/user/" + std::to_string(user.uid);
  }
  // Tests whichever base is left, the user's own choice or the /run/user path, before the general
  // fallback is taken.
  if (!UsableRuntimeFolder(base, user.uid) || !platform::IsMemoryBackedFolder(base)) {
    base = platform::FindMemoryBackedFolder();
  }
  if (base.empty()) {
    LogError("preview: no folder in memory for document copies");
    return false;
  }
  std::string pattern = base + "/nvk-preview-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    LogError("preview: no private folder for document copies (errno %d)", errno);
    return false;
  }
  // mkdtemp made it 0700 for us; the desktop user reads the copies, so it becomes the owner.
  if (geteuid() == 0 && user.uid != 0 && ::chown(pattern.c_str(), user.uid, user.gid) != 0) {
    ::rmdir(pattern.c_str());
    return false;
  }
  // Set only when the folder exists and has its owner, so after a failure above it is still empty
  // and the next copy tries again.
  m_folder = pattern;
  platform::SetViewerFolder(m_folder);
  return true;
}

std::string ViewerCopies::MakeCopy(const std::string& source, const std::string& displayName,
                                   const std::string& extension) {
  std::lock_guard<std::mutex> guard(g_viewerLock);
  if (!EnsureFolder()) return {};
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (in < 0) return {};
  const int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) {
    ::close(in);
    return {};
  }
  std::string stem = displayName;
  // Cuts the last extension: "a.b.doc" becomes "a.b". A name whose only dot is its first character
  // stays whole, as does one with a '/' after the last dot.
  if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0 && stem.find('/', dot) == std::string::npos) {
    stem.resize(dot);
  }
  std::string made;
  const platform::DesktopUser user = platform::FindDesktopUser();
  for (int n = 1; n <= 1000 && made.empty(); ++n) {
    // The second try for "report" and ".doc" is "report (2).doc", up to number 1000.
    const std::string name =
        platform::CleanNamePart(n == 1 ? stem + extension : stem + " (" + std::to_string(n) + ")" + extension);
    const int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      // Only a taken name leads to another round. Any other failure ends the loop, so the source
      // is read once at most and needs no rewinding.
      if (errno == EEXIST) continue;
      break;
    }
    bool ok = CopyInto(in, out);
    if (ok && geteuid() == 0 && user.uid != 0) ok = ::fchown(out, user.uid, user.gid) == 0;
    // close stands first so that it runs even after a failed copy, and an error it reports makes
    // the copy fail too.
    ok = ::close(out) == 0 && ok;
    if (ok) {
      made = m_folder + "/" + name;
    } else {
      ::unlinkat(dir, name.c_str(), 0);
      break;
    }
  }
  ::close(dir);
  ::close(in);
  return made;
}

void ViewerCopies::RemoveAll() {
  std::lock_guard<std::mutex> guard(g_viewerLock);
  if (m_folder.empty()) return;
  const int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir >= 0) {
    if (DIR* d = ::fdopendir(dir)) {
      // The names are gathered before any is deleted, because deleting entries while readdir walks
      // the folder may disturb the walk. The stream owns dir by now, and closedir closes it.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      for (const std::string& name : names) ::unlinkat(::dirfd(d), name.c_str(), 0);
      ::closedir(d);
    } else {
      ::close(dir);
    }
  }
  ::rmdir(m_folder.c_str());
  platform::SetViewerFolder("");
  m_folder.clear();
}

ViewerResult LaunchViewer(const std::string& path, const std::string& displayName, bool bSkipCheck, uint32_t waitMs) {
  // IsOfficeDocument accepts compound files only, so a .docx or .xlsx package gets past this line
  // only with bSkipCheck set.
  if (!bSkipCheck && !IsOfficeDocument(path)) return ViewerResult::NotDocument;
  std::string extension = ViewerExtension(path);
  if (extension.empty()) {
    // A package the route sent by its name but whose content says nothing: the name's own.
    const std::string named = UpperExtension(displayName);
    extension = named == ".DOCX" ? ".docx" : named == ".XLSX" ? ".xlsx" : named == ".XLS" ? ".xls" : ".doc";
  }
  const std::string copy = ViewerCopies::Instance().MakeCopy(path, displayName, extension);
  if (copy.empty()) return ViewerResult::CopyFailed;
  platform::ChildProcess opener;
  if (!platform::StartViewerOpen(copy, opener)) return ViewerResult::OpenerFailed;
  // xdg-open hands the file over and ends; its status says whether the desktop took it. One that
  // keeps running (a desktop without a handler of its own runs the application in it) is not
  // waited for: the child is reaped in the background.
  bool ended = false;
  // Each poll returns at once and stores its answer in ended, which afterwards tells a finished
  // opener from a wait that ran out.
  nvk::msg::WaitPumping([&] { return ended = opener.WaitForEnd(0); }, waitMs);
  if (!ended) return ViewerResult::Opened;
  const int status = opener.Wait();
  if (status != 0) {
    LogError("preview: xdg-open ended with status %d", status);
    return ViewerResult::OpenerFailed;
  }
  return ViewerResult::Opened;
}

}  // namespace nvk::file_browser
