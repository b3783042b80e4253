// The partition tables of a disk: the MBR with its chain of extended boot records, the GPT
// headers and entries behind a protective MBR, and the dynamic-disk database. The input is the
// start of the disk (or, for the second driver, a database's configuration area); every partition
// and volume found is read through its window.
#include <list>
#include <memory>
#include <vector>

#include "fuzz/engine/EngineFuzzDrivers.h"
#include "fuzz/engine/InputDevice.h"
#include "storage/DynamicDisk.h"
#include "storage/PartitionTable.h"

namespace nvk::fuzz {

namespace {

// A disk is as long as the input: the end of a GPT disk (its backup header) is the fuzzer's to
// write. The databases' volumes get room for their extents.
constexpr uint64_t kDiskFloor = 0;
constexpr uint64_t kDatabaseDiskFloor = 8u << 20;

void ReadFirstAndLast(IStorageDevice* device) {
  const uint32_t sectorSize = device->GetSectorSize();
  const uint64_t sectors = device->GetTotalSectors();
  if (sectorSize == 0 || sectorSize > (1u << 16) || sectors == 0) return;
  std::vector<uint8_t> sector(sectorSize);
  (void)device->ReadSectors(sector.data(), 0, 1);
  (void)device->ReadSectors(sector.data(), int64_t(sectors - 1), 1);
}

void AnalyzeDisk(IStorageDevice* disk) {
  std::list<PartitionRecord*> records;
  PartitionTableNotes notes;
  (void)AnalyzePartitionTable(disk, records, &notes);
  for (PartitionRecord* r : records) {
    if (r->device == nullptr) __builtin_trap();
    ReadFirstAndLast(r->device);
  }
  FreePartitionRecords(records);

  std::list<IStorageDevice*> disks{disk};
  std::vector<std::unique_ptr<DynamicVolumeRecord>> volumes;
  CDynamicDiskAnalyze().CollectDynamicVolumes(disks, volumes);
  for (const auto& v : volumes) {
    if (v->device) ReadFirstAndLast(v->device.get());
  }
}

}  // namespace

int FuzzPartitionTables(const uint8_t* data, size_t size) {
  InputDevice disk(data, size, 512, kDiskFloor);
  AnalyzeDisk(&disk);
  // The same bytes on a disk of 4 KiB sectors.
  InputDevice wide(data, size, 4096, kDiskFloor);
  AnalyzeDisk(&wide);
  return 0;
}

int FuzzDynamicDiskDatabase(const uint8_t* data, size_t size) {
  std::list<std::vector<uint8_t>> records;
  CDynamicDiskAnalyze::SplitVblks(data, size, records);
  for (uint32_t sectorSize : {512u, 4096u}) {
    LdmDatabase db;
    CDynamicDiskAnalyze::ParseRecords(sectorSize, records, db);
    // The volumes are assembled over the input as the disk the database describes.
    InputDevice disk(data, size, sectorSize, kDatabaseDiskFloor);
    std::vector<std::unique_ptr<DynamicVolumeRecord>> volumes;
    CDynamicDiskAnalyze().BuildVolumes(&disk, db, volumes);
    for (const auto& v : volumes) {
      if (v->device) ReadFirstAndLast(v->device.get());
    }
  }
  return 0;
}

}  // namespace nvk::fuzz
