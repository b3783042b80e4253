/*
 * Recognizes a FAT volume by its boot sector and looks for its label in the root directory. The
 * probing constructor starts at a partition's first sector and ReadFatVolumeLabel at sector 0 of a
 * volume's own device; both hand the parsed boot sector to CFatLabelReader, which works out where
 * the root lies and scans it a cluster at a time. GetFatTypeOfBootSector judges a sector already
 * in memory and reads no device. A label that isn't found leaves the probed type and size
 * standing.
 */
#include "fat_ext/fat/FatVolumeProbe.h"

#include <set>
#include <string>
#include <vector>

#include "base/ByteReader.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"

using nvk::storage::CopyLabel;
using nvk::storage::ReadOneSector;
using nvk::storage::UsableSectorSize;

namespace {

// Reads the label entry of a FAT volume's root directory. Positions are in the device's sectors.
class CFatLabelReader {
 public:
  explicit CFatLabelReader(IStorageDevice* device)
      : m_device(device), m_sectorSize(device ? UsableSectorSize(device) : 512) {}

  bool ReadLabel(uint64_t start, const CFATBootSector& boot, std::string* label) {
    if (m_sectorSize == 0) return false;
    m_clusterSectors = boot.GetSectorsPerCluster();
    // A cluster is read whole: refuse clusters larger than any real one (128 x 4 KiB x 16).
    if (m_clusterSectors == 0 || uint64_t{m_clusterSectors} * m_sectorSize > (8u << 20)) return false;
    const uint64_t fats = uint64_t{boot.GetNumberOfFATs()} * boot.GetSectorsPerFAT();
    // With 32 reserved sectors and two FATs of 1000 sectors this is start + 2032. FAT12 and FAT16
    // keep their fixed root there; on FAT32 it is the data area, where cluster 2 begins.
    const uint64_t firstRoot = start + boot.GetReservedSectors() + fats;
    switch (boot.GetFATType()) {
      case kFatKind12:
      case kFatKind16: {
        const uint64_t rootSectors = uint64_t{boot.GetRootEntryCount()} * 32 / m_sectorSize;
        // 512 entries take 32 sectors of 512 bytes, so clusters of 8 sectors make 4 pieces.
        // Rounding up keeps a tail shorter than a cluster in the search.
        const uint64_t pieces = (rootSectors + m_clusterSectors - 1) / m_clusterSectors;
        for (uint64_t k = 0; k < pieces; ++k)
          if (ScanClusterForLabel(firstRoot + k * m_clusterSectors, label)) return true;
        return false;
      }
      case kFatKind32:
        return WalkRootChain(start, boot, firstRoot, label);
      default:
        return false;
    }
  }

 private:
  bool ReadRun(uint64_t sector, std::vector<uint8_t>* out) {
    // The device takes a signed position, so a larger value would turn negative in the cast.
    if (sector > static_cast<uint64_t>(INT64_MAX)) return false;
    out->assign(size_t{m_clusterSectors} * m_sectorSize, 0);
    return m_device->ReadSectors(out->data(), static_cast<int64_t>(sector), m_clusterSectors) != 0;
  }

  bool ScanClusterForLabel(uint64_t sector, std::string* label) {
    if (!ReadRun(sector, &m_cluster)) return false;
    for (size_t at = 0; at + 32 <= m_cluster.size(); at += 32) {
      const CFATDirEntry entry(m_cluster.data() + at);
      if (!entry.IsValid(false)) return false;
      if (entry.IsDeleted() || !entry.IsVolumeLabel()) continue;
      if (entry.IsEndOfDir()) return false;
      *label = entry.GetShortName(true);
      return true;
    }
    return false;
  }

  // The root's cluster chain. The next-cluster values keep their low 28 bits, as FAT32 defines;
  // a chain that comes back to a cluster, or runs longer than the FAT has entries, ends the walk.
  bool WalkRootChain(uint64_t start, const CFATBootSector& boot, uint64_t heap, std::string* label) {
    // The FAT is read in cluster-sized pieces of 4-byte entries. With 8 sectors of 512 bytes a
    // piece holds 1024 entries, so cluster 2500 is entry 452 of piece 2, at byte 1808.
    const uint64_t perPiece = uint64_t{m_clusterSectors} * m_sectorSize / 4;
    const uint64_t fatEntries = uint64_t{boot.GetSectorsPerFAT()} * m_sectorSize / 4;
    const uint64_t fatStart = start + boot.GetReservedSectors();
    std::set<uint64_t> visited;
    uint64_t heldPiece = UINT64_MAX;
    uint64_t cluster = boot.GetRootCluster();
    // The insert fails on a cluster seen before, which is what ends a looping chain.
    while (IsValidFATCluster(cluster) && visited.size() < fatEntries && visited.insert(cluster).second) {
      if (ScanClusterForLabel(heap + (cluster - 2) * m_clusterSectors, label)) return true;
      const uint64_t piece = cluster / perPiece;
      // Neighbouring clusters mostly share a piece, so the FAT is read again just when the chain
      // leaves the one held.
      if (piece != heldPiece) {
        if (!ReadRun(fatStart + piece * m_clusterSectors, &m_fatPiece)) return false;
        heldPiece = piece;
      }
      const nvk::ByteReader fat(m_fatPiece.data(), m_fatPiece.size());
      cluster = fat.U32((cluster % perPiece) * 4) & 0x0FFFFFFF;
    }
    return false;
  }

  IStorageDevice* m_device;
  uint32_t m_sectorSize;
  uint32_t m_clusterSectors = 0;
  std::vector<uint8_t> m_cluster;
  std::vector<uint8_t> m_fatPiece;
};

}  // namespace

CFatVolumeAnalyze::CFatVolumeAnalyze(IStorageDevice* device, uint64_t startSector) {
  const uint32_t sectorSize = UsableSectorSize(device);
  if (sectorSize == 0 || startSector > static_cast<uint64_t>(INT64_MAX)) return;
  std::vector<uint8_t> sectors(size_t{4} * sectorSize, 0);
  if (!device->ReadSectors(sectors.data(), static_cast<int64_t>(startSector), 4)) return;
  const CFATBootSector boot(sectors.data(), sectorSize);
  if (!boot.IsFAT()) return;
  // Type and size are set ahead of the label search, so a failed search can't lose them.
  m_type = boot.GetFATType();  // FAT12 included
  m_totalSectors = boot.GetTotalSectors();
  std::string label;
  if (CFatLabelReader(device).ReadLabel(startSector, boot, &label))
    CopyLabel(label, m_label, sizeof m_label);
}

BOOL ReadFatVolumeLabel(IStorageDevice* volume, char* label, uint32_t labelSize) {
  std::vector<uint8_t> sector;
  if (!ReadOneSector(volume, 0, &sector)) return 0;
  const CFATBootSector boot(sector.data(), static_cast<uint32_t>(sector.size()));
  if (!boot.IsFAT()) return 0;
  std::string text;
  // On any failure the function returns 0 before CopyLabel, so the caller's buffer keeps what it
  // held.
  if (!CFatLabelReader(volume).ReadLabel(0, boot, &text)) return 0;
  CopyLabel(text, label, labelSize);
  return 1;
}

uint32_t GetFatTypeOfBootSector(const uint8_t* sector, uint32_t sectorSize) {
  if (sector == nullptr) return kFsUnknown;
  const CFATBootSector boot(sector, sectorSize);
  if (!boot.IsFAT()) return kFsUnknown;
  return static_cast<uint32_t>(boot.GetFATType());
}
