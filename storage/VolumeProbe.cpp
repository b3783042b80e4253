#include "storage/VolumeProbe.h"

#include <cstring>
#include <set>
#include <vector>

#include "base/charset/Utf.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "ntfs/BootSector.h"

namespace nvk::storage {

void CopyLabel(std::string_view text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  const std::string clean = nvk::utf::SanitizeUtf8(text);
  const std::string_view cut = nvk::utf::CutUtf8(clean, size - 1);
  std::memcpy(buffer, cut.data(), cut.size());
  buffer[cut.size()] = '\0';
}

uint32_t UsableSectorSize(IStorageDevice* device) {
  if (!device) return 0;
  const uint32_t size = device->GetSectorSize();
  if (size < 512 || size > (1u << 20)) return 0;
  return size;
}

}  // namespace nvk::storage

namespace {

using nvk::storage::CopyLabel;
using nvk::storage::UsableSectorSize;

std::string_view FieldText(const char* field, size_t cap) {
  return std::string_view(field, strnlen(field, cap));
}

// Reads one sector of the device into a buffer of at least 512 bytes sized from the device.
bool ReadOneSector(IStorageDevice* device, uint64_t sector, std::vector<uint8_t>* out) {
  const uint32_t size = UsableSectorSize(device);
  if (size == 0 || sector > static_cast<uint64_t>(INT64_MAX)) return false;
  out->assign(size, 0);
  return device->ReadSectors(out->data(), static_cast<int64_t>(sector), 1) != 0;
}

}  // namespace

// ---- NTFS ----

CNtfsVolumeAnalyze::CNtfsVolumeAnalyze(IStorageDevice* device, uint64_t startSector) {
  std::vector<uint8_t> sector;
  if (!ReadOneSector(device, startSector, &sector)) return;
  CNTFSDBR dbr;
  if (!dbr.LoadFromSector(sector.data())) return;
  m_type = kFsNtfs;
  const int64_t total = dbr.GetTotalSectors();
  m_totalSectors = total > 0 ? static_cast<uint64_t>(total) : 0;
  static_assert(kNTFSLabelBytes < sizeof m_label);
  char raw[kProbeLabelBytes] = {};
  CNTFSVolumeReader reader(device);
  if (reader.ReadVolumeLabel(static_cast<int64_t>(startSector), &dbr, raw))
    CopyLabel(FieldText(raw, kNTFSLabelBytes), m_label, sizeof m_label);
}

// ---- FAT ----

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
    const uint64_t firstRoot = start + boot.GetReservedSectors() + fats;
    switch (boot.GetFATType()) {
      case kFatKind12:
      case kFatKind16: {
        const uint64_t rootSectors = uint64_t{boot.GetRootEntryCount()} * 32 / m_sectorSize;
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
    const uint64_t perPiece = uint64_t{m_clusterSectors} * m_sectorSize / 4;
    const uint64_t fatEntries = uint64_t{boot.GetSectorsPerFAT()} * m_sectorSize / 4;
    const uint64_t fatStart = start + boot.GetReservedSectors();
    std::set<uint64_t> visited;
    uint64_t heldPiece = UINT64_MAX;
    uint64_t cluster = boot.GetRootCluster();
    while (IsValidFATCluster(cluster) && visited.size() < fatEntries && visited.insert(cluster).second) {
      if (ScanClusterForLabel(heap + (cluster - 2) * m_clusterSectors, label)) return true;
      const uint64_t piece = cluster / perPiece;
      if (piece != heldPiece) {
        if (!ReadRun(fatStart + piece * m_clusterSectors, &m_fatPiece)) return false;
        heldPiece = piece;
      }
      const uint8_t* p = m_fatPiece.data() + (cluster % perPiece) * 4;
      cluster = (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24)) & 0x0FFFFFFF;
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
  m_type = boot.GetFATType();  // FAT12 included
  m_totalSectors = boot.GetTotalSectors();
  std::string label;
  if (CFatLabelReader(device).ReadLabel(startSector, boot, &label))
    CopyLabel(label, m_label, sizeof m_label);
}

// ---- exFAT ----

void CExFatVolumeAnalyer::GetVolumeLabel(char* buffer, uint32_t size) {
  // The label is kept in UTF-16 and converted only here, so the bound is in UTF-8 bytes.
  CopyLabel(nvk::utf::Utf16ToUtf8(m_label), buffer, size);
}

IVolume* AnalyzeExFatVolume(IStorageDevice* device, uint64_t startSector) {
  // WAITING FOR THE exFAT READER (boot sector, label finder and FAT reader): until it is part of
  // the program, exFAT volumes are reported as not recognised from here.
  if constexpr (!nvk::storage::ProbeReaders::kExFat) {
    (void)device;
    (void)startSector;
    return nullptr;
  }
  return nullptr;
}

// ---- Ext2/3 ----

CExt2Volume::CExt2Volume(IStorageDevice* device, uint64_t startSector) {
  // WAITING FOR THE Ext2/3 READER: until it is part of the program (with its probe-only set-up
  // as an argument), Ext2/3 volumes are reported as not recognised from here.
  if constexpr (!nvk::storage::ProbeReaders::kExt) {
    (void)device;
    (void)startSector;
    return;
  }
}

// ---- The list ----

CVolumeAnalyzerList::CVolumeAnalyzerList(IStorageDevice* device, uint64_t startSector) {
  m_probes.push_back(new CNtfsVolumeAnalyze(device, startSector));
  m_probes.push_back(new CFatVolumeAnalyze(device, startSector));
  if (IVolume* exfat = AnalyzeExFatVolume(device, startSector)) m_probes.push_back(exfat);
  m_probes.push_back(new CExt2Volume(device, startSector));
}

CVolumeAnalyzerList::~CVolumeAnalyzerList() {
  for (IVolume* probe : m_probes) delete probe;
}

IVolume* CVolumeAnalyzerList::FindFirstKnown() {
  for (IVolume* probe : m_probes)
    if (probe->GetFileSystemType() != kFsUnknown) return probe;
  return m_probes.empty() ? nullptr : m_probes.back();
}

// ---- Tables ----

void GetFileSystemName(int code, char* out) {
  static const char* const kNames[] = {"FAT12", "FAT16", "FAT32", "NTFS", "EXT2", "EXT3"};
  const char* name = code >= 0 && code < 6 ? kNames[code] : "UNKNOWN";
  std::memcpy(out, name, std::strlen(name) + 1);
}

void GetDynamicVolumeTypeName(int code, char* out) {
  static const char* const kNames[] = {"SIMPLE", "MIRROR", "SPANNED", "STRIPPED", "RAID5"};
  const char* name = code >= 2 && code <= 6 ? kNames[code - 2] : "UNKNOWN";
  std::memcpy(out, name, std::strlen(name) + 1);
}

uint32_t GetFileSystemTypeOfPartitionType(uint32_t type) {
  switch (type) {
    case 0x01: case 0x11:
      return kFsFat12;
    case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16: case 0x1E:
      return kFsFat16;
    case 0x0B: case 0x0C: case 0x1B:
      return kFsFat32;
    case 0x07: case 0x17:
      return kFsNtfs;
    case 0x82: case 0x83: case 0x85: case 0x8E: case 0x92: case 0x93:
      return kFsExt2;
    default:
      return kFsUnknown;
  }
}

uint32_t GetFileSystemTypeOfBootSector(const uint8_t* sector, uint32_t sectorSize) {
  if (!sector) return kFsUnknown;
  const CFATBootSector boot(sector, sectorSize);
  if (boot.IsFAT()) return static_cast<uint32_t>(boot.GetFATType());
  if (IsValidNTFSDBR(sector, sectorSize < 512 ? 512 : sectorSize)) return kFsNtfs;
  return kFsUnknown;
}

// ---- Labels of volumes that are devices of their own ----

BOOL ReadNtfsVolumeLabel(IStorageDevice* volume, char* label, uint32_t labelSize) {
  std::vector<uint8_t> sector;
  if (!ReadOneSector(volume, 0, &sector) || !HasNTFSOEMID(sector.data())) return 0;
  CNTFSDBR dbr;
  if (!dbr.LoadFromSector(sector.data())) return 0;
  char raw[kProbeLabelBytes] = {};
  CNTFSVolumeReader reader(volume);
  if (!reader.ReadVolumeLabel(0, &dbr, raw)) return 0;
  CopyLabel(FieldText(raw, kNTFSLabelBytes), label, labelSize);
  return 1;
}

BOOL ReadFatVolumeLabel(IStorageDevice* volume, char* label, uint32_t labelSize) {
  std::vector<uint8_t> sector;
  if (!ReadOneSector(volume, 0, &sector)) return 0;
  const CFATBootSector boot(sector.data(), static_cast<uint32_t>(sector.size()));
  if (!boot.IsFAT()) return 0;
  std::string text;
  if (!CFatLabelReader(volume).ReadLabel(0, boot, &text)) return 0;
  CopyLabel(text, label, labelSize);
  return 1;
}

BOOL ReadVolumeLabelByType(IStorageDevice* volume, int code, char* label, uint32_t labelSize) {
  if (code >= kFsFat12 && code <= kFsFat32) return ReadFatVolumeLabel(volume, label, labelSize);
  if (code == kFsNtfs) return ReadNtfsVolumeLabel(volume, label, labelSize);
  return 0;
}
