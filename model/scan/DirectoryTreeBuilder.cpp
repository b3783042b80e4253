#include "model/scan/DirectoryTreeBuilder.h"

#include <cmath>
#include <limits>
#include <memory>

#include "model/filter/RecoveryFilter.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/DeletedFileTree.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearchInterfaces.h"
#include "platform/FileTime.h"
#include "platform/Log.h"
#include "storage/PartitionTable.h"
#include "storage/StorageDevice.h"

namespace {

constexpr const char* kFinishSearch = "CDirectoryTreeBuilder::FinishSearch";
constexpr const char* kFinishBuild = "CDirectoryTreeBuilder::FinishBuild";
constexpr const char* kCreateNew = "CDirectoryTreeBuilder::CreateNewFileSystemTree";
constexpr const char* kSelect = "CDirectoryTreeBuilder::GetSelPartitonAndSystemTree";
constexpr const char* kAddFoundEntry = "CDirectoryTreeBuilder::AddFoundEntry";

// The tick count as the log lines print it (%d).
int Ticks() { return static_cast<int>(nvk::time::GetTickCount()); }

// Entry kind of a found tree's type code: FAT 0, NTFS 1, Ext2/3 2, RAW 3, exFAT 4, else 5.
uint32_t EntryKindOfType(uint32_t type) {
  switch (type) {
    case kFsFAT12:
    case kFsFAT16:
    case kFsFAT32: return kEntryFAT;
    case kFsNTFS: return kEntryNTFS;
    case kFsEXT2:
    case kFsEXT3: return kEntryExt2;
    case kFsRAW: return kEntryRAW;
    case kFsEXFAT: return kEntryExFat;
    default: return 5;
  }
}

// The found-tree type a partition or node of the given type code belongs to: FAT12/16/32 all
// meet trees of type 2, codes 3 to 7 their own, anything else none (8).
uint32_t TreeTypeOf(uint32_t type) {
  if (type <= kFsFAT32) return kFsFAT32;
  if (type <= kFsEXFAT) return type;
  return kFsNone;
}

bool IsExt2Type(uint32_t type) { return type == kFsEXT2 || type == kFsEXT3; }

// The device's size in bytes, saturated (a device that reports absurd numbers must not make the
// product wrap to something small).
uint64_t DeviceBytes(IStorageDevice* pDevice) {
  const uint64_t sectors = pDevice->GetTotalSectors();
  const uint64_t sectorSize = pDevice->GetSectorSize();
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(sectors, sectorSize, &bytes)) return std::numeric_limits<uint64_t>::max();
  return bytes;
}

// Whether a sparse file's run list reaches its size while what it maps fits the device: such a
// file may be larger than its device (a disk image with holes), the holes written as zeros. The
// runs are in units of unitBytes (0: not known, and nothing is reached); a hole is a run at -1,
// or at 0 in an Ext2/3 file's list (as the recovery writer reads them). A list without holes
// maps every byte it reaches.
bool SparseMapReachesSize(IFileProperties* props, uint64_t unitBytes, uint64_t deviceBytes) {
  if ((props->GetAttributes() & kAttrSparse) == 0 || unitBytes == 0) return false;
  const std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  if (!runs) return false;
  const bool ext2Holes = props->GetKind() == kPropertiesExt2;
  uint64_t reach = 0, mapped = 0;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    if (r->length <= 0 || __builtin_add_overflow(reach, static_cast<uint64_t>(r->length), &reach))
      return false;
    if (r->start == -1 || (ext2Holes && r->start == 0)) continue;
    mapped += static_cast<uint64_t>(r->length);
    // A mapped run past the device is damage, not a file of it.
    uint64_t end = 0;
    if (r->start >= 0 && (__builtin_add_overflow(static_cast<uint64_t>(r->start),
                                                 static_cast<uint64_t>(r->length), &end) ||
                          __builtin_mul_overflow(end, unitBytes, &end) || end > deviceBytes)) {
      return false;
    }
  }
  uint64_t reachBytes = 0, mappedBytes = 0;
  if (__builtin_mul_overflow(reach, unitBytes, &reachBytes)) reachBytes = UINT64_MAX;
  if (__builtin_mul_overflow(mapped, unitBytes, &mappedBytes)) return false;
  return reachBytes >= props->GetSize() && mappedBytes < deviceBytes;
}

// Too large to be a file of this device: no properties, a size that is negative as a signed
// number, or at least the device's size unless the file is sparse and its map reaches that size
// (SparseMapReachesSize, with its runs' unit; 0 when not known). A size no map reaches stays
// bounded: it comes from damaged metadata, and listing it would write that many bytes.
bool LargerThanDevice(CFileNode* pNode, IStorageDevice* pDevice, uint64_t unitBytes) {
  IFileProperties* props = pNode->GetProperties();
  if (props == nullptr) return true;
  const uint64_t size = props->GetSize();
  if (static_cast<int64_t>(size) < 0) return true;
  const uint64_t deviceBytes = DeviceBytes(pDevice);
  return size >= deviceBytes && !SparseMapReachesSize(props, unitBytes, deviceBytes);
}

// The bytes of a run-list unit of the files under a root: its clusters, in sectors of 512 bytes
// (an Ext2/3 root counts them so; for others the least it can be). 0 without a root.
uint64_t UnitBytesOf(CFileNode* root) {
  int64_t start = 0;
  uint32_t spc = 0;
  if (root == nullptr || root->GetFileSystemInfo(&start, &spc) == 0) return 0;
  return uint64_t{spc} * 512;
}

// P2(n): the power of two 2^k (1 <= k <= 24) with 2^(k-1) < n <= 2^k; 0 when there is none.
uint64_t PowerOfTwoAbove(uint64_t n) {
  for (uint32_t k = 1; k <= 24; ++k) {
    const uint64_t p = uint64_t{1} << k;
    if ((p >> 1) < n && n <= p) return p;
  }
  return 0;
}

}  // namespace

CDirectoryTreeBuilder::CDirectoryTreeBuilder() = default;

CDirectoryTreeBuilder::~CDirectoryTreeBuilder() {
  for (CFileSystemTree* t : trees) delete t;
  trees.clear();
  pExt2Tree = nullptr;
  delete pDeletedTree;
  for (CFileSystemNode* r : lateRoots) CFileNode::DeleteNode(r);
}

BOOL CDirectoryTreeBuilder::Init(const char* pszName, IDirectoryTree* pTree, IRecoveryFilter* filter, BOOL complete,
                                 IStorageDevice* device, BOOL multiPartition) {
  if (pszName == nullptr || pTree == nullptr || filter == nullptr || device == nullptr) return 0;
  strName = pszName;
  pDirectoryTree = pTree;
  pFilter = filter;
  bCompleteScan = complete != 0 ? 1 : 0;
  pDevice = device;
  if (bCompleteScan == 0 && pDeletedTree == nullptr) pDeletedTree = new CDeletedFileTree();
  evaluation.SetDiskInfo(device->GetTotalSectors(), multiPartition);
  if (bCompleteScan != 0) {
    // Where the table lists the next partition inside a volume's claim, the table decides.
    std::vector<SectorExtent> listed;
    for (const TableExtent& t : ReadTableExtents(device)) {
      if (t.startSector <= static_cast<uint64_t>(INT64_MAX) &&
          t.sectorCount <= static_cast<uint64_t>(INT64_MAX))
        listed.push_back(
            SectorExtent{static_cast<int64_t>(t.startSector), static_cast<int64_t>(t.sectorCount)});
    }
    evaluation.SetListedPartitions(std::move(listed));
  }
  pDirectoryTree->SetRootName(pszName);
  return 1;
}

CFileSystemTree* CDirectoryTreeBuilder::FindPartitionTree(CSearchedPartitionInfo* pPartition) const {
  if (pPartition == nullptr) return nullptr;
  for (CFileSystemTree* t : trees) {
    if (t->GetPartition() == pPartition) return t;
  }
  return nullptr;
}

CFileSystemTree* CDirectoryTreeBuilder::FindFoundTree(uint32_t kind) const {
  if (kind == kEntryExt2) return pExt2Tree;
  for (CFileSystemTree* t : trees) {
    if (t->GetRoot() != nullptr && EntryKindOfType(t->GetRoot()->GetFileSystemType()) == kind) return t;
  }
  return nullptr;
}

namespace {

// The scan's file-type filter, which also refuses files no larger than the device can hold: a
// tree a searcher builds whole after the scan obeys the rule its scan-time entries did.
class DeviceSizeFilter : public IRecoveryFilter {
 public:
  DeviceSizeFilter(IRecoveryFilter* inner, IStorageDevice* device, uint64_t unitBytes)
      : inner_(inner), device_(device), unitBytes_(unitBytes) {}
  uint32_t GetFlag() override { return inner_ != nullptr ? inner_->GetFlag() : 0; }
  void SetFlag(uint32_t flag) override {
    if (inner_ != nullptr) inner_->SetFlag(flag);
  }
  BOOL Accept(CFileNode* pNode) override {
    if (pNode == nullptr) return 0;
    IFileProperties* props = pNode->GetProperties();
    if (device_ != nullptr && props != nullptr && (props->GetAttributes() & kAttrDirectory) == 0 &&
        LargerThanDevice(pNode, device_, unitBytes_)) {
      LogInfo("SetPartitionTree entry \"%s\" of %llu bytes is larger than the device: not listed",
              props->GetName() != nullptr ? props->GetName() : "", static_cast<unsigned long long>(props->GetSize()));
      ++refused;
      return 0;
    }
    return inner_ != nullptr ? inner_->Accept(pNode) : 1;
  }
  void SetMask(uint32_t mask) override {
    if (inner_ != nullptr) inner_->SetMask(mask);
  }
  uint32_t GetCategoryMask(CFileNode* pNode) override { return inner_ != nullptr ? inner_->GetCategoryMask(pNode) : 0; }
  uint64_t refused = 0;

 private:
  IRecoveryFilter* inner_;
  IStorageDevice* device_;
  uint64_t unitBytes_;
};

// The bytes of a partition's clusters, in which its files' runs count. An Ext2/3 partition counts
// its block in sectors of 512 bytes whatever the device's sector (as its root does): a 1 KiB block
// on a device of 4096-byte sectors is 2 such sectors, not 8 KiB.
uint64_t UnitBytesOf(const CSearchedPartitionInfo* p) {
  if (p == nullptr) return 0;
  const uint64_t sectorBytes = IsExt2Type(p->dwFileSystemType) ? 512 : uint64_t{p->dwSectorSize};
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(sectorBytes, uint64_t{p->dwSectorsPerCluster}, &bytes)) return 0;
  return bytes;
}

}  // namespace

BOOL CDirectoryTreeBuilder::SetPartitionTree(CFileSystemNode* pRoot, CSearchedPartitionInfo* pPartition) {
  CFileSystemTree* tree = FindPartitionTree(pPartition);
  if (tree == nullptr || pRoot == nullptr) return 0;
  DeviceSizeFilter filter(pFilter, pDevice, UnitBytesOf(pPartition));
  tree->ReplaceRoot(pRoot, &filter);
  capReport.largerThanDevice += filter.refused;
  return 1;
}

BOOL CDirectoryTreeBuilder::AddRootNode(CFileSystemNode* pRoot) {
  if (pRoot == nullptr || pRoot->IsFileSystemNode() == 0) return 0;
  if (bCompleteScan == 0) {
    if (pDeletedTree == nullptr) return 0;
    return pDeletedTree->SetRoot(pRoot->GetFileSystemType(), pRoot, pDevice, pDirectoryTree);
  }
  if (bSearchFinished != 0) {
    lateRoots.push_back(pRoot);
    return 1;
  }
  auto tree = std::make_unique<CFileSystemTree>();
  const uint32_t type = pRoot->GetFileSystemType();
  if (tree->Init(type, pRoot) == 0) return 0;
  trees.push_back(tree.release());
  if (IsExt2Type(type)) pExt2Tree = trees.back();
  return 1;
}

BOOL CDirectoryTreeBuilder::AddEntry(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (pNode == nullptr) return 0;
  if (pFilter != nullptr && pFilter->Accept(pNode) == 0) {
    CFileNode::DeleteNode(pNode);
    return 1;
  }
  CFileSystemTree* tree = FindPartitionTree(pPartition);
  if (tree == nullptr) return 0;
  // The trees built after the scan obey the rule the scan-time trees do: a size no file of this
  // device can have comes from damaged metadata, and listing it would write that many bytes.
  if (pDevice != nullptr && pNode->GetProperties() != nullptr &&
      LargerThanDevice(pNode, pDevice, UnitBytesOf(pPartition))) {
    IFileProperties* props = pNode->GetProperties();
    const char* name = props->GetName() != nullptr ? props->GetName() : "";
    LogInfo("%s entry \"%s\" of %llu bytes is larger than the device: not listed", "AddEntry", name,
            static_cast<unsigned long long>(props->GetSize()));
    ++capReport.largerThanDevice;
    CFileNode::DeleteNode(pNode);
    return 1;
  }
  ++nEntryCount;
  tree->AddNode(pNode, nullptr);
  return 1;
}

BOOL CDirectoryTreeBuilder::AddFoundEntry(CFileNode* pNode, uint32_t nKind, uint32_t* pError) {
  if (pError != nullptr) *pError = 0;
  if (pProgress != nullptr) pProgress->WaitIfPaused();
  if (pDevice == nullptr || pDirectoryTree == nullptr) {
    // Not initialised: nothing can be filed, the node stays the caller's.
    if (pError != nullptr) *pError = kErrorNoFoundTree;
    return 0;
  }
  if (pNode == nullptr) return 1;
  if (pFilter != nullptr && pFilter->Accept(pNode) == 0) {
    CFileNode::DeleteNode(pNode);
    return 1;
  }
  CFileNode* root = nullptr;
  if (bCompleteScan == 0) {
    root = pDeletedTree != nullptr ? pDeletedTree->GetRoot() : nullptr;
  } else if (CFileSystemTree* found = FindFoundTree(nKind)) {
    root = found->GetRoot();
  }
  if (LargerThanDevice(pNode, pDevice, UnitBytesOf(root))) {
    // Dropped as before, but never without a word: the user learns that a file was left out.
    IFileProperties* props = pNode->GetProperties();
    const char* name = props != nullptr && props->GetName() != nullptr ? props->GetName() : "";
    LogInfo("%s entry \"%s\" of %llu bytes is larger than the device: not listed", kAddFoundEntry, name,
            static_cast<unsigned long long>(props != nullptr ? props->GetSize() : 0));
    ++capReport.largerThanDevice;
    CFileNode::DeleteNode(pNode);
    return 1;
  }

  shownNodes.clear();
  if (bCompleteScan == 0) {
    if (IsDeletedNode(pNode)) pDirectoryTree->OnFileFound(pNode);
    if (pDeletedTree == nullptr) {
      CFileNode::DeleteNode(pNode);
      return 1;
    }
    if (pDeletedTree->Add(pNode, &shownNodes) == 0) return 1;
    if (pDeletedTree->IsShown() == 0 && pDeletedTree->GetRoot() != nullptr) {
      pDirectoryTree->AddRoot(pDeletedTree->GetRoot(), 0);
      pDeletedTree->SetShown();
    }
    if (!shownNodes.empty()) pDirectoryTree->AddNodes(&shownNodes, 0);
    return 1;
  }

  pDirectoryTree->OnFileFound(pNode);
  ++nEntryCount;
  if (!IsDirectoryNode(pNode)) ++nFileCount;
  if (nEntryCount > nEntryLimit) {
    if (capReport.droppedEntries == 0) {
      LogError("%s entry limit of %llu reached: later entries of this scan are dropped", kAddFoundEntry,
               static_cast<unsigned long long>(nEntryLimit));
    }
    ++capReport.droppedEntries;
    CFileNode::DeleteNode(pNode);
    return 1;
  }
  CFileSystemTree* tree = FindFoundTree(nKind);
  if (tree == nullptr) {
    if (pError != nullptr) *pError = kErrorNoFoundTree;
    return 0;
  }
  if (tree->AddNode(pNode, &shownNodes) == 0) return 1;
  if (tree->IsShown() == 0) {
    pDirectoryTree->AddRoot(tree->GetRoot(), 0);
    tree->SetShown();
  }
  if (!shownNodes.empty() && bSearchFinished == 0) pDirectoryTree->AddNodes(&shownNodes, 0);
  return 1;
}

BOOL CDirectoryTreeBuilder::AddRawNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (pNode == nullptr) return 0;
  if (pNode->IsFileSystemNode() == 0 && pFilter != nullptr && pFilter->Accept(pNode) == 0) {
    CFileNode::DeleteNode(pNode);
    return 1;
  }
  if (pPartition == nullptr) {
    if (trees.empty()) trees.push_back(new CFileSystemTree());
    CFileSystemTree* tree = trees.front();
    if (pNode->IsFileSystemNode() != 0) {
      if (tree->Init(kFsRAW, static_cast<CFileSystemNode*>(pNode)) == 0) {
        CFileNode::DeleteNode(pNode);
      }
    } else {
      tree->AddNode(pNode, nullptr);
    }
  } else {
    CFileSystemTree* tree = FindPartitionTree(pPartition);
    if (tree == nullptr) return 0;
    if (pNode->IsFileSystemNode() != 0 && tree->GetRoot() != nullptr) pNode->SetParentId(tree->GetRoot()->GetId());
    // A node the carved subtree refuses (not of the carved kind) is the builder's to free: the
    // call answers 1 either way.
    if (tree->AddRawNode(pNode) == 0) CFileNode::DeleteNode(pNode);
  }
  ++nEntryCount;
  return 1;
}

BOOL CDirectoryTreeBuilder::AddCandidate(CSearchedPartitionInfo* pPartition) {
  if (pPartition != nullptr) evaluation.AddCandidate(pPartition);
  return 1;
}

void CDirectoryTreeBuilder::GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  evaluation.GetSelected(pOut);
}

CFileNode* CDirectoryTreeBuilder::GetPartitionRoot(CSearchedPartitionInfo* pPartition) {
  CFileSystemTree* tree = FindPartitionTree(pPartition);
  return tree != nullptr ? tree->GetRoot() : nullptr;
}

void CDirectoryTreeBuilder::RemoveAndDestroy(CFileSystemTree* pTree) {
  if (pTree->IsShown() != 0 && pTree->GetRoot() != nullptr && pDirectoryTree != nullptr) {
    pDirectoryTree->RemoveRoot(pTree->GetRoot());
  }
  if (pTree == pExt2Tree) pExt2Tree = nullptr;
  delete pTree;
}

bool CDirectoryTreeBuilder::PassesExt2Check(CFileSystemTree* pTree, CSearchedPartitionInfo* pPartition) {
  if (!IsExt2Type(pPartition->dwFileSystemType)) return true;
  ICompleteFileSystemSearchController* searcher = pPartition->pSearchController;
  return searcher != nullptr && searcher->GetNodePartition(pTree->GetRoot()) == pPartition;
}

void CDirectoryTreeBuilder::GetSelPartitonAndSystemTree(std::vector<CSearchedPartitionInfo*>* pOut) {
  std::vector<CSearchedPartitionInfo*> sel;
  evaluation.GetSelected(&sel);
  if (sel.empty()) {
    LogError("%s hasn't searchPartition", kSelect);
    for (CFileSystemTree* t : trees) RemoveAndDestroy(t);
    trees.clear();
    return;
  }

  LogInfo("%s start computer file count : %d", kSelect, Ticks());
  std::vector<Pair> pairs;
  std::vector<CSearchedPartitionInfo*> cappedOut;
  uint64_t total = 0;
  for (CSearchedPartitionInfo* p : sel) {
    bool recorded = false;
    bool capped = false;
    const uint32_t wanted = TreeTypeOf(p->dwFileSystemType);
    for (CFileSystemTree* t : trees) {
      const bool matches = t->GetType() == wanted && PassesExt2Check(t, p);
      if (total >= nClaimLimit) {
        // No later pair can be recorded; the partition is only looked at to report it.
        capped = capped || matches;
        continue;
      }
      if (!matches) continue;
      // Counting stops as soon as the limit is reached: the pair is then refused whatever the
      // rest of the tree holds.
      const uint64_t count = t->GetNodeCount();
      for (uint64_t i = 0; i < count && total < nClaimLimit; ++i) {
        CFileNode* n = t->GetNodeAt(i);
        if (n == nullptr) break;
        if (p->OwnsNode(n) != 0) ++total;
      }
      if (total < nClaimLimit) {
        pairs.push_back(Pair{p, t});
        pOut->push_back(p);
        recorded = true;
      } else {
        capped = true;
      }
    }
    if (capped && !recorded) cappedOut.push_back(p);
  }
  LogInfo("%s end computer file count : %d", kSelect, Ticks());
  if (pairs.empty()) {
    CSearchedPartitionInfo* p0 = sel.front();
    CFileSystemTree* first = nullptr;
    for (CFileSystemTree* t : trees) {
      if (t->GetRoot() != nullptr && t->GetRoot()->GetFileSystemType() == TreeTypeOf(p0->dwFileSystemType)) {
        first = t;
        break;
      }
    }
    pairs.push_back(Pair{p0, first});
    pOut->push_back(p0);
  }
  for (CSearchedPartitionInfo* p : cappedOut) {
    bool paired = false;
    for (const Pair& pr : pairs) paired = paired || pr.partition == p;
    if (paired) continue;
    capReport.droppedPartitionTypes.push_back(p->dwFileSystemType);
    LogError("%s node count limit of %llu reached: accepted partition of type %u at sector %llu gets no tree",
             kSelect, static_cast<unsigned long long>(nClaimLimit), p->dwFileSystemType,
             static_cast<unsigned long long>(p->u64StartSector));
  }

  LogInfo("%s prepart to remove file sytem node: %d", kSelect, Ticks());
  std::vector<CFileSystemTree*> kept;
  for (CFileSystemTree* t : trees) {
    bool paired = false;
    for (const Pair& pr : pairs) paired = paired || pr.tree == t;
    if (paired) {
      kept.push_back(t);
      continue;
    }
    LogInfo("%s begin remove file sytem node: %d", kSelect, Ticks());
    RemoveAndDestroy(t);
    LogInfo("%s finish remove file sytem node: %d", kSelect, Ticks());
  }
  trees = kept;
  LogInfo("%s finish to remove file sytem node: %d", kSelect, Ticks());
}

BOOL CDirectoryTreeBuilder::CreateNewFileSystemTree(CFileSystemTree* pTree,
                                                    const std::vector<CSearchedPartitionInfo*>& partitions,
                                                    std::vector<CFileSystemTree*>* pNewList) {
  CFileSystemNode* root = pTree->GetRoot();
  LogInfo("%s prepare to create new file system tree root:%d", kCreateNew, Ticks());
  for (CSearchedPartitionInfo* p : partitions) {
    if (root == nullptr) return 0;
    CFileNode* cloned = root->Clone();
    if (cloned == nullptr) return 0;
    if (cloned->IsFileSystemNode() == 0) {
      CFileNode::DeleteNode(cloned);
      return 0;
    }
    auto* clone = static_cast<CFileSystemNode*>(cloned);
    // The partition's own extent bounds what its files may read: a damaged run past it, or an
    // ext volume's block past the end its claim was cut to, would otherwise copy another
    // partition's bytes.
    uint64_t endSector = 0, endByte = 0;
    if (p->u64TotalSectors != 0 &&
        !__builtin_add_overflow(p->u64AreaStart, p->u64TotalSectors, &endSector) &&
        !__builtin_mul_overflow(endSector, uint64_t{p->dwSectorSize != 0 ? p->dwSectorSize : 512},
                                &endByte))
      clone->SetVolumeEndByte(endByte);
    if (!IsExt2Type(clone->GetFileSystemType())) {
      clone->SetFileSystemInfo(static_cast<int64_t>(p->u64StartSector), p->dwSectorsPerCluster);
      clone->SetFileSystemType(p->dwFileSystemType);
      const char* name = GetFileSystemRootName(p->dwFileSystemType);
      if (name != nullptr && clone->GetProperties() != nullptr) clone->GetProperties()->SetName(name);
    }
    auto fresh = std::make_unique<CFileSystemTree>();
    // A partition of no known type cannot carry a tree; its clone is not kept.
    if (fresh->Init(p->dwFileSystemType, clone) == 0) {
      CFileNode::DeleteNode(clone);
      continue;
    }
    fresh->SetPartition(p);
    pNewList->push_back(fresh.release());
  }
  LogInfo("%s finish to create new file system tree root:%d", kCreateNew, Ticks());
  LogInfo("%s prepare to notify UI to remove system node:%d", kCreateNew, Ticks());
  if (pTree->IsShown() != 0 && root != nullptr) pDirectoryTree->RemoveRoot(root);
  LogInfo("%s finish to notify UI to remove system node:%d", kCreateNew, Ticks());
  return 1;
}

void CDirectoryTreeBuilder::FinishSearch() {
  bSearchFinished = 1;
  if (nMode != 0 || bCompleteScan == 0) return;
  if (capReport.droppedEntries != 0) {
    LogError("%s %llu entries were dropped beyond the entry limit", kFinishSearch,
             static_cast<unsigned long long>(capReport.droppedEntries));
  }
  nEntryCount = 0;
  acceptedPartitions.clear();
  GetSelPartitonAndSystemTree(&acceptedPartitions);
  if (trees.empty()) {
    LogError("%s isn't find match file system tree", kFinishSearch);
    return;
  }
  std::vector<CFileSystemTree*> newList;
  size_t done = 0;
  for (; done < trees.size(); ++done) {
    CFileSystemTree* t = trees[done];
    std::vector<CSearchedPartitionInfo*> collected;
    for (CSearchedPartitionInfo* p : acceptedPartitions) {
      if (TreeTypeOf(p->dwFileSystemType) == t->GetType() && PassesExt2Check(t, p)) collected.push_back(p);
    }
    LogInfo("%s prepare to create %d new file system tree", kFinishSearch,
            static_cast<int>(t->GetType()));
    if (CreateNewFileSystemTree(t, collected, &newList) == 0) {
      LogError("%s call CreateNewFileSystemTree failed", kFinishSearch);
      break;
    }
    LogInfo("%s finish to create new file system tree", kFinishSearch);
    if (t == pExt2Tree) pExt2Tree = nullptr;
    delete t;  // its root left the browser in CreateNewFileSystemTree
  }
  // After a failure the trees not converted are dropped too, each out of the browser first.
  for (; done < trees.size(); ++done) RemoveAndDestroy(trees[done]);
  trees = newList;
  pExt2Tree = nullptr;
}

void CDirectoryTreeBuilder::AddLostFiles(CSearchedPartitionInfo* pPartition) {
  if (bCompleteScan == 0) return;
  CFileSystemTree* tree = FindPartitionTree(pPartition);
  if (tree != nullptr) tree->BuildLostFiles();
}

void CDirectoryTreeBuilder::FinishBuild() {
  if (nMode != 0 || pDirectoryTree == nullptr) return;
  if (bCompleteScan != 0) {
    for (CFileSystemTree* t : trees) {
      LogInfo("%s begin build raw file node:%d", kFinishBuild, Ticks());
      t->AttachRawSubtree();
      LogInfo("%s finish build raw file node:%d", kFinishBuild, Ticks());
      LogInfo("%s begin show file system node:%d", kFinishBuild, Ticks());
      if (t->GetRoot() != nullptr) {
        pDirectoryTree->AddRoot(t->GetRoot(), 1);
        t->SetShown();
      }
      LogInfo("%s finish show file system node:%d", kFinishBuild, Ticks());
    }
    return;
  }
  if (pDeletedTree == nullptr) return;
  std::vector<CFileNode*> list;
  pDeletedTree->Finish(&list);
  if (pDeletedTree->IsShown() == 0 && pDeletedTree->GetRoot() != nullptr) {
    pDirectoryTree->AddRoot(pDeletedTree->GetRoot(), 0);
    pDeletedTree->SetShown();
  }
  pDirectoryTree->AddNodes(&list, 1);
}

BOOL CDirectoryTreeBuilder::PartitionMatchesNode(CSearchedPartitionInfo* p, CFileNode* pNode) {
  if (p == nullptr || pNode == nullptr) return 0;
  // 1. Tree types, so that a FAT12/16 file meets its FAT partition (FAT roots carry type 2).
  if (TreeTypeOf(pNode->GetFileSystemType()) != TreeTypeOf(p->dwFileSystemType)) return 0;
  // 2. Where the scanner saw the entry lies inside the partition's area.
  const int64_t seenAt = pNode->GetUserValue();
  if (!(static_cast<int64_t>(p->u64AreaStart) < seenAt)) return 0;
  const unsigned __int128 areaEnd = static_cast<unsigned __int128>(p->u64AreaStart) + p->u64TotalSectors;
  if (!(areaEnd > static_cast<uint64_t>(seenAt))) return 0;
  // 3. Every run lies inside the partition. Products and sums are taken in 128 bits: a start or
  // length from a damaged record cannot wrap into range. Sparse runs hold no data.
  IFileProperties* props = pNode->GetProperties();
  if (props == nullptr) return 0;
  const uint64_t spc = p->dwSectorsPerCluster;
  std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  unsigned __int128 clusters = 0;
  bool anyRun = false;
  if (runs) {
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      anyRun = true;
      if (r->length > 0) clusters += static_cast<uint64_t>(r->length);
      if (r->start == -1 || r->start == kRunUnknownPlace || IsPastCutRun(r->start)) continue;
      const unsigned __int128 first = static_cast<unsigned __int128>(spc) * static_cast<uint64_t>(r->start);
      const unsigned __int128 span = static_cast<unsigned __int128>(spc) * static_cast<uint64_t>(r->length);
      if (first >= p->u64TotalSectors) return 0;
      if (first + span == 0 || first + span - 1 >= p->u64TotalSectors) return 0;
    }
  }
  // 4. The cluster size fits the file's size.
  if (spc % 2 != 0) return 0;
  if (!anyRun || clusters <= 1) return 1;
  double x = static_cast<double>(props->GetSize()) / static_cast<double>(clusters) / 512.0;
  if (x != std::floor(x)) x += 1.0;
  // Far beyond 2^24 no power fits; the guard also keeps the conversion to an integer defined.
  const uint64_t p2 = x <= static_cast<double>(1u << 25) ? PowerOfTwoAbove(static_cast<uint64_t>(x)) : 0;
  return spc == p2 ? 1 : 0;
}

IDirecotryTreeBuilder* CreateDirectoryTreeBuilder() { return new CDirectoryTreeBuilder(); }

CTreeBuilderCapReport GetTreeBuilderCapReport(IDirecotryTreeBuilder* pBuilder) {
  auto* builder = dynamic_cast<CDirectoryTreeBuilder*>(pBuilder);
  return builder != nullptr ? builder->GetCapReport() : CTreeBuilderCapReport{};
}

void CDirectoryTreeBuilder::ForgetCandidates() {
  evaluation.ForgetCandidates();
  acceptedPartitions.clear();
  for (CFileSystemTree* tree : trees) {
    if (tree != nullptr) tree->SetPartition(nullptr);
  }
}

void ForgetTreeBuilderCandidates(IDirecotryTreeBuilder* pBuilder) {
  if (auto* builder = dynamic_cast<CDirectoryTreeBuilder*>(pBuilder)) builder->ForgetCandidates();
}
