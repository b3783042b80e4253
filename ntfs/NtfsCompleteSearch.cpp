#include "ntfs/NtfsCompleteSearch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "model/FileNode.h"
#include "model/NodeIndex.h"
#include "model/RecoveryFilter.h"
#include "model/RSData.h"
#include "model/ScanInterfaces.h"
#include "model/ScanOptions.h"
#include "model/TreeBuilder.h"
#include "ntfs/BootSector.h"
#include "ntfs/ByteReader.h"
#include "ntfs/FileRecord.h"
#include "ntfs/MappingPairs.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsQuickSearch.h"
#include "platform/Log.h"
#include "storage/PartitionDevice.h"
#include "storage/StorageDevice.h"

namespace {

constexpr uint32_t kRecordBytes = 1024;
constexpr uint32_t kMaxSectorsPerCluster = 128;

// Flag weights of the score.
uint64_t FlagWeight(uint32_t flag) {
  switch (flag) {
    case kNtfsFlagPrimaryBoot:
    case kNtfsFlagBackupBoot:
    case kNtfsFlagMFTOnly:
    case kNtfsFlagMirrorOnly:
    case kNtfsFlagRestart:
    case kNtfsFlagSecondRestart: return 10;
    case kNtfsFlagMFTAndMirror: return 30;
    default: return 0;
  }
}

uint64_t ContentTerm(int64_t count, uint64_t divisor) {
  if (count <= 0) return 0;
  return std::min<uint64_t>(10, (static_cast<uint64_t>(count) / divisor) * 10);
}

// First LCN of the unnamed $DATA attribute of a record whose fixups are applied; -1 when the
// record has none that starts at VCN 0 or its runs do not decode.
int64_t FirstDataLCN(const uint8_t* pRecord, uint32_t nSize) {
  const uint8_t* attr = FindAttribute(pRecord, nSize, 0x80, 0);
  if (attr == nullptr || IsResidentAttribute(attr) || IsNamedAttribute(attr)) return -1;
  if (GetStartingVCN(attr) != 0) return -1;
  const size_t offset = static_cast<size_t>(attr - pRecord);
  const uint32_t length = GetAttributeLength(attr);
  if (length < 0x42 || offset + length > nSize) return -1;
  const uint16_t pairs = static_cast<uint16_t>(attr[0x20] | (attr[0x21] << 8));
  if (pairs < 0x40 || pairs >= length) return -1;
  CNTFSExtentList runs;
  if (!runs.Decode(attr + pairs, length - pairs) || runs.IsEmpty()) return -1;
  const NTFSExtent* first = runs.GetAt(0);
  if (first == nullptr) return -1;
  return runs.GetLCNOfVCN(0);
}

// The NTFS candidate's window on the scanned device. A volume whose first sector is no longer a
// boot sector is read with its backup boot sector in place of sector 0, so that the volume
// reader finds its geometry.
class CCandidateWindow : public CBasicPartitionDevice {
 public:
  CCandidateWindow(IStorageDevice* parent, uint64_t start, uint64_t count, const uint8_t* pBoot)
      : CBasicPartitionDevice(parent, start, count) {
    if (pBoot != nullptr) {
      std::memcpy(boot, pBoot, sizeof boot);
      hasBoot = true;
    }
  }
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    const BOOL ok = CBasicPartitionDevice::ReadSectors(buffer, first, count);
    Patch(buffer, first, count);
    return ok;
  }
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count, CZeroFillReport* report) override {
    const BOOL ok = CBasicPartitionDevice::ReadSectorsWithReport(buffer, first, count, report);
    Patch(buffer, first, count);
    return ok;
  }

 private:
  void Patch(void* buffer, int64_t first, int64_t count) {
    if (!hasBoot || buffer == nullptr || first != 0 || count <= 0) return;
    if (IsValidNTFSDBR(buffer, 512)) return;
    std::memcpy(buffer, boot, sizeof boot);
  }
  uint8_t boot[512] = {};
  bool hasBoot = false;
};

// Progress sink of a tree build: nothing to show, never paused.
class CSilentProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

// Turns the volume reader's reports into entries of one candidate's partition tree: the root
// becomes the candidate's tree, placed at the candidate's start on the scanned device.
class CCandidateTreeBuilder : public IDirecotryTreeBuilder {
 public:
  CCandidateTreeBuilder(IDirecotryTreeBuilder* target, CSearchedPartitionInfo* partition)
      : pTarget(target), pPartition(partition) {}

  BOOL Init(const char*, IDirectoryTree*, IRecoveryFilter*, BOOL, IStorageDevice*, BOOL) override { return 1; }
  BOOL SetPartitionTree(CFileSystemNode* r, CSearchedPartitionInfo* p) override {
    return pTarget->SetPartitionTree(r, p);
  }
  BOOL AddRootNode(CFileSystemNode* pRoot) override {
    if (pRoot == nullptr || root != nullptr) return 0;
    pRoot->SetFileSystemInfo(static_cast<int64_t>(pPartition->u64StartSector), pPartition->dwSectorsPerCluster);
    root = pRoot;
    return 1;
  }
  BOOL AddEntry(CFileNode* n, CSearchedPartitionInfo* p) override { return pTarget->AddEntry(n, p); }
  BOOL AddFoundEntry(CFileNode* pNode, uint32_t, uint32_t* pError) override {
    if (pError != nullptr) *pError = 0;
    if (root == nullptr) {
      if (pError != nullptr) *pError = kErrorNoFoundTree;
      return 0;
    }
    if (pNode == nullptr) return 1;
    if (pTarget->GetFilter() != nullptr && pTarget->GetFilter()->Accept(pNode) == 0) {
      CFileNode::DeleteNode(pNode);
      return 1;
    }
    PlaceOnDevice(pNode);
    nodes.push_back(pNode);
    return 1;
  }

  // The volume reader numbers sectors from the volume's start; the scanned device's numbers
  // are what the recovery reads records at.
  void PlaceOnDevice(CFileNode* pNode) {
    auto* properties = dynamic_cast<CNTFSFileProperties*>(pNode->GetProperties());
    if (properties == nullptr) return;
    const uint64_t start = pPartition->u64StartSector;
    properties->SetRecordPosition(properties->GetRecordPosition() + start);
    if (const NTFSExtensionRecordList* list = properties->GetExtensionRecords()) {
      auto moved = std::make_unique<NTFSExtensionRecordList>(*list);
      for (NTFSExtensionRecordEntry& e : *moved) e.sector += start;
      properties->SetExtensionRecords(std::move(moved));
    }
  }

  // Hands the tree over: every node reachable from the root by parent numbers goes in with the
  // root; the rest are left to the builder's own filing (lost files).
  void Finish() {
    if (root == nullptr) {
      for (CFileNode* n : nodes) CFileNode::DeleteNode(n);
      nodes.clear();
      return;
    }
    std::unordered_multimap<int64_t, CFileNode*> byParent;
    for (CFileNode* n : nodes) {
      if (n->GetParentId() >= 0) byParent.emplace(n->GetParentId(), n);
    }
    std::unordered_set<CFileNode*> placed;
    std::vector<CFileNode*> queue{root};
    for (size_t head = 0; head < queue.size(); ++head) {
      CFileNode* dir = queue[head];
      auto range = byParent.equal_range(dir->GetId());
      for (auto it = range.first; it != range.second; ++it) {
        CFileNode* child = it->second;
        if (child == dir || !placed.insert(child).second) continue;
        dir->AddChild(child);
        if (IsDirectoryNode(child)) queue.push_back(child);
      }
      // A folder number shared by two folders is used once: the first one reached keeps it.
      byParent.erase(dir->GetId());
    }
    if (pTarget->SetPartitionTree(root, pPartition) == 0) {
      // The builder has no tree for this partition: the nodes are still ours.
      CFileNode::DeleteNode(root);
      for (CFileNode* n : nodes) {
        if (placed.count(n) == 0) CFileNode::DeleteNode(n);
      }
      nodes.clear();
      root = nullptr;
      return;
    }
    added = placed.size();
    for (CFileNode* n : nodes) {
      if (placed.count(n) != 0) continue;
      if (pTarget->AddEntry(n, pPartition) == 0) {
        CFileNode::DeleteNode(n);
      } else {
        ++added;
      }
    }
    nodes.clear();
  }

  BOOL AddRawNode(CFileNode* n, CSearchedPartitionInfo* p) override { return pTarget->AddRawNode(n, p); }
  BOOL AddCandidate(CSearchedPartitionInfo*) override { return 0; }
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    pTarget->GetSelectedPartitions(pOut);
  }
  void FinishSearch() override {}
  void AddLostFiles(CSearchedPartitionInfo*) override {}
  void FinishBuild() override {}
  uint64_t GetFileCount() override { return pTarget->GetFileCount(); }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo* p) override { return pTarget->GetPartitionRoot(p); }
  uint32_t GetMode() override { return pTarget->GetMode(); }
  void SetMode(uint32_t) override {}
  void Destroy() override {}
  void SetSink(IProgress*) override {}
  IRecoveryFilter* GetFilter() override { return pTarget->GetFilter(); }

  CFileSystemNode* root = nullptr;
  std::vector<CFileNode*> nodes;
  uint64_t added = 0;

 private:
  IDirecotryTreeBuilder* pTarget;
  CSearchedPartitionInfo* pPartition;
};

template <typename T>
void Put(IRSData* pData, T value) {
  pData->Write(&value, sizeof value);
}

template <typename T>
bool Get(IRSData* pData, T* pValue) {
  return pData->Read(pValue, sizeof *pValue);
}

}  // namespace

uint64_t ScoreNtfsCandidate(const CSearchedNTFSPartitionInfo& c) {
  uint64_t points = 0;
  for (uint32_t bit = 1; bit <= kNtfsFlagSecondRestart; bit <<= 1) {
    if ((c.dwFlags & bit) != 0) points += FlagWeight(bit);
  }
  points += ContentTerm(c.i64LogFileSectorsMatched, 10000);
  points += ContentTerm(c.i64AttrDefSectorsMatched, 5);
  points += ContentTerm(c.i64UpCaseSectorsMatched, 256);
  return points;
}

// ---- the search ----

CNTFSSearchController::CNTFSSearchController() = default;
CNTFSSearchController::~CNTFSSearchController() = default;

void CNTFSSearchController::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut == nullptr) return;
  for (auto& entry : candidates) pOut->push_back(entry.second.get());
}

void CNTFSSearchController::BeginSearch() {
  candidates.clear();
  mftSightings.clear();
  bootLCNs.clear();
  bLimitLogged = false;
  bSearchEnded = false;
  u64DeviceSectors = pDevice != nullptr ? pDevice->GetTotalSectors() : 0;
  // The found tree of NTFS: the builder makes each accepted candidate's tree from its root.
  if (pTreeBuilder == nullptr) return;
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return;
  auto* properties = new (std::nothrow) CNTFSFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(root);
    return;
  }
  properties->SetName("NTFS");
  properties->SetAttributes(kAttrDirectory);
  root->SetProperties(properties);
  root->SetFileSystemInfo(0, 1);
  root->SetFileSystemType(kFsNTFS);
  root->SetId(5);
  if (pTreeBuilder->AddRootNode(root) == 0) CFileNode::DeleteNode(root);
}

void CNTFSSearchController::NoteLimit() {
  if (bLimitLogged) return;
  bLimitLogged = true;
  LogInfo("NTFS search: evidence list full at %zu entries; later evidence is left out", kNtfsEvidenceLimit);
}

CSearchedNTFSPartitionInfo* CNTFSSearchController::Candidate(uint64_t start, uint32_t spc) {
  const Key key{start, spc};
  auto it = candidates.find(key);
  if (it != candidates.end()) return it->second.get();
  if (candidates.size() >= kNtfsEvidenceLimit) {
    NoteLimit();
    return nullptr;
  }
  const uint32_t sectorSize = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  auto made = std::make_unique<CSearchedNTFSPartitionInfo>(sectorSize);
  made->dwFileSystemType = kFsNTFS;
  made->dwSectorsPerCluster = spc;
  made->u64StartSector = start;
  made->u64AreaStart = start;
  const uint64_t rest = u64DeviceSectors > start ? u64DeviceSectors - start : 0;
  made->i64ClusterCount = static_cast<int64_t>(rest / spc);
  made->SetTotalSectors(rest / spc * spc);
  made->u64Points = 0;
  CSearchedNTFSPartitionInfo* raw = made.get();
  candidates.emplace(key, std::move(made));
  return raw;
}

uint32_t CNTFSSearchController::AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) {
  if (pDevice == nullptr || u64SectorCount == 0 || bSearchEnded) return 0;
  const uint32_t sectorSize = pDevice->GetSectorSize();
  if (sectorSize < 512 || sectorSize % 512 != 0 || sectorSize > 65536) return 0;
  const uint64_t limit = std::max<uint32_t>(nSectorsPerRead, 1);
  u64SectorCount = std::min<uint64_t>(u64SectorCount, limit);
  if (u64DeviceSectors == 0) u64DeviceSectors = pDevice->GetTotalSectors();
  const size_t bytes = static_cast<size_t>(u64SectorCount) * sectorSize;
  if (chunk.size() < bytes) {
    try {
      chunk.resize(bytes);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  if (!pDevice->ReadSectors(chunk.data(), static_cast<int64_t>(u64FirstSector), static_cast<int64_t>(u64SectorCount))) {
    // A chunk that cannot be read whole is read sector by sector; unreadable ones are zeros.
    for (uint64_t s = 0; s < u64SectorCount; ++s) {
      uint8_t* p = chunk.data() + s * sectorSize;
      if (!pDevice->ReadSectors(p, static_cast<int64_t>(u64FirstSector + s), 1)) std::memset(p, 0, sectorSize);
    }
  }
  AnalyzeBuffer(chunk.data(), u64FirstSector, u64SectorCount);
  return 0;
}

void CNTFSSearchController::AnalyzeBuffer(const uint8_t* pData, uint64_t u64FirstSector, uint64_t u64SectorCount) {
  if (pData == nullptr) return;
  const uint32_t sectorSize = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  if (sectorSize < 512 || sectorSize % 512 != 0) return;
  const uint32_t recordSectors = std::max<uint32_t>(1, kRecordBytes / sectorSize);
  uint8_t record[kRecordBytes];
  for (uint64_t s = 0; s < u64SectorCount; ++s) {
    const uint8_t* p = pData + s * sectorSize;
    // One look at the first bytes decides which recogniser, if any, needs the whole sector.
    if (p[0] == 'F' && p[1] == 'I' && p[2] == 'L' && p[3] == 'E') {
      // Only the records of $MFT and $MFTMirr are evidence of a volume.
      if (p[0x2C] > 1 || p[0x2D] != 0 || p[0x2E] != 0 || p[0x2F] != 0) continue;
      if (s + recordSectors <= u64SectorCount) {
        std::memcpy(record, p, kRecordBytes);
      } else {
        // The record runs past the chunk: the rest is read from the device.
        std::vector<uint8_t> tail(static_cast<size_t>(recordSectors) * sectorSize);
        if (pDevice == nullptr ||
            !pDevice->ReadSectors(tail.data(), static_cast<int64_t>(u64FirstSector + s), recordSectors)) {
          continue;
        }
        std::memcpy(record, tail.data(), kRecordBytes);
      }
      AnalyzeFileRecord(record, u64FirstSector + s);
    } else if (p[510] == 0x55 && p[511] == 0xAA && p[3] == 'N' && p[4] == 'T' && p[5] == 'F' && p[6] == 'S') {
      AnalyzeBoot(p, u64FirstSector + s);
    }
  }
}

void CNTFSSearchController::AnalyzeBoot(const uint8_t* pSector, uint64_t u64Sector) {
  if (!IsValidNTFSDBR(pSector, 512)) return;
  CNTFSDBR dbr;
  if (!dbr.LoadFromSector(pSector)) return;
  const uint32_t sectorSize = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  if (dbr.GetBytesPerSector() != sectorSize) return;
  const uint32_t clusterBytes = dbr.GetClusterBytes();
  if (clusterBytes < sectorSize || clusterBytes % sectorSize != 0) return;
  const uint32_t spc = clusterBytes / sectorSize;
  if (spc == 0 || spc > kMaxSectorsPerCluster) return;
  const int64_t total = dbr.GetTotalSectors();
  const int64_t mftLCN = dbr.GetMFTCluster();
  const int64_t mirrLCN = dbr.GetMFTMirrCluster();
  if (total <= 0 || mftLCN < 0 || mirrLCN < 0) return;
  const uint64_t clusters = static_cast<uint64_t>(total) / spc;
  if (static_cast<uint64_t>(mftLCN) >= clusters || static_cast<uint64_t>(mirrLCN) >= clusters) return;

  auto place = [&](uint64_t start, uint32_t flag) {
    // A volume that would end past the device is not one this device holds.
    if (u64DeviceSectors != 0 && (start > u64DeviceSectors || static_cast<uint64_t>(total) >= u64DeviceSectors - start)) {
      return;
    }
    CSearchedNTFSPartitionInfo* c = Candidate(start, spc);
    if (c == nullptr) return;
    c->AddFlags(flag);
    c->SetSerialNumber(static_cast<uint64_t>(dbr.GetSerialNumber()));
    c->SetTotalSectors(static_cast<uint64_t>(total));
    c->i64ClusterCount = static_cast<int64_t>(clusters);
    BootInfo& info = bootLCNs[Key{start, spc}];
    info.mftLCN = mftLCN;
    info.mirrLCN = mirrLCN;
    if (flag == kNtfsFlagPrimaryBoot || !info.hasBoot) {
      std::memcpy(info.boot, pSector, sizeof info.boot);
      info.hasBoot = true;
    }
  };
  place(u64Sector, kNtfsFlagPrimaryBoot);
  if (static_cast<uint64_t>(total) <= u64Sector) place(u64Sector - static_cast<uint64_t>(total), kNtfsFlagBackupBoot);
}

void CNTFSSearchController::AnalyzeFileRecord(const uint8_t* pRecord, uint64_t u64Sector) {
  uint8_t record[kRecordBytes];
  std::memcpy(record, pRecord, kRecordBytes);
  if (!IsValidFileRecordHeader(record, kRecordBytes) || !ApplyFixups(record, kRecordBytes)) return;
  if (!HasRecordNumber(record, kRecordBytes) || !IsRecordInUse(record, kRecordBytes)) return;
  const uint32_t number = GetRecordNumber(record, kRecordBytes);
  if (number > 1 || IsExtensionRecord(record, kRecordBytes)) return;
  const int64_t lcn = FirstDataLCN(record, kRecordBytes);
  if (lcn < 0) return;
  if (mftSightings.size() >= kNtfsEvidenceLimit) {
    NoteLimit();
    return;
  }
  mftSightings.push_back(MFTSighting{u64Sector, number, lcn});
}

bool CNTFSSearchController::HasMFTSighting(uint64_t sector, int64_t firstLCN) const {
  auto it = std::lower_bound(mftSightings.begin(), mftSightings.end(), sector,
                             [](const MFTSighting& m, uint64_t s) { return m.sector < s; });
  for (; it != mftSightings.end() && it->sector == sector; ++it) {
    if (it->recordNumber == 0 && it->firstLCN == firstLCN) return true;
  }
  return false;
}

void CNTFSSearchController::ApplyMFTEvidence() {
  std::stable_sort(mftSightings.begin(), mftSightings.end(),
                   [](const MFTSighting& a, const MFTSighting& b) { return a.sector < b.sector; });
  const uint32_t sectorSize = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  const uint64_t recordSectors = std::max<uint32_t>(1, kRecordBytes / sectorSize);

  // Candidates of boot sectors: does their $MFT lie where the boot sector puts it, and its copy?
  for (auto& [key, info] : bootLCNs) {
    auto it = candidates.find(key);
    if (it == candidates.end()) continue;
    CSearchedNTFSPartitionInfo* c = it->second.get();
    const uint64_t start = key.first, spc = key.second;
    const uint64_t mft = start + static_cast<uint64_t>(info.mftLCN) * spc;
    const uint64_t mirr = start + static_cast<uint64_t>(info.mirrLCN) * spc;
    const bool primary = HasMFTSighting(mft, info.mftLCN);
    const bool mirror = HasMFTSighting(mirr, info.mftLCN);
    if (primary && mirror) c->AddFlags(kNtfsFlagMFTAndMirror);
    else if (primary) c->AddFlags(kNtfsFlagMFTOnly);
    else if (mirror) c->AddFlags(kNtfsFlagMirrorOnly);
    if (primary) c->i64MFTSector = static_cast<int64_t>(mft);
  }

  // Volumes without any boot sector left: a $MFT record followed by $MFTMirr, whose mirror copy
  // lies where both LCNs agree for one cluster size.
  for (size_t i = 0; i < mftSightings.size(); ++i) {
    const MFTSighting& s = mftSightings[i];
    if (s.recordNumber != 0) continue;
    int64_t mirrLCN = -1;
    for (size_t j = i + 1; j < mftSightings.size() && mftSightings[j].sector <= s.sector + recordSectors; ++j) {
      if (mftSightings[j].sector == s.sector + recordSectors && mftSightings[j].recordNumber == 1) {
        mirrLCN = mftSightings[j].firstLCN;
      }
    }
    if (mirrLCN < 0 || mirrLCN == s.firstLCN) continue;
    for (uint32_t spc = 1; spc <= kMaxSectorsPerCluster; spc <<= 1) {
      const uint64_t lcn = static_cast<uint64_t>(s.firstLCN);
      if (lcn > s.sector / spc) break;
      const uint64_t start = s.sector - lcn * spc;
      const uint64_t mirrOffset = static_cast<uint64_t>(mirrLCN);
      if (mirrOffset > (UINT64_MAX - start) / spc) continue;
      if (!HasMFTSighting(start + mirrOffset * spc, s.firstLCN)) continue;
      CSearchedNTFSPartitionInfo* c = Candidate(start, spc);
      if (c == nullptr) continue;
      c->AddFlags(kNtfsFlagMFTAndMirror);
      c->i64MFTSector = static_cast<int64_t>(s.sector);
    }
  }
}

void CNTFSSearchController::EndSearch() {
  if (bSearchEnded) return;
  bSearchEnded = true;
  ApplyMFTEvidence();
  const CScanOptions* options = GetScanOptions();
  const size_t n = candidates.size();
  size_t i = 0;
  for (auto it = candidates.begin(); it != candidates.end(); ++i) {
    CSearchedNTFSPartitionInfo* c = it->second.get();
    if (c->i64MFTSector != -1) {
      c->bGroupByMFT = options->dwNTFSCandidateSwitch1;
      c->bOnlyInsideMFT = options->dwNTFSCandidateSwitch2;
    }
    c->u64Points = ScoreNtfsCandidate(*c);
    if (n > 1000 && i >= 1000 && c->u64Points <= 10) {
      bootLCNs.erase(it->first);
      it = candidates.erase(it);
      continue;
    }
    c->u64AreaStart = c->u64StartSector;
    ++it;
  }
  if (candidates.size() >= 50) {
    for (auto it = candidates.begin(); it != candidates.end();) {
      CSearchedNTFSPartitionInfo* c = it->second.get();
      if (c->dwFlags == kNtfsFlagIndex && c->u64Confirmations == 0 && c->u64RawMatches == 0) {
        bootLCNs.erase(it->first);
        it = candidates.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : candidates) entry.second->SetSearchController(this);
  std::vector<uint8_t>().swap(chunk);
  std::vector<MFTSighting>().swap(mftSightings);
}

void CNTFSSearchController::BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) {
  if (partitions.empty() || partitions.front() == nullptr || pDevice == nullptr || pTreeBuilder == nullptr) return;
  CSearchedPartitionInfo* p = partitions.front();
  if (p->GetKind() != kPartitionNTFS || p->dwSectorsPerCluster == 0) return;
  const uint64_t deviceSectors = pDevice->GetTotalSectors();
  if (p->u64StartSector >= deviceSectors) return;
  // The volume's sectors with its backup boot sector.
  uint64_t count = p->GetTotalSectors();
  count = count < UINT64_MAX ? count + 1 : count;
  count = std::min(count, deviceSectors - p->u64StartSector);
  const uint8_t* boot = nullptr;
  auto info = bootLCNs.find(Key{p->u64StartSector, p->dwSectorsPerCluster});
  if (info != bootLCNs.end() && info->second.hasBoot) boot = info->second.boot;
  CCandidateWindow window(pDevice, p->u64StartSector, count, boot);
  CCandidateTreeBuilder forward(pTreeBuilder, p);
  CSilentProgress silent;
  CNTFSQuickSearch reader;
  reader.SetTreeBuilder(&forward);
  const uint32_t rc = reader.Search(&window, &silent);
  forward.Finish();
  if (rc != 0) {
    LogInfo("NTFS search: the volume at sector %llu could not be read (%#x); %llu entries kept",
            static_cast<unsigned long long>(p->u64StartSector), rc, static_cast<unsigned long long>(forward.added));
  }
}

void CNTFSSearchController::AddRawFiles(const std::vector<CSearchedPartitionInfo*>&) {}

BOOL CNTFSSearchController::OwnsNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (pNode == nullptr || pPartition == nullptr || pPartition->GetKind() != kPartitionNTFS) return 0;
  if (pNode->GetFileSystemType() != kFsNTFS) return 0;
  int64_t start = -1;
  uint32_t spc = 0;
  if (pNode->GetFileSystemInfo(&start, &spc) == 0) return 0;
  return start == static_cast<int64_t>(pPartition->u64StartSector) && spc == pPartition->dwSectorsPerCluster ? 1 : 0;
}

BOOL CNTFSSearchController::LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (pNode == nullptr || pPartition == nullptr || pPartition->dwFileSystemType != kFsNTFS) return 0;
  // The tree build read every record whole: the node's properties are complete already.
  return 1;
}

void CNTFSSearchController::SaveState(IRSData* pData) {
  if (pData == nullptr) return;
  // The tree builds read the $MFT again from the device; no record summaries are kept.
  Put<uint64_t>(pData, 0);
  Put<uint64_t>(pData, 0);
}

void CNTFSSearchController::LoadState(IRSData* pData) {
  if (pData == nullptr) return;
  uint64_t entries = 0, runs = 0;
  if (!Get(pData, &entries)) return;
  // Stored summaries are not used; nothing is sized from the counts.
  if (entries != 0) return;
  Get(pData, &runs);
}

ICompleteFileSystemSearchController* CreateNTFSSearchController() {
  return new (std::nothrow) CNTFSSearchController();
}
