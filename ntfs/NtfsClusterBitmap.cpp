/*
 * Answers whether clusters are used, free or unknown from the $Bitmap bits on the device. A query
 * goes through Stretch, which takes the bits from a cached block; BlockOf fills a missing block
 * sector by sector, and DeviceSectorOf turns each sector of the bitmap's data into a device sector
 * through the runs. State is a Stretch of one cluster. Queries change the cache, so even a lookup
 * modifies the object.
 */
#include "ntfs/NtfsClusterBitmap.h"

#include <algorithm>
#include <utility>

#include "ntfs/NtfsFoundPartitions.h"
#include "storage/StorageDevice.h"

CNtfsClusterBitmap::CNtfsClusterBitmap(IStorageDevice* pDevice, uint64_t u64AreaStart,
                                       uint32_t nSectorsPerCluster, uint64_t u64ClusterCount,
                                       std::vector<NTFSExtent> bitmapRuns)
    : device(pDevice),
      areaStart(u64AreaStart),
      sectorsPerCluster(nSectorsPerCluster),
      clusterCount(u64ClusterCount),
      runs(std::move(bitmapRuns)) {
  if (device != nullptr) sectorSize = device->GetSectorSize();
  // A null device leaves sectorSize at 0, so both cases end with Usable() false, and Stretch
  // returns before it divides by the sector size.
  if (sectorSize == 0 || sectorSize % 512 != 0) device = nullptr;
  // Runs from a damaged record are kept only where they can be followed.
  std::erase_if(runs, [](const NTFSExtent& e) { return e.length <= 0 || e.virtualStart < 0; });
}

bool CNtfsClusterBitmap::DeviceSectorOf(uint64_t sectorIndex, uint64_t* sector) const {
  const unsigned __int128 byte = static_cast<unsigned __int128>(sectorIndex) * sectorSize;
  const unsigned __int128 clusterBytes =
      static_cast<unsigned __int128>(sectorsPerCluster) * sectorSize;
  const unsigned __int128 vcn = byte / clusterBytes;
  for (const NTFSExtent& e : runs) {
    const auto first = static_cast<unsigned __int128>(e.virtualStart);
    // The order matters: the values are unsigned, so a vcn below the run's start would wrap in the
    // subtraction.
    if (vcn < first || vcn - first >= static_cast<unsigned __int128>(e.length)) continue;
    if (e.physicalStart < 0) return false;  // a sparse run: nothing on disk says
    // With 512-byte sectors, 8 per cluster, areaStart 2048 and a run from VCN 0 at cluster 100,
    // sector index 19 is byte 9728: VCN 2, sector 3 within it, so 2048 + 102 * 8 + 3 = 2867.
    const unsigned __int128 at =
        areaStart +
        (static_cast<unsigned __int128>(e.physicalStart) + (vcn - first)) * sectorsPerCluster +
        (byte % clusterBytes) / sectorSize;
    if (at >= device->GetTotalSectors()) return false;
    *sector = static_cast<uint64_t>(at);
    return true;
  }
  return false;
}

const CNtfsClusterBitmap::Block& CNtfsClusterBitmap::BlockOf(uint64_t index) {
  if (auto it = blocks.find(index); it != blocks.end()) return it->second;
  // A volume's bitmap may be hundreds of MiB: only the blocks asked for lately are kept.
  if (blocks.size() >= kBlocksKept) blocks.clear();
  Block& b = blocks[index];
  // The zero fill alone would read as free clusters; a sector that is unmapped or fails to read
  // keeps known false, which Stretch tests before it looks at the bytes.
  b.bytes.assign(static_cast<size_t>(kBlockSectors) * sectorSize, 0);
  b.known.assign(kBlockSectors, false);
  for (uint32_t k = 0; k < kBlockSectors; ++k) {
    uint64_t sector = 0;
    if (!DeviceSectorOf(index * kBlockSectors + k, &sector)) continue;
    uint8_t* into = b.bytes.data() + static_cast<size_t>(k) * sectorSize;
    b.known[k] = device->ReadSectors(into, static_cast<int64_t>(sector), 1) != 0;
  }
  return b;
}

int CNtfsClusterBitmap::State(uint64_t lcn) {
  int state = -1;
  Stretch(lcn, 1, &state);
  return state;
}

uint64_t CNtfsClusterBitmap::Stretch(uint64_t lcn, uint64_t count, int* state) {
  *state = -1;
  if (count == 0) return 0;
  if (!Usable() || (clusterCount != 0 && lcn >= clusterCount)) {
    // Nothing past the volume is known; the caller goes on with the whole stretch.
    return clusterCount != 0 && lcn < clusterCount ? std::min(count, clusterCount - lcn) : count;
  }
  // lcn is below clusterCount here, so the subtraction cannot wrap.
  if (clusterCount != 0) count = std::min(count, clusterCount - lcn);
  const uint64_t bitsPerSector = uint64_t{sectorSize} * 8;
  const uint64_t bitsPerBlock = bitsPerSector * kBlockSectors;
  uint64_t done = 0;
  while (done < count) {
    const uint64_t at = lcn + done;
    // The reference holds only until the next BlockOf call, which may clear the cache, so each
    // pass fetches its own.
    const Block& b = BlockOf(at / bitsPerBlock);
    const uint64_t inBlock = at % bitsPerBlock;
    const uint32_t k = static_cast<uint32_t>(inBlock / bitsPerSector);
    // The sector's bits run out, or the stretch does.
    const uint64_t room = std::min(count - done, bitsPerSector - inBlock % bitsPerSector);
    // An unknown sector ends a stretch of known state but lengthens an unknown one.
    if (!b.known[k]) {
      if (done == 0) *state = -1;
      if (*state != -1) return done;
      done += room;
      continue;
    }
    uint64_t i = 0;
    while (i < room) {
      const uint64_t bit = inBlock + i;
      const uint8_t byte = b.bytes[static_cast<size_t>(bit / 8)];
      // Eight equal bits are taken in one step, only on a byte boundary with the whole byte inside
      // the room left.
      if (bit % 8 == 0 && room - i >= 8 && (byte == 0x00 || byte == 0xFF)) {
        const int s = byte == 0xFF ? 1 : 0;
        if (done == 0 && i == 0) *state = s;
        if (s != *state) return done + i;
        i += 8;
        continue;
      }
      const int s = (byte >> (bit % 8)) & 1;
      if (done == 0 && i == 0) *state = s;
      // After unknown sectors *state is -1, which no bit equals, so the first known bit ends that
      // stretch.
      if (s != *state) return done + i;
      ++i;
    }
    done += room;
  }
  return done;
}

std::unique_ptr<CNtfsClusterBitmap> ClusterBitmapOf(const CSearchedNTFSPartitionInfo& c,
                                                    IStorageDevice* pDevice) {
  if (pDevice == nullptr || c.dwSectorsPerCluster == 0 || c.bitmapRuns.empty()) return nullptr;
  // A count that is zero or negative is passed as 0, which sets no upper limit.
  const uint64_t clusters = c.i64ClusterCount > 0 ? static_cast<uint64_t>(c.i64ClusterCount) : 0;
  auto bitmap = std::make_unique<CNtfsClusterBitmap>(pDevice, c.u64AreaStart, c.dwSectorsPerCluster,
                                                     clusters, c.bitmapRuns);
  if (!bitmap->Usable()) return nullptr;
  return bitmap;
}
