// The file browser's tree as the scan driver sees it: a result sink with two further
// operations the driver's proxy calls, and the path filter of a deleted-file scan of folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/scan/ScanInterfaces.h"

class IFileSelTree : public IDirectoryTree {
 public:
  // Called after each node of a root walk; false stops the walk.
  using Visitor = bool (*)(CFileNode* pNode, void* pContext);

  // Adds every node to the browser's model and appends those its path filter accepted to
  // pAccepted; 1.
  virtual int AddNodesEx(std::vector<CFileNode*>* pNodes, std::vector<CFileNode*>* pAccepted,
                         uint32_t dwExtra) = 0;
  // Adds the root; with bWalk set, walks its subtree depth-first, calling the visitor after each
  // node until it answers false; 1.
  virtual int AddRootEx(CFileNode* pRoot, Visitor visitor, void* pContext, BOOL bWalk) = 0;
  // A folder path below the scanned partition's root, '/'-separated ("/Data/Photos"), passed on
  // unchanged; once a filter exists only nodes under a filtered folder are shown.
  virtual void AddPathFilter(const std::string& path) = 0;
};
