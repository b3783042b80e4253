/*
 * Reads the type, size and label of an NTFS volume from its device. The constructor and
 * ReadNtfsVolumeLabel take the same path: one sector is read and parsed into a CNTFSDBR,
 * CNTFSVolumeReader uses that to fetch the label into a local buffer, and CopyLabel moves the text
 * on. GetNtfsTypeOfBootSector only judges a sector already in memory.
 */
#include "ntfs/NtfsVolumeProbe.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "ntfs/BootSector.h"

using nvk::storage::CopyLabel;
using nvk::storage::ReadOneSector;

namespace {

std::string_view FieldText(const char* field, size_t cap) {
  return std::string_view(field, strnlen(field, cap));
}

}  // namespace

// Type and size are set before the label is tried, so a volume whose label cannot be read still
// counts as NTFS.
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

uint32_t GetNtfsTypeOfBootSector(const uint8_t* sector, uint32_t sectorSize) {
  if (sector == nullptr) return kFsUnknown;
  return IsValidNTFSDBR(sector, sectorSize < 512 ? 512 : sectorSize) ? kFsNtfs : kFsUnknown;
}
