/*
 * Recognises recycle-bin folders and index files by node name, and pairs two files whose names
 * differ in the second character. Names are read through NameOf, so a node without properties or a
 * name gives no match. The pairing state lives in the caller's list: whichever file comes first
 * waits there until the other is passed in.
 */
#include "model/scan/RecycleBin.h"

#include <cstring>
#include <string>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"

namespace {

const char* const kRecycleBinNames[] = {"Recycler", "Recycled", "$Recycle.Bin", "$RECYCLE.BI0"};

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The node's name, or false when it has no properties or no name.
bool NameOf(CFileNode* node, std::string* out) {
  if (node == nullptr || node->GetProperties() == nullptr) return false;
  const char* name = node->GetProperties()->GetName();
  if (name == nullptr) return false;
  *out = name;
  return true;
}

bool StartsLikeRecycledEntry(const std::string& name) {
  return !name.empty() && (name[0] == '$' || name[0] == '#');
}

}  // namespace

BOOL IsRecycleBinFolder(CFileNode* pNode) {
  std::string name;
  if (!NameOf(pNode, &name)) return 0;
  // NameOf succeeded, so the node and its properties are not null here.
  if ((pNode->GetProperties()->GetAttributes() & kAttrDirectory) == 0) return 0;
  for (const char* folder : kRecycleBinNames) {
    if (EqualsNoCase(name, folder)) return 1;
  }
  return 0;
}

BOOL IsInRecycleBin(CFileNode* pNode) {
  for (CFileNode* node = pNode; node != nullptr; node = node->GetParent()) {
    if (IsRecycleBinFolder(node)) return 1;
  }
  return 0;
}

BOOL IsRecycleBinIndexFile(CFileNode* pNode) {
  std::string name;
  if (!NameOf(pNode, &name) || name.size() < 2) return 0;
  return StartsLikeRecycledEntry(name) && name[1] == 'I' ? 1 : 0;
}

CFileNode* FindRecycleBinPartner(std::list<CFileNode*>* pWaiting, CFileNode* pNode) {
  if (pWaiting == nullptr || pNode == nullptr) return nullptr;
  if (pWaiting->empty()) {
    pWaiting->push_back(pNode);
    return nullptr;
  }
  std::string name;
  if (!NameOf(pNode, &name) || name.size() < 2) return nullptr;
  // The node's own letter, written over the second character of each waiting name before
  // comparing: for $IAB.txt, a waiting $RAB.txt becomes $IAB.txt and matches.
  const char partner = IsRecycleBinIndexFile(pNode) ? 'I' : 'R';
  for (auto it = pWaiting->begin(); it != pWaiting->end(); ++it) {
    std::string other;
    if (!NameOf(*it, &other) || other.size() < 2) continue;
    other[1] = partner;
    // By name alone: the index file is a small header and a path, never the data's size.
    if (EqualsNoCase(other, name)) {
      // Copied out first, because erase invalidates the iterator.
      CFileNode* found = *it;
      pWaiting->erase(it);
      return found;
    }
  }
  if (StartsLikeRecycledEntry(name)) pWaiting->push_back(pNode);
  return nullptr;
}
