// The database that every member of a dynamic-disk group carries (a private header that says
// where it lies, and a configuration area of 128-byte records describing volumes, their
// components, partitions and disks), and the assembly of the volumes it describes into devices.
//
// All of it is hostile input: records are bounded by their own data size, texts are cut to their
// fields and terminated, numbers are checked before they move anything.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "storage/DynamicVolume.h"
#include "storage/StorageDevice.h"

inline constexpr size_t kPrivHeadBytes = 512;
inline constexpr size_t kVblkSlotBytes = 128;
// The configuration area is read whole, at most this many sectors.
inline constexpr uint64_t kMaxConfigSectors = 2048;

struct LdmPartitionRecord;
struct LdmDiskRecord;

struct LdmComponentRecord {
  uint64_t objectId = 0;
  char name[128] = {};
  char state[15] = {};
  uint8_t componentType = 0;  // 1 striped, 2 concatenated, 3 RAID
  uint64_t childCount = 0;
  uint64_t parentId = 0;
  uint64_t stripeSize = 0;
  uint64_t columnCount = 0;
  LdmComponentRecord* nextSibling = nullptr;
  LdmPartitionRecord* firstPartition = nullptr;
  bool linked = false;
};

struct LdmVolumeRecord {
  uint64_t objectId = 0;
  char name[128] = {};
  char typeText[128] = {};
  char state[15] = {};
  uint8_t typeNumber = 0;  // 3 general, 4 RAID-5
  uint8_t flags1 = 0;
  uint8_t flags2 = 0;
  uint64_t childCount = 0;
  uint64_t size = 0;  // sectors of the disk once converted
  uint8_t partitionType = 0;
  uint8_t volumeGuid[16] = {};
  char driveHint[20] = {};
  LdmComponentRecord* firstComponent = nullptr;
};

struct LdmPartitionRecord {
  uint64_t objectId = 0;
  char name[128] = {};
  uint64_t start = 0;         // from the logical disk start; sectors once converted
  uint64_t volumeOffset = 0;  // 512-byte units (converted when extents are built)
  uint64_t size = 0;          // sectors once converted
  uint64_t parentId = 0;
  uint64_t diskId = 0;
  uint64_t partitionIndex = 0;
  LdmPartitionRecord* nextSibling = nullptr;
  LdmDiskRecord* disk = nullptr;
  bool linked = false;
};

struct LdmDiskRecord {
  uint64_t objectId = 0;
  char name[128] = {};
  // The identifier as text; a binary-identifier record (0x44) gets its 16 bytes written out as
  // GUID text here, and keeps them in diskIdBytes.
  char diskIdText[65] = {};
  char altName[128] = {};
  bool binaryId = false;
  uint8_t diskIdBytes[16] = {};
};

// The parsed, converted and linked records of one database, in database order.
struct LdmDatabase {
  std::vector<std::unique_ptr<LdmVolumeRecord>> volumes;
  std::vector<std::unique_ptr<LdmComponentRecord>> components;
  std::vector<std::unique_ptr<LdmPartitionRecord>> partitions;
  std::vector<std::unique_ptr<LdmDiskRecord>> disks;
};

// One volume found, with its device.
struct DynamicVolumeRecord {
  uint64_t totalSectors = 0;
  char typeName[40] = {};
  int32_t fileSystemType = 8;
  char label[100] = {};
  char driveLetter = 0;  // no mount points come from the database on this platform
  std::unique_ptr<IDynamicDevice> device;
};

class CDynamicDiskAnalyze {
 public:
  CDynamicDiskAnalyze() = default;

  // Reads the database of every disk and appends one record per distinct usable volume.
  void CollectDynamicVolumes(const std::list<IStorageDevice*>& disks,
                             std::vector<std::unique_ptr<DynamicVolumeRecord>>& out);

  // ---- database -----------------------------------------------------------------------------
  static bool FindPrivHead(IStorageDevice* disk, uint8_t privHead[kPrivHeadBytes]);
  static bool ReadPrivHeadAt(IStorageDevice* disk, uint8_t privHead[kPrivHeadBytes], uint64_t sector);
  static bool FindPrivHeadOnGpt(IStorageDevice* disk, uint8_t privHead[kPrivHeadBytes]);
  // One buffer per complete record group (first record with its continuations joined).
  static void ReadDatabase(IStorageDevice* disk, const uint8_t privHead[kPrivHeadBytes],
                           std::list<std::vector<uint8_t>>& records);
  static void SplitVblks(const uint8_t* buffer, size_t bytes, std::list<std::vector<uint8_t>>& records);
  // Parses, converts to the disk's sector size and links.
  static void ParseRecords(uint32_t sectorSize, const std::list<std::vector<uint8_t>>& records,
                           LdmDatabase& db);
  static bool IsVolumeUsable(const LdmVolumeRecord* volume);

  // Variable-length fields; maxLen is the number of bytes after the length byte that still
  // belong to the record.
  static int ReadVarNumber(const uint8_t* p, uint64_t* out, int64_t maxLen);
  static int ReadVarString(const uint8_t* p, char* out, size_t capacity, int64_t maxLen);

  // ---- assembly (public for the tests) ------------------------------------------------------
  void BuildVolumes(IStorageDevice* disk, LdmDatabase& db,
                    std::vector<std::unique_ptr<DynamicVolumeRecord>>& out);

 private:
  bool AnalyzeDynamicDisk(IStorageDevice* disk, std::vector<std::unique_ptr<DynamicVolumeRecord>>& out);
  std::vector<DynamicVolumeExtent> BuildExtents(const LdmComponentRecord* component);
  IStorageDevice* FindDiskById(const LdmDiskRecord* diskRecord, uint64_t* logicalStart);
  std::unique_ptr<IDynamicDevice> CreateVolumeDevice(const LdmVolumeRecord* v, DynamicVolumeDesc& desc,
                                                     const std::vector<DynamicVolumeExtent>& list1,
                                                     const std::vector<DynamicVolumeExtent>& list2);
  void DetermineVolumeSize(int typeCode, DynamicVolumeDesc& desc,
                           const std::vector<DynamicVolumeExtent>& list);
  void AddVolumeIfNew(std::unique_ptr<IDynamicDevice> device, const LdmVolumeRecord* v,
                      std::vector<std::unique_ptr<DynamicVolumeRecord>>& out);

  struct DiskFacts {
    bool dynamic = false;
    bool hasPrivHead = false;
    uint8_t privHead[kPrivHeadBytes] = {};
  };
  const DiskFacts& FactsOf(IStorageDevice* disk);

  IStorageDevice* m_pCurrentDisk = nullptr;
  std::list<IStorageDevice*> m_disks;
  std::map<IStorageDevice*, DiskFacts> m_facts;
};

// The 16 bytes of a GUID text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in the order the text
// writes them (the first group's most significant byte first); false when it is not one.
bool ParseGuidTextBytes(const char* text, size_t maxLen, uint8_t out[16]);
