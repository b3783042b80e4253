/*
 * Works out which clusters of a volume overlapping another one that other volume leaves free, and
 * stores the record of a found partition. The constructors turn sector bounds into cluster bounds
 * and a window of sectors the other volume's map may speak for. Split, in the header, then calls
 * Free with ever smaller stretches, and Free asks that volume's searcher, up to a limit counted
 * over the object's whole life. The searchers must outlive the object.
 */
#include "model/scan/SearchInterfaces.h"

#include <algorithm>

#include "model/nodes/FileNode.h"
#include "model/store/RSData.h"
#include "model/store/StreamIO.h"

// Codes 2 and 3 change places between the two numberings, so a partition code cannot serve as a
// searcher code unchanged.
uint32_t PartitionCodeToSearcherCode(uint32_t partitionCode) {
  switch (partitionCode) {
    case kPartitionNTFS: return kSearcherNTFS;
    case kPartitionFAT: return kSearcherFAT;
    case kPartitionExt2: return kSearcherExt2;
    case kPartitionRAW: return kSearcherRAW;
    case kPartitionExFat: return kSearcherExFat;
    default: return kNoSearcher;
  }
}

CSearchedPartitionInfo::CSearchedPartitionInfo(uint32_t nSectorSize)
    : dwSectorSize(nSectorSize == 0 || nSectorSize % 512 != 0 ? 512 : nSectorSize) {}

BOOL CSearchedPartitionInfo::OwnsNode(CFileNode* pNode) {
  return pSearchController != nullptr ? pSearchController->OwnsNode(pNode, this) : 0;
}

BOOL CSearchedPartitionInfo::LoadFileProperties(CFileNode* pNode) {
  return pSearchController != nullptr ? pSearchController->LoadFileProperties(pNode, this) : 0;
}

CPastCutClusters::CPastCutClusters(const CSearchedPartitionInfo* p)
    : CPastCutClusters(p, p != nullptr ? p->u64StartSector : 0,
                       p != nullptr ? p->dwSectorsPerCluster : 0) {}

CPastCutClusters::CPastCutClusters(const CSearchedPartitionInfo* p, uint64_t clusterOrigin,
                                   uint64_t clusterSectors) {
  if (p == nullptr || clusterSectors == 0 || clusterOrigin < p->u64AreaStart) return;
  sectorsPerCluster = clusterSectors;
  origin = clusterOrigin;
  // Uses the origin and cluster size set just above, and comes before the next returns because a
  // candidate can lie in another volume without having been cut.
  SetFront(p);
  if (p->pCutBy == nullptr || p->u64ClaimedSectors <= p->u64TotalSectors) return;
  // Only an accepted volume's map tells what is in use now.
  CSearchedPartitionInfo* b = p->pCutBy;
  if (b->bAccepted != 1 || b->GetSearchController() == nullptr || b->u64TotalSectors == 0) return;
  const unsigned __int128 cutEnd =
      static_cast<unsigned __int128>(p->u64AreaStart) + p->u64TotalSectors;
  const unsigned __int128 claimEnd =
      static_cast<unsigned __int128>(p->u64AreaStart) + p->u64ClaimedSectors;
  if (cutEnd <= clusterOrigin || claimEnd > UINT64_MAX) return;
  // Area start 1000, 5000 sectors left of 9000 claimed, origin 1200 and 8 sectors per cluster:
  // (6000 - 1200) / 8 = 600 and (10000 - 1200) / 8 = 1100, so clusters 600 to 1099 lie past the
  // cut. Rounding down counts a cluster straddling the cut as past it.
  cutClusters = static_cast<uint64_t>((cutEnd - origin) / sectorsPerCluster);
  claimedClusters = static_cast<uint64_t>((claimEnd - origin) / sectorsPerCluster);
  SetVolume(b);
}

CPastCutClusters::CPastCutClusters(CSearchedPartitionInfo* b, uint64_t clusterOrigin,
                                   uint64_t clusterSectors, uint64_t firstCluster,
                                   uint64_t endCluster) {
  if (b == nullptr || clusterSectors == 0 || firstCluster >= endCluster) return;
  if (b->bAccepted != 1 || b->GetSearchController() == nullptr || b->u64TotalSectors == 0) return;
  // Every sector of the clusters must fit in 64 bits.
  const unsigned __int128 end = static_cast<unsigned __int128>(clusterOrigin) +
                                static_cast<unsigned __int128>(endCluster) * clusterSectors;
  if (end > UINT64_MAX) return;
  sectorsPerCluster = clusterSectors;
  origin = clusterOrigin;
  cutClusters = firstCluster;
  claimedClusters = endCluster;
  SetVolume(b);
}

void CPastCutClusters::SetVolume(CSearchedPartitionInfo* b) {
  // Its boot structures: the first 4 KiB, and anything before its cluster origin.
  const uint64_t bootSectors = (4096 + b->dwSectorSize - 1) / b->dwSectorSize;
  const unsigned __int128 end =
      static_cast<unsigned __int128>(b->u64AreaStart) + b->u64TotalSectors;
  // An ext volume counts its blocks from its first sector (its u64StartSector is where its
  // superblock was found, in 512-byte sectors); its bitmaps cover its boot block too.
  const bool ext = b->dwFileSystemType == kFsEXT2 || b->dwFileSystemType == kFsEXT3;
  const uint64_t clusterStart = ext ? b->u64AreaStart : b->u64StartSector;
  // With 512-byte sectors the 4 KiB are 8 sectors: area start 2048 and cluster origin 2400 give
  // max(2400, 2056) = 2400. Near the top of the range the sum saturates instead of wrapping, which
  // leaves the window empty.
  freeFirst = std::max<uint64_t>(clusterStart, b->u64AreaStart > UINT64_MAX - bootSectors
                                                   ? UINT64_MAX
                                                   : b->u64AreaStart + bootSectors);
  freeEnd = end > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(end);
  by = b;
}

void CPastCutClusters::SetFront(const CSearchedPartitionInfo* p) {
  // An older layout's volume in a newer one's range: the newer volume may have written anywhere
  // its map leaves used, and may have used and freed the rest since.
  CSearchedPartitionInfo* in = p->pLiesIn;
  if (in == nullptr || in == p || in->bAccepted != 1 || in->GetSearchController() == nullptr ||
      in->u64TotalSectors == 0 || in->u64AreaStart > origin)
    return;
  // With origin 1000, 8 sectors per cluster and an end at sector 1020, the front is (20 + 7) / 8 =
  // 3 clusters; cluster 2, half inside, belongs to it, but FrontFree never calls it free.
  const unsigned __int128 end =
      static_cast<unsigned __int128>(in->u64AreaStart) + in->u64TotalSectors;
  if (end <= origin || end > UINT64_MAX) return;
  // Every cluster that reaches into it.
  frontClusters = static_cast<uint64_t>((end - origin + sectorsPerCluster - 1) / sectorsPerCluster);
  const uint64_t bootSectors =
      (4096 + in->dwSectorSize - 1) / std::max<uint32_t>(in->dwSectorSize, 1);
  const bool ext = in->dwFileSystemType == kFsEXT2 || in->dwFileSystemType == kFsEXT3;
  const uint64_t clusterStart = ext ? in->u64AreaStart : in->u64StartSector;
  frontFreeFirst = std::max<uint64_t>(clusterStart, in->u64AreaStart > UINT64_MAX - bootSectors
                                                        ? UINT64_MAX
                                                        : in->u64AreaStart + bootSectors);
  frontFreeEnd = static_cast<uint64_t>(end);
  frontBy = in;
}

int CPastCutClusters::FrontFree(uint64_t first, uint64_t count) {
  if (frontBy == nullptr || count == 0 || first >= frontClusters || count > frontClusters - first)
    return -1;
  // In 128 bits because the last front cluster may stick out past the end of the volume around it,
  // and so past 64 bits.
  const unsigned __int128 from = static_cast<unsigned __int128>(origin) +
                                 static_cast<unsigned __int128>(first) * sectorsPerCluster;
  const unsigned __int128 to = static_cast<unsigned __int128>(origin) +
                               static_cast<unsigned __int128>(first + count) * sectorsPerCluster;
  if (to <= frontFreeFirst || from >= frontFreeEnd || questions >= kMaxQuestions) return -1;
  if (from < frontFreeFirst || to > frontFreeEnd) return 0;
  ++questions;
  // Both 1 (used) and -1 (not known) become 0; a definite 0 from the searcher is needed to call
  // the clusters free.
  return frontBy->GetSearchController()->UsesSectorsIn(frontBy, static_cast<uint64_t>(from),
                                                       static_cast<uint64_t>(to)) == 0
             ? 1
             : 0;
}

int CPastCutClusters::Free(uint64_t first, uint64_t count) {
  // A stretch crossing the end of the front gives 0, so that Split halves it until no piece
  // crosses: with 3 front clusters, [0, 4) becomes [0, 2), [2, 3) and [3, 4), and the last is
  // judged by the cut below.
  if (first < frontClusters) return count > frontClusters - first ? 0 : FrontFree(first, count);
  if (by == nullptr || count == 0 || first < cutClusters || first > claimedClusters ||
      count > claimedClusters - first)
    return -1;
  // Inside the claim, whose end fits in 64 bits: so do these sectors.
  const uint64_t from = origin + first * sectorsPerCluster;
  const uint64_t to = origin + (first + count) * sectorsPerCluster;
  // Giving -1 rather than 0 ends the splitting: once the questions are used up, a whole stretch
  // passes as not free in one piece.
  if (to <= freeFirst || from >= freeEnd || questions >= kMaxQuestions) return -1;
  if (from < freeFirst || to > freeEnd) return 0;
  ++questions;
  // Used or not known as a whole: its parts may still be free.
  return by->GetSearchController()->UsesSectorsIn(by, from, to) == 0 ? 1 : 0;
}

namespace {

// Writes little-endian bytes, sizeof(T) of them, so changing a field's type changes the stored
// layout.
template <typename T>
bool WriteField(IRSData* pData, T value) {
  uint8_t b[sizeof(T)];
  nvk::rs::PutLE(b, value);
  return pData->Write(b, sizeof(T));
}

template <typename T>
bool ReadField(IRSData* pData, T* value) {
  uint8_t b[sizeof(T)];
  const bool ok = pData->Read(b, sizeof(T));
  *value = nvk::rs::GetLE<T>(b);
  return ok;
}

}  // namespace

// Five 32-bit fields (20 bytes) and seven 64-bit ones (56) make the 76 of kPartitionRecordSize.
// The accepted flag is among them.
bool CSearchedPartitionInfo::SaveFields(IRSData* pData) {
  uint64_t scoreBits;
  static_assert(sizeof(scoreBits) == sizeof(dScore));
  // The score travels as its bit pattern, so it comes back exactly as it was.
  __builtin_memcpy(&scoreBits, &dScore, sizeof(scoreBits));
  WriteField(pData, dwFileSystemType);
  WriteField(pData, dwSectorsPerCluster);
  WriteField(pData, u64StartSector);
  WriteField(pData, u64AreaStart);
  WriteField(pData, u64RawMatches);
  WriteField(pData, u64Confirmations);
  WriteField(pData, dwTag);
  WriteField(pData, u64TotalSectors);
  WriteField(pData, u64Points);
  WriteField(pData, scoreBits);
  WriteField(pData, bAccepted);
  return WriteField(pData, dwSectorSize);
}

// Nothing in the stored form marks the fields, so their order and widths here must match
// SaveFields exactly.
bool CSearchedPartitionInfo::LoadFields(IRSData* pData) {
  uint64_t scoreBits = 0;
  ReadField(pData, &dwFileSystemType);
  ReadField(pData, &dwSectorsPerCluster);
  ReadField(pData, &u64StartSector);
  ReadField(pData, &u64AreaStart);
  ReadField(pData, &u64RawMatches);
  ReadField(pData, &u64Confirmations);
  ReadField(pData, &dwTag);
  ReadField(pData, &u64TotalSectors);
  ReadField(pData, &u64Points);
  ReadField(pData, &scoreBits);
  __builtin_memcpy(&dScore, &scoreBits, sizeof(scoreBits));
  ReadField(pData, &bAccepted);
  return ReadField(pData, &dwSectorSize);
}
