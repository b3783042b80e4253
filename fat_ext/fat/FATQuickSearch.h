// The deleted-file scan of one FAT12, FAT16 or FAT32 volume: every directory (live or
// deleted), every deleted file and everything inside deleted directories, reported to the
// directory-tree builder with runs in clusters counted from cluster 2.
#pragma once

#include <cstdint>
#include <vector>

#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "model/scan/SearchInterfaces.h"

class IDirecotryTreeBuilder;
class IProgress;
class IStorageDevice;

enum : uint32_t {
  kFatQuickMissingArgument = 0xCD0005,
  // No usable boot sector at sector 0 or at the FAT32 backup (sector 6).
  kFatQuickNoBootSector = 0xF20015,
  // The boot sector was accepted but the root directory could not be read or was refused;
  // nothing but the volume's root node was reported.
  kFatQuickRootUnreadable = 0xF20016,
  // The user stopped the scan; what was reported stays with the builder.
  kFatQuickStopped = 0x148000D,
};

struct FatQuickSearchStats : FatWalkStats {
  int fatCopyInUse = 0;        // 1 or 2; 0 when neither copy was usable
  uint64_t entriesReported = 0;
  // Files whose clusters reach past the partition's extent (partial: not proven theirs).
  uint64_t filesPastExtent = 0;
};

class CFATQuickSearch : public IQuickFileSystemSearchController {
 public:
  CFATQuickSearch() : partition(512) {}
  ~CFATQuickSearch() override = default;

  void SetTreeBuilder(IDirecotryTreeBuilder* pBuilder) override { pTreeBuilder = pBuilder; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  uint32_t Search(IStorageDevice* pDevice, IProgress* pProgress) override;

  // A FAT boot sector whose first or second FAT begins as a FAT of the boot sector's own kind;
  // *pnKind is that kind (8 when refused).
  static bool VerifyBootSector(const uint8_t* pDBR, uint64_t u64Start, IStorageDevice* pDevice, int* pnKind);

  CFATSearchedPartitionInfo& GetPartition() { return partition; }
  const FatQuickSearchStats& GetStats() const { return stats; }

 private:
  friend class CFATVolumeWalker;
  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IStorageDevice* pDevice = nullptr;
  IProgress* pProgress = nullptr;
  CFATSearchedPartitionInfo partition;
  FatQuickSearchStats stats;
  // The clusters inside the partition's extent when the device runs past it to the volume's
  // claim (PlaceRunsPastExtent); UINT64_MAX when the device is the volume's extent.
  uint64_t extentClusters = UINT64_MAX;
};

IQuickFileSystemSearchController* CreateFATQuickSearch();
