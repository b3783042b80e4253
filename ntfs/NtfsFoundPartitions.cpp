/*
 * Turns NTFS structures met on a device into candidate volumes and keeps the evidence for them. A
 * structure's sector and the cluster number it should occupy give a volume start by subtraction,
 * tried for one cluster size or for each. Candidates meet again in a set ordered by start and
 * cluster size, where flag updates can remove and destroy them. Folder records are reduced to
 * their index extents so that index blocks can later be mapped to clusters, and runs of records
 * grow one sector match at a time. Values are stored as raw bytes, so each load must read in the
 * order of its save.
 */
#include "ntfs/NtfsFoundPartitions.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "model/nodes/FileNode.h"
#include "model/store/RSData.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
#include "model/filter/FileTypes.h"

namespace {

// Stores the object's bytes as they lie in memory: the field's type sets the stored width, so
// changing a type changes the format.
template <typename T>
void Put(IRSData* pData, T value) {
  pData->Write(&value, sizeof value);
}

template <typename T>
bool Get(IRSData* pData, T* pValue) {
  return pData->Read(pValue, sizeof *pValue);
}

}  // namespace

CSearchedNTFSPartitionInfo::CSearchedNTFSPartitionInfo(uint32_t nSectorSize) : CSearchedPartitionInfo(nSectorSize) {}

bool CSearchedNTFSPartitionInfo::Save(IRSData* pData) {
  if (pData == nullptr || !SaveFields(pData)) return false;
  Put(pData, u64SerialNumber);
  Put(pData, nFileRecordSectors);
  Put(pData, dwFlags);
  Put(pData, bGroupByMFT);
  Put(pData, bOnlyInsideMFT);
  // Reserved: stored results keep 108 bytes of candidate fields.
  const uint8_t reserved[kNtfsCandidateReservedSize] = {};
  pData->Write(reserved, sizeof reserved);
  // The order of this list is the stored order and must stay the same as the list in Load.
  for (int64_t v : {i64ClusterCount, i64LogFileSectorsMatched, i64AttrDefSectorsMatched, i64UpCaseSectorsMatched,
                    i64MFTSector, i64LogFileRecordSector, i64AttrDefRecordSector, i64UpCaseRecordSector,
                    i64BitmapSectors}) {
    Put(pData, v);
  }
  return true;
}

// Each read stands left of "&& ok" so that it runs even after an earlier one failed. A false
// result can therefore leave the candidate partly filled.
bool CSearchedNTFSPartitionInfo::Load(IRSData* pData) {
  if (pData == nullptr || !LoadFields(pData)) return false;
  bool ok = Get(pData, &u64SerialNumber);
  ok = Get(pData, &nFileRecordSectors) && ok;
  ok = Get(pData, &dwFlags) && ok;
  ok = Get(pData, &bGroupByMFT) && ok;
  ok = Get(pData, &bOnlyInsideMFT) && ok;
  uint8_t reserved[kNtfsCandidateReservedSize];
  ok = pData->Read(reserved, sizeof reserved) && ok;
  for (int64_t* v : {&i64ClusterCount, &i64LogFileSectorsMatched, &i64AttrDefSectorsMatched, &i64UpCaseSectorsMatched,
                     &i64MFTSector, &i64LogFileRecordSector, &i64AttrDefRecordSector, &i64UpCaseRecordSector,
                     &i64BitmapSectors}) {
    ok = Get(pData, v) && ok;
  }
  return ok;
}


// ---------------------------------------------------------------- flags of equal candidates

BOOL CPartitionFlagUpdater::UpdateFlags(CSearchedNTFSPartitionInfo* pKey, uint32_t dwSet, uint32_t dwClear) {
  if (m_pCandidates == nullptr || pKey == nullptr) return 0;
  // Equality here is the set's ordering, start sector and sectors per cluster, so flags can be
  // changed in place without disturbing the order.
  auto [it, end] = m_pCandidates->equal_range(pKey);
  BOOL found = 0;
  while (it != end) {
    CSearchedNTFSPartitionInfo* c = *it;
    // The key is never changed, even when a caller passes one that is already in the set.
    if (c == pKey) {
      ++it;
      continue;
    }
    found = 1;
    // Clearing comes before setting, so a bit in both masks ends up set: flags 4 with dwClear 4
    // and dwSet 8 become 8.
    c->dwFlags = (c->dwFlags & ~dwClear) | dwSet;
    if (c->dwFlags == 0) {
      // Erasing first yields the next iterator and takes the pointer out of the set before the
      // object dies. Any pointer to this candidate kept elsewhere dangles afterwards.
      it = m_pCandidates->erase(it);
      delete c;
    } else {
      ++it;
    }
  }
  return found;
}

// ---------------------------------------------------------------- candidate builders

CSearchedNTFSPartitionInfo* BuildPartitionInfoAccordingtoFileRecord(uint64_t u64Sector, int64_t s64ClusterNO,
                                                                    uint8_t nSectorsPerCluster, uint32_t dwFlag,
                                                                    uint64_t u64DeviceSectors, uint32_t nSectorSize) {
  // Zero would divide by zero below, and a larger sector would not survive the signed arithmetic.
  if (nSectorsPerCluster == 0 || u64Sector > static_cast<uint64_t>(INT64_MAX)) return nullptr;
  // Cluster numbers come from disk: a product or difference that does not fit names no volume.
  int64_t offset = 0;
  if (__builtin_mul_overflow(s64ClusterNO, static_cast<int64_t>(nSectorsPerCluster), &offset)) return nullptr;
  int64_t start = 0;
  // For example, sector 6293504 at cluster 786432 with 8 sectors per cluster gives 6293504 -
  // 6291456 = 2048.
  if (__builtin_sub_overflow(static_cast<int64_t>(u64Sector), offset, &start)) return nullptr;
  // A structure must lie at least 4096 bytes after the start (the boot sector and its code):
  // 8 sectors of 512 bytes, one of 4096.
  const int64_t gap = nSectorSize >= 512 && nSectorSize % 512 == 0 ? std::max<int64_t>(1, 4096 / nSectorSize) : 8;
  // The upper bound also rejects negative cluster numbers, which would put the start behind the
  // structure.
  if (start < 0 || start > static_cast<int64_t>(u64Sector) - gap) return nullptr;

  auto* c = new CSearchedNTFSPartitionInfo(nSectorSize);
  c->u64StartSector = static_cast<uint64_t>(start);
  c->u64AreaStart = c->u64StartSector;
  c->dwSectorsPerCluster = nSectorsPerCluster;
  c->u64Confirmations = 0;
  c->dwFileSystemType = kFsNTFS;
  // A start past the device's end (a device count smaller than the record's sector) leaves no
  // clusters rather than wrapping round to an enormous volume.
  const uint64_t rest = u64DeviceSectors > c->u64StartSector ? u64DeviceSectors - c->u64StartSector : 0;
  // Rounds down to whole clusters: 1003 remaining sectors at 8 per cluster make 125 clusters, 1000
  // sectors in total.
  const uint64_t clusters = rest / nSectorsPerCluster;
  c->i64ClusterCount = static_cast<int64_t>(clusters);
  c->u64TotalSectors = clusters * nSectorsPerCluster;
  c->dwFlags = dwFlag;
  return c;
}

void BuildPartitionInfoForAllClusterSizes(uint64_t u64Sector, int64_t s64ClusterNO, uint32_t dwFlag,
                                          uint64_t u64DeviceSectors, std::list<CSearchedNTFSPartitionInfo*>& out,
                                          uint32_t nSectorSize) {
  // The counter is wider than the uint8_t it is passed as, so it can reach 256 and end the loop.
  // Sector 1000 at cluster 4 with 512-byte sectors gives seven candidates: size 1 would start at
  // 996, too close, while 2 to 128 start at 992 down to 488.
  for (uint32_t spc = 1; spc <= 128; spc <<= 1) {
    CSearchedNTFSPartitionInfo* c = BuildPartitionInfoAccordingtoFileRecord(
        u64Sector, s64ClusterNO, static_cast<uint8_t>(spc), dwFlag, u64DeviceSectors, nSectorSize);
    if (c != nullptr) out.push_back(c);
  }
}

// ---------------------------------------------------------------- folder records

BOOL CFolderRecordInfo::Init(const uint8_t* pRecord, uint32_t nLength, uint64_t u64Sector) {
  if (pRecord == nullptr || nLength < kNTFSMinRecordSize) return 0;
  // The view applies fix-ups in place; the caller's bytes stay as they are.
  uint8_t copy[kNTFSMaxRecordSize];
  const uint32_t n = std::min(nLength, kNTFSMaxRecordSize);
  std::memcpy(copy, pRecord, n);
  CNTFSFileRecord view(copy, static_cast<int32_t>(n), false);
  if (!view.IsValid() || view.IsExtensionRecord()) return 0;

  // Reset first, so that a number or block size from an earlier call cannot pass for this
  // record's. A failed call may still leave these two changed.
  m_i64FolderRecordNumber = -1;
  m_nIndexBlockSize = 4096;
  // The parent reference in the index root is preferred for the folder's number; the record's own
  // number is used further down only when this gives none.
  if (const uint8_t* root = view.FindAttribute(kNtfsAttrIndexRoot, 0)) {
    const uint64_t parent = GetIndexRootParentReference(root);
    if (parent != ~uint64_t{0}) m_i64FolderRecordNumber = static_cast<int64_t>(parent);
    if (IsValidIndexRootAttribute(root)) {
      uint32_t length = 0;
      const uint8_t* value = GetResidentValue(root, &length);
      // The block size is the four bytes at offset 8, hence at least 12 bytes of value.
      if (value != nullptr && length >= 12) {
        uint32_t block = 0;
        std::memcpy(&block, value + 8, 4);
        // Index blocks are powers of two between a sector and a large cluster.
        if (block >= 512 && block <= 65536 && (block & (block - 1)) == 0) m_nIndexBlockSize = block;
      }
    }
  }

  const uint8_t* alloc = view.FindAttribute(kNtfsAttrIndexAllocation, 0);
  if (alloc == nullptr || IsResidentAttribute(alloc) || GetAttributeLength(alloc) < 1) return 0;
  CNTFSExtentList extents;
  if (!LoadAttributeExtents(alloc, &extents) || extents.IsEmpty()) return 0;
  const uint8_t spc = EstimateSectorsPerClusterOfAttribute(alloc);
  if (spc == 0) return 0;

  // Extents, cluster size and sector are replaced only once the allocation has proven usable.
  m_extents.Clear();
  extents.CopyTo(&m_extents);
  m_nSectorsPerCluster = spc;
  m_i64Sector = static_cast<int64_t>(u64Sector);
  if (m_i64FolderRecordNumber == -1 && view.HasRecordNumber()) m_i64FolderRecordNumber = view.GetRecordNumber();
  // Record 5 is the NTFS root folder. The fields are already filled here, so the return value
  // alone tells the caller to drop it.
  if (m_i64FolderRecordNumber == 5) return 0;
  return m_i64FolderRecordNumber != -1;
}

int64_t CFolderRecordInfo::GetLCNOfVCN(uint64_t vcn) const { return m_extents.GetLCNOfVCN(vcn); }

// With 16 sectors of 512 bytes per cluster and 4096-byte index blocks, VCN 24 is byte 12288:
// cluster 1 of the allocation, 8 sectors into it.
int64_t CFolderRecordInfo::GetLCNOfIndexVCN(uint64_t vcn, uint32_t nSectorSize, uint64_t* pSectorsIntoCluster) const {
  if (pSectorsIntoCluster) *pSectorsIntoCluster = 0;
  const uint64_t sectorSize = (nSectorSize != 0 && nSectorSize % 512 == 0) ? nSectorSize : 512;
  const uint64_t clusterBytes = uint64_t{m_nSectorsPerCluster} * sectorSize;
  if (clusterBytes == 0) return -1;
  if (clusterBytes <= m_nIndexBlockSize) return GetLCNOfVCN(vcn);
  // Keeps the multiplication by 512 from wrapping round to a low, plausible offset.
  if (vcn > UINT64_MAX / 512) return -1;
  const uint64_t bytes = vcn * 512;
  const int64_t lcn = GetLCNOfVCN(bytes / clusterBytes);
  if (lcn != -1 && pSectorsIntoCluster) *pSectorsIntoCluster = (bytes % clusterBytes) / sectorSize;
  return lcn;
}

// ---------------------------------------------------------------- record runs

BOOL CFileRecordRun::Extend(uint64_t u64Sector) {
  if (m_i64FirstSector < 0 || m_i64Count < 0) return 0;
  // Computed in 128 bits because a loaded count can be large enough to overflow 64. A run from
  // sector 100 with 3 records of 2 sectors accepts only sector 106 next.
  const unsigned __int128 next =
      static_cast<unsigned __int128>(m_i64FirstSector) + m_nSectorsPerRecord * static_cast<unsigned __int128>(m_i64Count);
  if (next != u64Sector || m_i64Count == INT64_MAX) return 0;
  ++m_i64Count;
  return 1;
}

void CFileRecordRun::Save(IRSData* pData) const {
  if (pData == nullptr) return;
  Put(pData, m_i64FirstSector);
  Put(pData, m_i64Count);
}

void CFileRecordRun::Load(IRSData* pData) {
  if (pData == nullptr) return;
  Get(pData, &m_i64FirstSector);
  Get(pData, &m_i64Count);
}

// ---------------------------------------------------------------- named-file samples

BOOL MakeFileTypeClusterInfo(CNTFSFileRecord* pRecord, uint64_t u64Sector, CFileTypeClusterInfo* pOut) {
  if (pRecord == nullptr || pOut == nullptr || !pRecord->IsValid()) return 0;
  const uint8_t* fileName = pRecord->FindAttribute(kNtfsAttrFileName, 0);
  if (fileName == nullptr) return 0;
  const std::u16string name = GetFileNameText(fileName);
  if (name.empty()) return 0;
  CNTFSExtentList extents;
  if (!GetDataExtents(*pRecord, &extents, true, nullptr) || extents.IsEmpty()) return 0;
  const int64_t lcn = extents.GetLCNOfVCN(0);
  // VCN 0 without a cluster on disk, such as a sparse start, gives no place to sample.
  if (lcn == -1 || u64Sector > static_cast<uint64_t>(INT64_MAX)) return 0;
  // The length travels as one byte, so it is capped at 255; a length of 256 would otherwise turn
  // into 0.
  return pOut->SetW(name.data(), static_cast<uint8_t>(std::min<size_t>(name.size(), 255)), lcn,
                    static_cast<int64_t>(u64Sector));
}
