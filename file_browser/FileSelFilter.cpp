/*
 * Decides whether a node is a filtered folder, lies on the way to one, or is a file directly
 * inside one. Filters and folder paths are brought to the same lower-case form with slashes at
 * both ends, so one prefix comparison answers the question. Folders that pass are remembered with
 * their path in verdicts, which spares later queries the climb to the partition root.
 */
#include "file_browser/FileSelFilter.h"

#include <cstdio>

#include "file_browser/BrowserNodes.h"

namespace FileSelCtrl {
namespace {

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

void CFileSelFilterManager::AddFilter(const std::string& folder) {
  if (folder.empty() || folder == "/") {
    std::fprintf(stderr, "path filter \"%s\" ignored: it names no folder\n", folder.c_str());
    return;
  }
  // "Data/Photos" becomes "/data/photos/". The closing slash makes the comparison respect whole
  // names, so "/data/pho/" is no prefix of it.
  std::string path = LowerAscii(folder);
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path.push_back('/');
  std::lock_guard<std::recursive_mutex> g(lock);
  filters.push_back(path);
  any.store(true, std::memory_order_release);
}

void CFileSelFilterManager::Clear() {
  std::lock_guard<std::recursive_mutex> g(lock);
  filters.clear();
  verdicts.clear();
  any.store(false, std::memory_order_release);
}

bool CFileSelFilterManager::Accepts(CFileNode* node) {
  if (!any.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::recursive_mutex> g(lock);
  // Clear may have run between the read of the flag and the taking of the lock.
  if (filters.empty()) return true;
  if (node == nullptr) return false;
  if (IsFolder(node)) return IsFolderRelevant(node);
  CFileNode* parent = node->GetParent();
  if (parent == nullptr) return false;
  if (!IsFolderRelevant(parent)) return false;
  auto it = verdicts.find(parent);
  // A folder on the way to a filter is accepted itself, but its files are not: open is set only
  // where the folder's path equals the filter that decided.
  return it != verdicts.end() && it->second.open;
}

bool CFileSelFilterManager::IsFolderRelevant(CFileNode* folder) {
  // Iterative: collect the unrecorded chain up to a recorded folder or the partition root.
  std::vector<CFileNode*> chain;
  CFileNode* at = folder;
  while (at != nullptr && verdicts.find(at) == verdicts.end()) {
    chain.push_back(at);
    if (at->GetParent() == nullptr) break;
    at = at->GetParent();
  }
  // Only folders that passed are recorded, so an empty chain means an earlier query already
  // accepted this one.
  if (chain.empty()) return true;
  CFileNode* top = chain.back();
  if (top->GetParent() == nullptr && verdicts.find(top) == verdicts.end()) {
    if (top->IsFileSystemNode() == 0) return false;
    verdicts[top] = Verdict{"/", false};
    chain.pop_back();
  }
  // Runs from the top down, because each path is built on the parent's recorded one. With the
  // single filter "/data/photos/", "/data/" is recorded closed, "/data/photos/" open, and
  // "/data/photos/2020/" is rejected.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    CFileNode* f = *it;
    const std::string path = verdicts[f->GetParent()].path + LowerAscii(NodeName(f)) + "/";
    const std::string* decider = nullptr;
    for (const std::string& filter : filters) {
      if (filter.compare(0, path.size(), path) == 0) {
        decider = &filter;
        break;
      }
    }
    if (decider == nullptr) return false;
    verdicts[f] = Verdict{path, *decider == path};
  }
  return true;
}

}  // namespace FileSelCtrl
