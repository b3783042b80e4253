// Path filters of a deleted-file scan limited to folders. Keys are paths below the partition
// root with '/' ("/Data/Photos"); comparison is ASCII case-insensitive.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CFileNode;

namespace FileSelCtrl {

class CFileSelFilterManager {
 public:
  // Adds "/" at the end when missing; an empty key or "/" adds nothing (it would filter
  // nothing out and only hide the partition root's files).
  void AddFilter(const std::string& folder);
  void Clear();
  bool Accepts(CFileNode* node);

 private:
  struct Verdict {
    std::string path;
    bool open = false;
  };
  bool IsFolderRelevant(CFileNode* folder);
  std::recursive_mutex lock;  // the scan worker and the user-interface thread both query
  // Whether any filter is set, read without the lock: a scan without filters places every
  // node without taking it.
  std::atomic<bool> any{false};
  std::vector<std::string> filters;
  std::map<CFileNode*, Verdict> verdicts;
};

}  // namespace FileSelCtrl
