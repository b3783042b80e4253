/*
 * Collects named files as typed samples, then turns each sample's cluster into a sector under a
 * candidate partition's geometry and counts those where a carved hit of the same type lies.
 */
#include "model/scan/FileTypeSampleList.h"

#include "model/scan/RawResultStore.h"
#include "model/scan/SearchInterfaces.h"

void CFileTypeSampleList::AddFile(const char* pszName, uint8_t nNameLength, int64_t i64Cluster,
                                  int64_t i64Sector) {
  CFileTypeClusterInfo sample;
  if (sample.SetA(pszName, nNameLength, i64Cluster, i64Sector)) samples.push_back(sample);
}

void CFileTypeSampleList::CountRawMatches(CRawResultStore* pStore,
                                          CSearchedPartitionInfo* pPartition) const {
  if (pStore == nullptr || pPartition == nullptr) return;
  const uint64_t start = pPartition->u64StartSector;
  // Sector arithmetic on values from disk wraps instead of overflowing; a location that
  // wrapped falls outside the partition and is skipped.
  const uint64_t end = start + pPartition->u64TotalSectors;
  for (const CFileTypeClusterInfo& sample : samples) {
    if (sample.GetSector() < static_cast<int64_t>(start)) continue;
    if (static_cast<uint64_t>(sample.GetSector()) >= end) break;
    // Cluster 0 falls on the start sector itself: with start 2048 and 8 sectors per cluster,
    // cluster 10 gives 10 * 8 + 2048 = 2128.
    const uint64_t location =
        static_cast<uint64_t>(sample.GetCluster()) * pPartition->dwSectorsPerCluster + start;
    if (static_cast<int64_t>(location) < static_cast<int64_t>(start) || location >= end) continue;
    const CRawFileInfo* hit = pStore->FindBySector(location);
    // The counter is never reset here, so a second call for the same partition adds its matches
    // again.
    if (hit != nullptr && hit->GetTypeId() == sample.GetTypeId()) pPartition->u64RawMatches += 1;
  }
}
