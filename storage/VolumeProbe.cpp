/*
 * Keeps one table of function pointers per file system slot, which other code fills through the
 * Register functions, and answers volume questions by calling whatever is in it. The analyzer list
 * runs the probes on a device at a start sector and owns the resulting volumes; the boot sector
 * and label functions use the other two pointers of a slot. An empty slot is treated as no answer,
 * so registration has to come before the first lookup that needs it.
 */
#include "storage/VolumeProbe.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "base/charset/Utf.h"

namespace nvk::storage {

void CopyLabel(std::string_view text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  const std::string clean = nvk::utf::SanitizeUtf8(text);
  // Cutting to size - 1 bytes leaves room for the terminator: a buffer of 8 takes at most 7 bytes
  // of text.
  const std::string_view cut = nvk::utf::CutUtf8(clean, size - 1);
  std::memcpy(buffer, cut.data(), cut.size());
  buffer[cut.size()] = '\0';
}

uint32_t UsableSectorSize(IStorageDevice* device) {
  if (!device) return 0;
  const uint32_t size = device->GetSectorSize();
  // Sizes outside 512 bytes to 1 MiB become 0, which ReadOneSector takes as a refusal before it
  // allocates anything.
  if (size < 512 || size > (1u << 20)) return 0;
  return size;
}

bool ReadOneSector(IStorageDevice* device, uint64_t sector, std::vector<uint8_t>* out) {
  const uint32_t size = UsableSectorSize(device);
  // ReadSectors takes a signed sector number, so a larger value would turn negative in the cast
  // below.
  if (size == 0 || sector > static_cast<uint64_t>(INT64_MAX)) return false;
  out->assign(size, 0);
  return device->ReadSectors(out->data(), static_cast<int64_t>(sector), 1) != 0;
}

namespace {

struct SlotReaders {
  std::atomic<VolumeProbeFn> probe{nullptr};
  std::atomic<BootSectorTypeFn> classify{nullptr};
  std::atomic<VolumeLabelFn> readLabel{nullptr};
};

// Filled by static initialisers of other translation units: constructed on first use.
SlotReaders& Slot(ProbeSlot slot) {
  // A function-local static exists by the first registration, whatever order the translation units
  // initialise in.
  static SlotReaders slots[kProbeSlots];
  return slots[static_cast<int>(slot)];
}

}  // namespace

void RegisterVolumeProbe(ProbeSlot slot, VolumeProbeFn probe) { Slot(slot).probe = probe; }
void RegisterBootSectorType(ProbeSlot slot, BootSectorTypeFn classify) { Slot(slot).classify = classify; }
void RegisterVolumeLabelReader(ProbeSlot slot, VolumeLabelFn read) { Slot(slot).readLabel = read; }

}  // namespace nvk::storage

using nvk::storage::ProbeSlot;
using nvk::storage::Slot;

// ---- The list ----

CVolumeAnalyzerList::CVolumeAnalyzerList(IStorageDevice* device, uint64_t startSector) {
  // The order decides which volume FindFirstKnown returns when several probes recognise the same
  // sectors.
  for (ProbeSlot slot : {ProbeSlot::kNtfs, ProbeSlot::kFat, ProbeSlot::kExFat, ProbeSlot::kExt}) {
    const nvk::storage::VolumeProbeFn probe = Slot(slot).probe;
    IVolume* found = probe != nullptr ? probe(device, startSector) : nullptr;
    // A failed probe leaves an unknown volume in its place, except exFAT, which adds no entry.
    if (found == nullptr && slot != ProbeSlot::kExFat) found = new nvk::storage::CUnknownVolume();
    if (found != nullptr) m_probes.push_back(found);
  }
}

CVolumeAnalyzerList::~CVolumeAnalyzerList() {
  for (IVolume* probe : m_probes) delete probe;
}

IVolume* CVolumeAnalyzerList::FindFirstKnown() {
  for (IVolume* probe : m_probes)
    if (probe->GetFileSystemType() != kFsUnknown) return probe;
  // With nothing recognised the caller gets the last entry, still owned by the list and valid only
  // as long as it.
  return m_probes.empty() ? nullptr : m_probes.back();
}

// ---- Tables ----

void GetFileSystemName(int code, char* out) {
  static const char* const kNames[] = {"FAT12", "FAT16", "FAT32", "NTFS", "EXT2", "EXT3"};
  const char* name = code >= 0 && code < 6 ? kNames[code] : "UNKNOWN";
  // The caller's buffer needs 8 bytes, for "UNKNOWN" and its terminator.
  std::memcpy(out, name, std::strlen(name) + 1);
}

void GetDynamicVolumeTypeName(int code, char* out) {
  static const char* const kNames[] = {"SIMPLE", "MIRROR", "SPANNED", "STRIPPED", "RAID5"};
  // Codes start at 2, so 2 gives "SIMPLE" and 6 gives "RAID5"; the longest name needs 9 bytes.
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
  // FAT is asked first, and NTFS only if FAT has no classifier or answers unknown.
  for (ProbeSlot slot : {ProbeSlot::kFat, ProbeSlot::kNtfs}) {
    const nvk::storage::BootSectorTypeFn classify = Slot(slot).classify;
    if (classify == nullptr) continue;
    const uint32_t type = classify(sector, sectorSize);
    if (type != kFsUnknown) return type;
  }
  return kFsUnknown;
}

BOOL ReadVolumeLabelByType(IStorageDevice* volume, int code, char* label, uint32_t labelSize) {
  ProbeSlot slot;
  if (code >= kFsFat12 && code <= kFsFat32) slot = ProbeSlot::kFat;
  else if (code == kFsNtfs) slot = ProbeSlot::kNtfs;
  else return 0;
  const nvk::storage::VolumeLabelFn read = Slot(slot).readLabel;
  return read != nullptr ? read(volume, label, labelSize) : 0;
}

