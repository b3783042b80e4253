/*
 * Hands out names inside one private folder and clears that folder away again. MakeTempName has
 * EnsureFolder make the folder when none is recorded; RemoveFolder deletes the tree and forgets
 * the path. The mutex guards the path and the counter, so threads can ask for names at once, while
 * DeleteVariants works on its argument alone and takes no lock.
 */
#include "platform/TempNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/Log.h"
#include "platform/MemoryFolder.h"

namespace {

// Removes every entry of a folder, subfolders included, without following links.
void RemoveTree(const std::string& path) {
  // A heap stack replaces recursion, so deep nesting cannot exhaust the call stack.
  std::vector<std::string> stack{path};
  std::vector<std::string> folders;
  while (!stack.empty()) {
    const std::string dir = stack.back();
    stack.pop_back();
    // Recorded before opendir, so a folder that cannot be read still gets its rmdir attempt.
    folders.push_back(dir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = dir + "/" + name;
      struct stat st {};
      // lstat describes a link itself, so a link to a folder goes to unlink and its target is not
      // entered.
      if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        stack.push_back(full);
      } else {
        ::unlink(full.c_str());
      }
    }
    ::closedir(d);
  }
  // Parents were recorded before their children and rmdir takes only empty folders, hence the
  // reverse order: "/t/a" goes before "/t".
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
}

}  // namespace

CTempPathNameSignle* CTempPathNameSignle::GetInstance() {
  // Its destructor at exit removes the folder.
  static CTempPathNameSignle instance;
  return &instance;
}

CTempPathNameSignle::~CTempPathNameSignle() { RemoveFolder(); }

bool CTempPathNameSignle::EnsureFolder() {
  if (!folder.empty()) return true;
  // Never on a disk: the copies would take free clusters of the volume being recovered.
  std::string pattern = nvk::platform::FindMemoryBackedFolder();
  if (pattern.empty()) {
    // Logged once, though each later call searches again.
    if (!toldNoFolder) LogError("No folder in memory for the copies of found files: no thumbnails or previews");
    toldNoFolder = true;
    return false;
  }
  if (pattern != "/") pattern += "/";
  pattern += "nvk-XXXXXX";
  // mkdtemp writes the chosen characters over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder 0700 and never reuses an existing one.
  if (::mkdtemp(buffer.data()) == nullptr) return false;
  folder = buffer.data();
  return true;
}

std::string CTempPathNameSignle::MakeTempName() {
  std::lock_guard<std::mutex> g(lock);
  if (!EnsureFolder()) return {};
  char unique[32];
  // Hexadecimal, counted from 1: the 26th name is "~@!1A.tmp". RemoveFolder does not reset the
  // counter, so names do not repeat within a run.
  std::snprintf(unique, sizeof(unique), "%llX", static_cast<unsigned long long>(++counter));
  lastName = folder + "/~@!" + unique + ".tmp";
  return lastName;
}

void CTempPathNameSignle::DeleteVariants(const std::string& name) {
  if (name.empty()) return;
  std::string variant = name;
  ::unlink(variant.c_str());
  // The last match is taken because a folder in the path may contain ".tmp" too. All three endings
  // have four bytes, so the position stays valid for the second replacement.
  const size_t tmp = variant.rfind(".tmp");
  if (tmp == std::string::npos) return;
  variant.replace(tmp, 4, ".doc");
  ::unlink(variant.c_str());
  variant.replace(tmp, 4, ".xls");
  ::unlink(variant.c_str());
}

std::string CTempPathNameSignle::GetFolder() {
  std::lock_guard<std::mutex> g(lock);
  return folder;
}

void CTempPathNameSignle::RemoveFolder() {
  std::lock_guard<std::mutex> g(lock);
  if (folder.empty()) return;
  RemoveTree(folder);
  // Cleared even if some entries could not be deleted.
  folder.clear();
  lastName.clear();
}
