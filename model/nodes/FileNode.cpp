/*
 * Implements the tree of found files and the file-system nodes that carry volume data and
 * selection statistics. Nodes link to their parent, first child and next sibling. Toggling a node
 * counts its subtree with the old states, applies the new one, then walks up the parents to
 * recompute their states and correct the totals of each file-system node on the way. Counters
 * therefore depend on states being changed through that path; after states are set directly, a
 * full refresh or recount brings them back in line.
 */
#include "model/nodes/FileNode.h"

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "model/nodes/FileProperties.h"
#include "model/store/RSData.h"
#include "model/store/StreamIO.h"

static_assert(sizeof(CFileSystemStats) == 40, "the statistics record is stored as 40 bytes");

namespace {

// Indexed by file-system type code; a new name also needs the bound in GetFileSystemRootName
// raised.
const char* const kRootNames[] = {"FAT12", "FAT16", "FAT32", "NTFS", "EXT2", "EXT3", "RAW", "EXFAT"};

bool IsDirectory(CFileNode* node) {
  IFileProperties* p = node->GetProperties();
  // A node without properties can hold no data; it is walked like a folder.
  return p == nullptr || (p->GetAttributes() & kAttrDirectory) != 0;
}

// Breadth-first from start: counts the files into out with the states they had before the
// visit, then gives each visited node newState when apply is set.
void StatisticsWalk(CFileNode* start, CFileSystemStats* out, bool apply, uint8_t newState) {
  *out = CFileSystemStats();
  // An explicit queue instead of recursion, so the depth of the tree does not load the call stack.
  std::deque<CFileNode*> queue;
  queue.push_back(start);
  while (!queue.empty()) {
    CFileNode* node = queue.front();
    queue.pop_front();
    // A node without properties adds nothing to the counts, but its state is still set and its
    // children are still visited.
    if (IFileProperties* p = node->GetProperties()) {
      const uint16_t attributes = p->GetAttributes();
      // Read before the new state is applied, since the callers need the old selection. A partly
      // selected node does not count as selected.
      const bool selected = node->GetSelectState() == kSelected;
      // Directories are never counted.
      if ((attributes & kAttrDirectory) == 0) {
        const uint64_t size = p->GetSize();
        out->fileCount += 1;
        out->totalBytes += size;
        if (selected) {
          out->selectedFileCount += 1;
          out->selectedBytes += size;
        }
        if ((attributes & kAttrCompressed) != 0) {
          out->compressedCount += 1;
          if (selected) out->selectedCompressedCount += 1;
        }
        if ((attributes & kAttrEncrypted) != 0) {
          out->encryptedCount += 1;
          if (selected) out->selectedEncryptedCount += 1;
        }
      }
    }
    // Applies to folders and files alike, so the whole subtree ends up in one state.
    if (apply) node->SetSelectState(newState);
    for (CFileNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      queue.push_back(child);
    }
  }
}

// Looks at direct children only, so their states must be up to date first. Two selected out of
// three give partly selected, and so does a single partly selected child. Without children the
// result is not selected.
uint8_t StateFromChildren(CFileNode* node) {
  uint64_t n = 0;
  uint64_t full = 0;
  uint64_t part = 0;
  for (CFileNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
    ++n;
    if (child->GetSelectState() == kSelected) ++full;
    if (child->GetSelectState() == kPartlySelected) ++part;
  }
  if (full == 0 && part == 0) return kNotSelected;
  return full >= n ? kSelected : kPartlySelected;
}

}  // namespace

const char* GetFileSystemRootName(uint32_t fileSystemType) {
  return fileSystemType < 8 ? kRootNames[fileSystemType] : nullptr;
}

CFileNode* CFileNode::Create() { return new CFileNode(); }

void CFileNode::DeleteNode(CFileNode* pNode) { delete pNode; }

// Gives up this node's reference to its properties but neither deletes its children nor unlinks it
// from its parent. Whoever deletes a node must take it out with RemoveChild and deal with its
// children.
CFileNode::~CFileNode() {
  if (properties != nullptr) properties->Release();
  properties = nullptr;
  parent = nullptr;
  firstChild = nullptr;
  nextSibling = nullptr;
}

// Copies the node alone: the properties object is shared through an added reference, while tree
// links and the selection state are not carried over.
CFileNode* CFileNode::Clone() {
  CFileNode* copy = Create();
  copy->id = id;
  copy->parentId = parentId;
  copy->userValue = userValue;
  if (properties != nullptr) {
    properties->AddRef();
    copy->properties = properties;
  }
  return copy;
}

// Searches upwards from the parent, because a file-system node answers with its own fields. When
// no such ancestor exists, both outputs are zeroed and the result is 0. Either pointer may be
// null.
int CFileNode::GetFileSystemInfo(int64_t* pStartSector, uint32_t* pSectorsPerCluster) {
  for (CFileNode* node = parent; node != nullptr; node = node->parent) {
    if (node->IsFileSystemNode()) return node->GetFileSystemInfo(pStartSector, pSectorsPerCluster);
  }
  if (pStartSector != nullptr) *pStartSector = 0;
  if (pSectorsPerCluster != nullptr) *pSectorsPerCluster = 0;
  return 0;
}

uint32_t CFileNode::GetFileSystemType() {
  for (CFileNode* node = this; node != nullptr; node = node->parent) {
    // A file-system node answers its own code; asking it directly avoids walking again.
    if (node->IsFileSystemNode()) return static_cast<CFileSystemNode*>(node)->GetFileSystemType();
  }
  return kFsNone;
}

int CFileNode::Save(IRSData*) { return 0; }
int CFileNode::Load(IRSData*) { return 0; }

// Prepends, so children are listed in reverse order of adding: A then B is walked as B, A. The
// child's sibling link is overwritten, so a node still in another list must be removed from it
// first.
void CFileNode::AddChild(CFileNode* pChild) {
  if (pChild == nullptr) return;
  pChild->parent = this;
  pChild->nextSibling = firstChild;
  firstChild = pChild;
}

// Finds the predecessor by walking the sibling list, so the cost grows with the number of
// children. Returns 0 when the node is not a direct child. The removed node is not deleted, and
// its cleared links let it be added elsewhere.
int CFileNode::RemoveChild(CFileNode* pChild) {
  if (pChild == nullptr || firstChild == nullptr) return 0;
  if (firstChild == pChild) {
    firstChild = pChild->nextSibling;
  } else {
    CFileNode* before = firstChild;
    while (before->nextSibling != nullptr && before->nextSibling != pChild) before = before->nextSibling;
    if (before->nextSibling != pChild) return 0;
    before->nextSibling = pChild->nextSibling;
  }
  pChild->parent = nullptr;
  pChild->nextSibling = nullptr;
  return 1;
}

CFileSystemNode* CFileSystemNode::Create() { return new CFileSystemNode(); }

CFileSystemNode::~CFileSystemNode() {
  delete[] label;
  label = nullptr;
  labelLength = 0;
}

// Unlike a plain node, the copy gets newly created root folder properties instead of sharing the
// original's; a type code above 7 has no root name and leaves them unset. The statistics are
// copied as they stand and still describe the original's tree.
CFileNode* CFileSystemNode::Clone() {
  CFileSystemNode* copy = Create();
  copy->SetId(GetId());
  copy->SetParentId(GetParentId());
  copy->SetUserValue(GetUserValue());
  copy->stats = stats;
  copy->volumeDesc = volumeDesc;
  copy->startSector = startSector;
  copy->volumeEndByte = volumeEndByte;
  copy->sectorsPerCluster = sectorsPerCluster;
  copy->fileSystemType = fileSystemType;
  // Makes a separate copy of the text; both destructors free their label, so the pointer must not
  // be shared.
  copy->SetVolumeLabel(label);
  if (const char* name = GetFileSystemRootName(fileSystemType)) {
    copy->SetProperties(CreateFolderProperties(fileSystemType, name));
  }
  return copy;
}

int CFileSystemNode::GetFileSystemInfo(int64_t* pStartSector, uint32_t* pSectorsPerCluster) {
  if (pStartSector != nullptr) *pStartSector = startSector;
  if (pSectorsPerCluster != nullptr) *pSectorsPerCluster = sectorsPerCluster;
  return 1;
}

// Stores the statistics as a fixed 40-byte record, then start sector, cluster size, type code and
// label. The selected counters are written as zeros, so a selection is not kept in the file. The
// volume description and end byte are not part of the record.
int CFileSystemNode::Save(IRSData* pData) {
  uint8_t record[40];
  nvk::rs::PutLE(record + 0, stats.fileCount);
  nvk::rs::PutLE(record + 4, uint32_t{0});
  nvk::rs::PutLE(record + 8, stats.totalBytes);
  nvk::rs::PutLE(record + 16, uint64_t{0});
  nvk::rs::PutLE(record + 24, stats.compressedCount);
  nvk::rs::PutLE(record + 28, uint32_t{0});
  nvk::rs::PutLE(record + 32, stats.encryptedCount);
  nvk::rs::PutLE(record + 36, uint32_t{0});
  pData->Write(record, sizeof(record));
  // The width written follows the type of each member, so changing a member's type changes the
  // stored layout that Load expects.
  nvk::rs::Write(pData, startSector);
  nvk::rs::Write(pData, sectorsPerCluster);
  nvk::rs::Write(pData, fileSystemType);
  nvk::rs::Write(pData, labelLength);
  if (label != nullptr && labelLength > 0) pData->Write(label, labelLength);
  return 1;
}

int CFileSystemNode::Load(IRSData* pData) {
  uint8_t record[40];
  pData->Read(record, sizeof(record));
  stats.fileCount = nvk::rs::GetLE<uint32_t>(record + 0);
  stats.selectedFileCount = nvk::rs::GetLE<uint32_t>(record + 4);
  stats.totalBytes = nvk::rs::GetLE<uint64_t>(record + 8);
  stats.selectedBytes = nvk::rs::GetLE<uint64_t>(record + 16);
  stats.compressedCount = nvk::rs::GetLE<uint32_t>(record + 24);
  stats.selectedCompressedCount = nvk::rs::GetLE<uint32_t>(record + 28);
  stats.encryptedCount = nvk::rs::GetLE<uint32_t>(record + 32);
  stats.selectedEncryptedCount = nvk::rs::GetLE<uint32_t>(record + 36);
  startSector = nvk::rs::Read<int64_t>(pData);
  sectorsPerCluster = nvk::rs::Read<uint32_t>(pData);
  fileSystemType = nvk::rs::Read<uint32_t>(pData);
  const uint32_t length = nvk::rs::Read<uint32_t>(pData);
  // The old label is dropped before the new length is checked, so a failure from here on leaves
  // the node with no label rather than an outdated one.
  delete[] label;
  label = nullptr;
  labelLength = 0;
  // A label is at most 40 bytes; a larger length can only come from a damaged file.
  if (length > kMaxVolumeLabel) throw CRSException(RSE_DATA_ENDED);
  if (length > 0) {
    // Read into a local buffer first: if the stream throws, nothing has been allocated that would
    // need freeing.
    char buffer[kMaxVolumeLabel + 1] = {};
    pData->Read(buffer, length);
    label = new char[length + 1];
    std::memcpy(label, buffer, length);
    label[length] = '\0';
    labelLength = length;
  }
  return 1;
}

void CFileSystemNode::SetFileSystemInfo(int64_t start, uint32_t perCluster) {
  startSector = start;
  sectorsPerCluster = perCluster;
}

void CFileSystemNode::SetFileSystemType(uint32_t code) { fileSystemType = code; }

// The caller's buffer must hold the full size of volumeDesc; neither its size nor a null pointer
// is checked here.
int CFileSystemNode::GetVolumeDesc(void* pOut) {
  std::memcpy(pOut, volumeDesc.data(), volumeDesc.size());
  return 1;
}

int CFileSystemNode::SetVolumeDesc(const void* pIn) {
  std::memcpy(volumeDesc.data(), pIn, volumeDesc.size());
  return 1;
}

namespace {

// Moves the selected counters by exactly what the toggle changed. For a subtree of 10 files with 3
// selected, selecting adds 7 and clearing subtracts 3. This holds only if sub was counted before
// the states changed.
void AdjustSelected(CFileSystemStats* target, const CFileSystemStats& sub, bool selection) {
  if (selection) {
    target->selectedFileCount += sub.fileCount - sub.selectedFileCount;
    target->selectedBytes += sub.totalBytes - sub.selectedBytes;
    target->selectedCompressedCount += sub.compressedCount - sub.selectedCompressedCount;
    target->selectedEncryptedCount += sub.encryptedCount - sub.selectedEncryptedCount;
  } else {
    target->selectedFileCount -= sub.selectedFileCount;
    target->selectedBytes -= sub.selectedBytes;
    target->selectedCompressedCount -= sub.selectedCompressedCount;
    target->selectedEncryptedCount -= sub.selectedEncryptedCount;
  }
}

}  // namespace

// Toggles the selection of pNode: a fully selected node is cleared, and an unselected or partly
// selected one becomes selected. With stateOnly set, only that node's state changes; its subtree,
// its ancestors and the counters stay as they were.
int CFileSystemNode::UpdateStats(CFileNode* pNode, int stateOnly) {
  if (pNode == nullptr) return 1;
  const bool selection = pNode->GetSelectState() != kSelected;
  const uint8_t newState = selection ? kSelected : kNotSelected;
  if (stateOnly != 0) {
    pNode->SetSelectState(newState);
    return 1;
  }
  CFileSystemStats sub;
  StatisticsWalk(pNode, &sub, true, newState);
  // The loop below starts at the parent, so a file-system node that is itself toggled has its own
  // totals corrected here.
  if (pNode->IsFileSystemNode()) {
    AdjustSelected(&static_cast<CFileSystemNode*>(pNode)->stats, sub, selection);
  }
  // Goes from the bottom up because each ancestor's state is derived from its direct children,
  // which must already be settled.
  for (CFileNode* ancestor = pNode->GetParent(); ancestor != nullptr; ancestor = ancestor->GetParent()) {
    ancestor->SetSelectState(StateFromChildren(ancestor));
    if (ancestor->IsFileSystemNode()) {
      AdjustSelected(&static_cast<CFileSystemNode*>(ancestor)->stats, sub, selection);
    }
  }
  return 1;
}

// Returns 0 for a null node or one without properties; otherwise the result is whatever the
// properties object returns from SetFlag.
uint8_t CFileSystemNode::SetFileMark(CFileNode* pNode, uint8_t value) {
  if (pNode == nullptr || pNode->GetProperties() == nullptr) return 0;
  return pNode->GetProperties()->SetFlag(value);
}

int CFileSystemNode::GetStats(CFileSystemStats* pOut) {
  *pOut = stats;
  return 1;
}

// Replaces the stored totals by a full walk and leaves all states alone, at a cost proportional to
// the size of the tree.
int CFileSystemNode::RecountStats() {
  StatisticsWalk(this, &stats, false, 0);
  return 1;
}

// Keeps at most 40 bytes and accepts null to clear the label. The old text is freed first, so the
// argument must not be this node's own label.
void CFileSystemNode::SetVolumeLabel(const char* pszLabel) {
  delete[] label;
  label = nullptr;
  labelLength = 0;
  if (pszLabel == nullptr) return;
  const size_t length = strnlen(pszLabel, kMaxVolumeLabel);
  label = new char[length + 1];
  std::memcpy(label, pszLabel, length);
  label[length] = '\0';
  labelLength = static_cast<uint32_t>(length);
}

// Rebuilds folder states from the files upwards, then recounts. File states are taken as given,
// and a folder without children becomes not selected even if it was selected before.
int CFileSystemNode::RefreshSelectStates() {
  // Post-order without recursion: trees from damaged disks can be arbitrarily deep.
  std::vector<std::pair<CFileNode*, bool>> stack;
  stack.emplace_back(this, false);
  while (!stack.empty()) {
    auto& [node, expanded] = stack.back();
    if (!expanded) {
      expanded = true;
      // Copies the pointer out of the stack entry: emplace_back may move the vector's storage,
      // after which the node and expanded references would dangle.
      CFileNode* current = node;
      for (CFileNode* child = current->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
        if (IsDirectory(child)) stack.emplace_back(child, false);
      }
      continue;
    }
    // An entry surfaces a second time only after the folders pushed above it are finished, so its
    // children's states are final here.
    CFileNode* done = node;
    stack.pop_back();
    if (IsDirectory(done)) done->SetSelectState(StateFromChildren(done));
  }
  return RecountStats();
}

// Roots that are not file-system nodes are skipped, and the list must hold no null pointers. As a
// side effect each counted root has its stored statistics refreshed.
CCheckedTotals RecountCheckedTotals(const std::vector<CFileNode*>& roots) {
  CCheckedTotals totals;
  for (CFileNode* root : roots) {
    if (!root->IsFileSystemNode()) continue;
    auto* fs = static_cast<CFileSystemNode*>(root);
    fs->RecountStats();
    CFileSystemStats stats;
    fs->GetStats(&stats);
    totals.files += stats.selectedFileCount;
    totals.bytes = AddSizes(totals.bytes, stats.selectedBytes);
  }
  return totals;
}

CFileNode* CreateFileNode() { return CFileNode::Create(); }
CFileSystemNode* CreateFileSystemNode() { return CFileSystemNode::Create(); }
void DeleteFileNode(CFileNode* pNode) { CFileNode::DeleteNode(pNode); }
void DeleteFileSystemNode(CFileSystemNode* pNode) { CFileNode::DeleteNode(pNode); }
