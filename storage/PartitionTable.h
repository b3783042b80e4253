// The basic partitions of a disk: the master boot record with its chain of extended boot
// records, or the GUID partition table behind a protective MBR or a sector 0 without an MBR.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "storage/PartitionDevice.h"
#include "storage/StorageDevice.h"

struct PartitionRecord {
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
  // The table's extent when sectorCount is the file system's larger claim; 0 otherwise.
  uint64_t tabledSectors = 0;
  char label[100] = {};
  char driveLetter = 0;  // filled from the mount points by the inventory
  int32_t fileSystemType = 8;
  char spare1[20] = {};
  char spare2[40] = {};
  CBasicPartitionDevice* device = nullptr;  // never null in a listed record
  std::string mountPoint;  // the kernel's bytes; filled by the inventory
};

// Deletes the records and the devices still in them, and empties the list.
void FreePartitionRecords(std::list<PartitionRecord*>& records);

struct MbrPartitionEntry {
  uint8_t bytes[16] = {};

  explicit MbrPartitionEntry(const uint8_t* entry);
  uint64_t GetStartSector() const;
  uint64_t GetSectorCount() const;
  uint8_t GetType() const { return bytes[4]; }
  bool IsExtended() const { return bytes[4] == 0x05 || bytes[4] == 0x0F; }
  bool IsNonZero() const;
};

bool HasBootSignature(const uint8_t* sector);
bool HasValidBootFlags(const uint8_t* sector, uint32_t sectorSize);

struct GptPartitionType {
  uint16_t id;
  const char* name;
  char guid[37];
};
inline constexpr int kGptPartitionTypeCount = 52;
extern const GptPartitionType g_GptPartitionTypes[kGptPartitionTypeCount];

void FormatGuidText(const uint8_t guid[16], char out[37]);
// The type GUID of the 128-byte entry is in the table with an id above 1.
bool IsKnownGptPartitionType(const uint8_t* entry);

// What the analysis did that the user should know about; every field also goes to the log.
struct PartitionTableNotes {
  bool ebrChainCut = false;         // the chain of extended boot records met its bound
  uint64_t ebrRecordsRead = 0;
  bool gptBackupHeaderUsed = false;  // the primary GPT header or its entries failed their checks
  bool gptNoValidHeader = false;     // neither header checked: 128 entries read at LBA 2
};

// The most extended boot records one disk's chain is followed through.
inline constexpr uint64_t kMaxExtendedBootRecords = 4096;
// Bytes of GPT entries a header may describe.
inline constexpr uint64_t kMaxGptEntryBytes = 1u << 20;

class CPartitionTableAnalyze {
 public:
  virtual ~CPartitionTableAnalyze() = default;
};

// Appends the disk's partitions; returns 0 (list untouched) for a disk with a dynamic-disk
// entry, otherwise the size of the list afterwards.
uint32_t AnalyzePartitionTable(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                               PartitionTableNotes* notes = nullptr);
bool IsLdmDisk(IStorageDevice* disk);
bool IsProtectiveMbr(IStorageDevice* disk);
// The disk's table is a GPT: sector 0 is a protective MBR, or sector 0 holds no MBR of its own
// (wiped, garbage, unreadable) and a GPT header, the primary or the backup, passes its checks
// with its LBAs inside the disk.
bool IsGptDisk(IStorageDevice* disk);
// One partition as its table entry states it.
struct TableExtent {
  uint64_t startSector = 0;
  uint64_t sectorCount = 0;
};

// The partitions the disk's table lists, with the extents its entries state: no file system's own
// length replaces a length, and nothing is clamped to the disk. The MBR's primaries and the
// logicals of its chain of extended boot records (bounded as the analysis bounds it), or the
// entries of a GPT whose header and entries pass their checks (the primary, else the backup) on
// a disk IsGptDisk calls one. Behind a protective MBR whose GPT headers both fail, the entry
// array at LBA 2, where every used entry lies inside the disk past the array and apart from the
// others (else none). Empty when the disk holds no table that passes its checks.
std::vector<TableExtent> ReadTableExtents(IStorageDevice* disk);
uint32_t AnalyzeGptPartitionTable(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                                  PartitionTableNotes* notes = nullptr);
void AnalyzeMbrDisk(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                    PartitionTableNotes* notes = nullptr);
bool AddWholeDiskVolume(IStorageDevice* disk, std::list<PartitionRecord*>& records);
bool AnalyzeMbrPartitionTable(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                              PartitionTableNotes* notes = nullptr);
