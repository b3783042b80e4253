// The test by which carved hits inside clusters that a partition's files use are left out, and
// the bit map of used clusters that answers it.
#pragma once

#include <cstdint>
#include <vector>

#include "model/nodes/Types.h"

class IIsClusterUsed {
 public:
  virtual ~IIsClusterUsed() = default;
  // Non-zero when the sector lies in a used cluster (or outside the cluster area).
  virtual BOOL IsClusterUsed(uint64_t u64Sector) = 0;
};

// Where a partition's data clusters lie and which of them are used. A plain record, copied by
// value; the bit vector is not owned and must outlive every bit map made from the record.
struct CClusterUseInfo {
  CClusterUseInfo() = default;
  CClusterUseInfo(std::vector<bool>* pBits, uint64_t u64FirstSector, uint32_t nSectorsPerCluster,
                  uint64_t u64Clusters)
      : pUsedClusters(pBits),
        u64FirstDataSector(u64FirstSector),
        dwSectorsPerCluster(nSectorsPerCluster),
        u64ClusterCount(u64Clusters) {}

  std::vector<bool>* pUsedClusters = nullptr;  // bit i set: data cluster i is used
  uint64_t u64FirstDataSector = 0;             // the sector where data cluster 0 begins
  uint32_t dwSectorsPerCluster = 0;
  uint64_t u64ClusterCount = 0;
};

class CClusterUseBitMap : public IIsClusterUsed {
 public:
  explicit CClusterUseBitMap(const CClusterUseInfo& info) : m_info(info) {}

  // Sectors before the data area, past its last cluster, or of a cluster the bit vector does not
  // reach count as used: a carved hit is kept only on a cluster known to be free.
  BOOL IsClusterUsed(uint64_t u64Sector) override;

  // Marks the clusters [u64First, u64First + u64Count), clipped to the cluster count and the bit
  // vector: run lengths come from disk and may reach far past the partition.
  void MarkClusters(uint64_t u64First, uint64_t u64Count);
  // Marks the clusters holding the sectors [u64Sector, u64Sector + u64Count); sectors before the
  // data area are left out.
  void MarkSectors(uint64_t u64Sector, uint64_t u64Count);
  // Clusters the map can mark: the smaller of the cluster count and the bit vector's size.
  uint64_t GetMarkableClusters() const;
  const CClusterUseInfo& GetInfo() const { return m_info; }

 private:
  CClusterUseInfo m_info;
};
