// The scan-result file: its header and blocks, then the node trees with every node's record and
// properties record. The loaded trees are walked (names, sizes, runs) and freed.
#include <list>
#include <vector>

#include "fuzz/MemoryFile.h"
#include "fuzz/engine/EngineFuzzDrivers.h"
#include "fuzz/engine/ScanSinks.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/store/RSFile.h"

namespace nvk::fuzz {

int FuzzScanResultFile(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  if (!file.ok()) return 0;
  std::list<CFileNode*> roots;
  {
    CRSDataEx store(CRSData::kModeRead);
    if (!store.Open(file.path().c_str(), false)) return 0;
    // All trees or none: a failed load leaves the list as it was.
    try {
      if (!LoadFileNodeTree(&store, roots, nullptr) && !roots.empty()) __builtin_trap();
    } catch (IRSException&) {
      if (!roots.empty()) __builtin_trap();
    }
  }
  // Every node once, children before nothing: collect, then free.
  std::vector<CFileNode*> all;
  std::vector<CFileNode*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    all.push_back(n);
    TouchNode(n);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  for (CFileNode* n : all) CFileNode::DeleteNode(n);
  return 0;
}

}  // namespace nvk::fuzz
