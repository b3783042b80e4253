// A volume's $Bitmap read from the device where its $DATA runs say: which clusters the volume
// uses now. The deleted files' runs are checked against it (a cluster in use holds a newer file's
// bytes, not the deleted file's), and the complete scan asks it whether another volume's boot
// sector lies in a used cluster.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ntfs/MappingPairs.h"

class IStorageDevice;
class CSearchedNTFSPartitionInfo;

class CNtfsClusterBitmap {
 public:
  // areaStart: the device sector of cluster 0; runs: the $Bitmap's extents in clusters;
  // clusterCount: the clusters the volume has (0: as many as the runs' bytes describe).
  CNtfsClusterBitmap(IStorageDevice* device, uint64_t areaStart, uint32_t sectorsPerCluster,
                     uint64_t clusterCount, std::vector<NTFSExtent> runs);

  // 1 used, 0 free, -1 unknown: past the volume, in a sparse or damaged run of the $Bitmap, or in
  // a sector that cannot be read.
  int State(uint64_t lcn);
  // The clusters from lcn on, at most count, that share lcn's state; *state gets that state.
  uint64_t Stretch(uint64_t lcn, uint64_t count, int* state);

  bool Usable() const { return device != nullptr && sectorsPerCluster != 0 && !runs.empty(); }

  // What the deleted files' runs lost to it, for the search's log line.
  uint64_t filesCut = 0;
  uint64_t clustersCut = 0;

 private:
  // Bitmap bytes are read in blocks of this many device sectors and kept, a bounded number of them.
  static constexpr uint32_t kBlockSectors = 64;
  static constexpr size_t kBlocksKept = 1024;
  struct Block {
    std::vector<uint8_t> bytes;
    std::vector<bool> known;  // per device sector of the block: read from the disk
  };
  const Block& BlockOf(uint64_t index);
  // The device sector holding byte `sectorIndex` x sectorSize of the $Bitmap's data; false when
  // no run maps it.
  bool DeviceSectorOf(uint64_t sectorIndex, uint64_t* sector) const;

  IStorageDevice* device;
  uint64_t areaStart;
  uint32_t sectorsPerCluster;
  uint64_t clusterCount;
  uint32_t sectorSize = 0;
  std::vector<NTFSExtent> runs;
  std::unordered_map<uint64_t, Block> blocks;
};

// The $Bitmap of a candidate of the complete scan, where its $MFT's $Bitmap record says it lies
// on pDevice (the whole scanned device); null when no such record was read.
std::unique_ptr<CNtfsClusterBitmap> ClusterBitmapOf(const CSearchedNTFSPartitionInfo& c,
                                                    IStorageDevice* pDevice);
