// Pieces shared by the NTFS scan tests that run the scan controllers over kit disks: where the
// volume lies, a path map of a tree, and the scan sinks (browser, progress).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/FileNode.h"
#include "model/FileProperties.h"
#include "model/RecoveryControllers.h"
#include "model/ScanInterfaces.h"
#include "tests/model/ScanSinks.h"

namespace nvk::test {

// The sector at which the kit disks of these tests put their (first) volume.
inline constexpr uint64_t kStart = 2048;

// Every node below `node` by its path ("/a/b").
inline void CollectPaths(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    CollectPaths(c, p, out);
  }
}

}  // namespace nvk::test
