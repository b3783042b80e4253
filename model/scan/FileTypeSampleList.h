// Named files a file-system searcher saw, by type and first cluster, to rate a candidate
// partition against the carved hits.
#pragma once

#include <cstdint>
#include <vector>

#include "model/filter/FileTypes.h"

class CRawResultStore;
class CSearchedPartitionInfo;

class CFileTypeSampleList {
 public:
  void Clear() { samples.clear(); }
  void Add(const CFileTypeClusterInfo& sample) { samples.push_back(sample); }
  // Appends a sample when the name's extension has a known type and cluster and sector are not
  // negative.
  void AddFile(const char* pszName, uint8_t nNameLength, int64_t i64Cluster, int64_t i64Sector);
  // Adds to the partition's u64RawMatches one for every sample whose data start holds a carved
  // hit of the same type. Samples come in ascending sector order: the walk stops at the first
  // one past the partition's end.
  void CountRawMatches(CRawResultStore* pStore, CSearchedPartitionInfo* pPartition) const;

  size_t GetCount() const { return samples.size(); }
  const std::vector<CFileTypeClusterInfo>& GetSamples() const { return samples; }

 private:
  std::vector<CFileTypeClusterInfo> samples;
};
