// Puts the orphans of a found tree (entries whose parent never arrived) together: orphans that
// are parents of other orphans are linked to them, and what is left goes into a "LostFiles"
// folder.
#pragma once

#include <cstdint>
#include <vector>

#include "model/nodes/NodeIndex.h"

class CLostFileCollector {
 public:
  void Set(uint32_t nType, NodeMultiIndex* pDirs, NodeMultiIndex* pFiles);
  // The "LostFiles" folder, or null when nothing was left over or the folder could not be
  // made. Orphans stay in their indexes (and so with their tree); only links change. With a
  // list, the nodes to show are added to it: linked orphans appended, the directories that
  // adopted orphans and the folder itself put in front.
  CFileNode* Collect(std::vector<CFileNode*>* pList);

 private:
  NodeMultiIndex* pOrphanDirs = nullptr;
  NodeMultiIndex* pOrphanFiles = nullptr;
  uint32_t nType = 8;
};
