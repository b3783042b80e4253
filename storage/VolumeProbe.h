// Volume probes: which file system starts at a sector, how many sectors it spans by its own
// boot sector or superblock, and its label. Also the small name tables and the label reader for
// volumes that are devices of their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "storage/StorageDevice.h"

// File-system type codes.
enum : int32_t {
  kFsFat12 = 0,
  kFsFat16 = 1,
  kFsFat32 = 2,
  kFsNtfs = 3,
  kFsExt2 = 4,
  kFsExt3 = 5,
  kFsRaw = 6,
  kFsExFat = 7,
  kFsUnknown = 8,
};

// Every label buffer a probe keeps, and the largest label a probe hands out (with its NUL).
inline constexpr uint32_t kProbeLabelBytes = 100;

class IVolume {
 public:
  virtual ~IVolume() = default;
  virtual int32_t GetFileSystemType() = 0;
  virtual int64_t GetTotalSectors() = 0;
  // UTF-8, cut on a character boundary to fit size bytes with its terminator; nothing is written
  // when the buffer is null or size is 0.
  virtual void GetVolumeLabel(char* buffer, uint32_t size) = 0;
};

namespace nvk::storage {

// Copies text into a label buffer: malformed UTF-8 replaced, cut on a character boundary to fit
// size - 1 bytes, terminated. Nothing is written when the buffer is null or size is 0.
void CopyLabel(std::string_view text, char* buffer, uint32_t size);

// What a probe that reads its volume in its constructor has found: the type (kFsUnknown until
// recognised), the size in sectors and the label as UTF-8 in a buffer of LabelBytes.
template <uint32_t LabelBytes>
class CProbedVolume : public IVolume {
 public:
  int32_t GetFileSystemType() override { return m_type; }
  int64_t GetTotalSectors() override { return static_cast<int64_t>(m_totalSectors); }
  void GetVolumeLabel(char* buffer, uint32_t size) override {
    CopyLabel(std::string_view(m_label, strnlen(m_label, sizeof m_label)), buffer, size);
  }

 protected:
  int32_t m_type = kFsUnknown;
  char m_label[LabelBytes] = {};
  uint64_t m_totalSectors = 0;
};

}  // namespace nvk::storage

// The probes of one start sector in the order NTFS, FAT, exFAT (only when recognised), Ext2/3.
// A file system whose folder registered no probe gives a probe of type 8 in its place (exFAT
// none), so the list always ends with the Ext2/3 slot.
class CVolumeAnalyzerList {
 public:
  CVolumeAnalyzerList(IStorageDevice* device, uint64_t startSector);
  ~CVolumeAnalyzerList();
  CVolumeAnalyzerList(const CVolumeAnalyzerList&) = delete;
  CVolumeAnalyzerList& operator=(const CVolumeAnalyzerList&) = delete;

  // The first probe that recognised its file system; else the last probe (type 8), so callers
  // test the type again. Null only for an empty list.
  IVolume* FindFirstKnown();
  const std::list<IVolume*>& Probes() const { return m_probes; }

 private:
  std::list<IVolume*> m_probes;
};

// The caller's buffer holds at least 8 characters.
void GetFileSystemName(int code, char* out);
void GetDynamicVolumeTypeName(int code, char* out);
uint32_t GetFileSystemTypeOfPartitionType(uint32_t partitionType);
// The FAT kind of the sector (0, 1 or 2), else 3 for an NTFS boot sector, else 8. sectorSize is
// the device's; the sector holds at least max(sectorSize, 512) bytes.
uint32_t GetFileSystemTypeOfBootSector(const uint8_t* sector, uint32_t sectorSize);

// The volume is a device of its own (its sector 0 is the volume's first sector). labelSize is
// the label buffer's size; the label is terminated UTF-8.
BOOL ReadVolumeLabelByType(IStorageDevice* volume, int code, char* label, uint32_t labelSize);

namespace nvk::storage {

// The readers of the file systems sit above this layer: each file-system folder lends its own
// at start-up (static initialisers in its *Registration.cpp, which come with that folder's library).
enum class ProbeSlot : int { kNtfs = 0, kFat = 1, kExFat = 2, kExt = 3 };
inline constexpr int kProbeSlots = 4;

// A new probe of the volume at startSector. The NTFS, FAT and Ext2/3 probes answer an object
// of type 8 when they do not recognise the volume; the exFAT probe answers null then.
using VolumeProbeFn = IVolume* (*)(IStorageDevice* device, uint64_t startSector);
// The type code of a boot sector when it is this file system's, else kFsUnknown.
using BootSectorTypeFn = uint32_t (*)(const uint8_t* sector, uint32_t sectorSize);
// The label of a volume that is a device of its own.
using VolumeLabelFn = BOOL (*)(IStorageDevice* volume, char* label, uint32_t labelSize);

void RegisterVolumeProbe(ProbeSlot slot, VolumeProbeFn probe);
void RegisterBootSectorType(ProbeSlot slot, BootSectorTypeFn classify);
void RegisterVolumeLabelReader(ProbeSlot slot, VolumeLabelFn read);

// A probe that recognised nothing: what the list holds for a file system without a reader.
class CUnknownVolume : public CProbedVolume<kProbeLabelBytes> {};

// Reads one sector of the device into a buffer of at least 512 bytes sized from the device.
bool ReadOneSector(IStorageDevice* device, uint64_t sector, std::vector<uint8_t>* out);

// The device's sector size when a probe can size a buffer from it (512 bytes to 1 MiB), else 0.
uint32_t UsableSectorSize(IStorageDevice* device);

}  // namespace nvk::storage
