/*
 * Converts sectors to data clusters over a borrowed bit vector, where a query outside the mapped
 * range answers used but a mark outside it is dropped, and MarkSectors hands its run to
 * MarkClusters for clipping.
 */
#include "model/scan/ClusterUse.h"

#include <algorithm>

BOOL CClusterUseBitMap::IsClusterUsed(uint64_t u64Sector) {
  if (u64Sector < m_info.u64FirstDataSector) return 1;
  if (m_info.dwSectorsPerCluster == 0) return 1;
  const uint64_t cluster = (u64Sector - m_info.u64FirstDataSector) / m_info.dwSectorsPerCluster;
  if (cluster >= m_info.u64ClusterCount) return 1;
  if (m_info.pUsedClusters == nullptr || cluster >= m_info.pUsedClusters->size()) return 1;
  return (*m_info.pUsedClusters)[cluster] ? 1 : 0;
}

uint64_t CClusterUseBitMap::GetMarkableClusters() const {
  if (m_info.pUsedClusters == nullptr) return 0;
  return std::min<uint64_t>(m_info.u64ClusterCount, m_info.pUsedClusters->size());
}

void CClusterUseBitMap::MarkClusters(uint64_t u64First, uint64_t u64Count) {
  const uint64_t limit = GetMarkableClusters();
  if (u64First >= limit || u64Count == 0) return;
  // The count is cut to the room left before it is added, so a huge count cannot wrap the sum.
  const uint64_t end = u64First + std::min(u64Count, limit - u64First);
  std::vector<bool>& bits = *m_info.pUsedClusters;
  std::fill(bits.begin() + static_cast<std::ptrdiff_t>(u64First), bits.begin() + static_cast<std::ptrdiff_t>(end),
            true);
}

void CClusterUseBitMap::MarkSectors(uint64_t u64Sector, uint64_t u64Count) {
  if (m_info.dwSectorsPerCluster == 0 || u64Count == 0) return;
  uint64_t first = u64Sector;
  uint64_t last = u64Sector + (u64Count - 1);
  if (last < u64Sector) last = UINT64_MAX;  // the sum wrapped: up to the end of everything
  if (last < m_info.u64FirstDataSector) return;
  first = std::max(first, m_info.u64FirstDataSector);
  const uint64_t spc = m_info.dwSectorsPerCluster;
  const uint64_t c0 = (first - m_info.u64FirstDataSector) / spc;
  // Both ends are inclusive, so a partly covered cluster is marked whole: with 8 sectors per
  // cluster, 10 sectors from data-area sector 6 end at sector 15 and mark clusters 0 and 1.
  const uint64_t c1 = (last - m_info.u64FirstDataSector) / spc;
  const uint64_t span = c1 - c0;
  MarkClusters(c0, span == UINT64_MAX ? span : span + 1);
}
