// One Ext2/3 partition the complete search believes in: made from a superblock copy met on the
// device, it collects the group-descriptor table that follows that copy, is confirmed when the
// table is whole and valid, and keeps the used-block bits of its last tree build for the
// placement of carved files.
//
// Units: the found sector, the start, the collection start and the used-block test are 512-byte
// sectors (what the reader reads); the area start and the total sectors of the common record are
// in the device's own sectors, as the evaluation compares them with the other searchers' and the
// device's.
#pragma once

#include <cstdint>
#include <vector>

#include "fat_ext/ext2/Ext2FileSystem.h"
#include "model/scan/SearchInterfaces.h"

class IStorageDevice;

class CExt2SearchedPartitionInfo : public CSearchedPartitionInfo, public CExt2SuperBlock {
 public:
  // From the 1024 bytes of a superblock copy that starts at the 512-byte sector u64Sector of a
  // device of dwSectorSize-byte sectors. The caller has checked that the copy's offset leaves a
  // start on the device (StartOfCopy).
  CExt2SearchedPartitionInfo(const uint8_t* pSuperBlock, uint64_t u64Sector, uint32_t dwSectorSize);
  // An empty record (to be loaded).
  explicit CExt2SearchedPartitionInfo(uint32_t dwSectorSize);

  uint32_t GetKind() override { return kPartitionExt2; }
  // The common record, then the collection start (u64) and the validity flag (u32).
  bool Save(IRSData* pData) override;
  bool Load(IRSData* pData) override;

  // The partition's first 512-byte sector for a copy found at u64Sector; false when the copy's
  // offset would put the start before the device (offset + 2 > sector).
  static bool StartOfCopy(const CExt2SuperBlock& normalized, uint64_t u64Sector, uint64_t* pStart);

  bool IsComplete() const { return collected == groupCount && !table.empty(); }
  bool IsAtDescriptors(uint64_t u64Sector) const;
  // Takes up to 16 descriptors from the 512 bytes at pSector (the next sector of the table).
  void AbsorbDescriptors(const uint8_t* pSector, uint64_t u64Sector);
  bool IsTableValid() const;
  bool IsSamePartition(const CExt2SearchedPartitionInfo& other) const;
  // Reads the superblock copy and the table again through a 512-byte view (a record loaded from
  // a scan result has neither); false when either is unreadable or invalid, or lies past the
  // view's end.
  bool ReloadFromDisk(IStorageDevice* pView);
  void AdoptEarlierCopy(const CExt2SearchedPartitionInfo& other);

  int SetUsedBlocks(std::vector<bool>&& bits) {
    usedBlocks = std::move(bits);
    return 0;
  }
  std::vector<bool>& GetUsedBlocks() { return usedBlocks; }

  // The superblock as stored, normalised.
  CExt2SuperBlock Normalized() const;
  uint64_t GetFoundSector() const { return u64StartSector; }
  uint64_t GetStart() const { return start512; }
  // The file system's size in 512-byte sectors.
  uint64_t GetSectors512() const;
  uint32_t GetSightings() const { return sightings; }
  // Another copy of this very file system's superblock, found at the 512-byte sector u64Sector.
  void AddSighting(uint64_t u64Sector) {
    ++sightings;
    if (copiesSeen.size() < kMaxCopiesKept) copiesSeen.push_back(u64Sector);
  }
  // The 512-byte sectors where the walk found this file system's superblock intact: the copy it
  // was found by, then the copies that confirmed it (the first kMaxCopiesKept); not stored.
  std::vector<uint64_t> GetCopiesSeen() const {
    std::vector<uint64_t> out{u64StartSector};
    out.insert(out.end(), copiesSeen.begin(), copiesSeen.end());
    return out;
  }
  uint32_t GetCollected() const { return collected; }
  uint64_t GetCollectionStart() const { return collectionStart; }
  uint32_t GetValidityFlag() const { return validFlag; }
  void SetValidityFlag(uint32_t v) { validFlag = v; }
  uint64_t GetTableGroups() const { return groupCount; }
  const std::vector<uint8_t>& GetTable() const { return table; }
  bool HasTable() const { return !table.empty() && IsComplete(); }

  // The listed partition of another file system whose range this one's superblock lay in when
  // it was confirmed (null: none); not stored, valid only while the searcher lives.
  CExt2SearchedPartitionInfo* pFoundInside = nullptr;

 private:
  void SetGeometry(const CExt2SuperBlock& normalized);

  uint32_t sightings = 0;
  uint32_t collected = 0;
  uint64_t collectionStart = 0;
  uint64_t foundCopy = 0;
  uint32_t validFlag = 0;
  uint64_t start512 = 0;
  uint64_t groupCount = 0;
  std::vector<uint8_t> table;
  std::vector<bool> usedBlocks;
  static constexpr size_t kMaxCopiesKept = 64;
  std::vector<uint64_t> copiesSeen;
};

// Size of the stored record: the common fields and the Ext2/3 ones.
constexpr uint32_t kExt2PartitionRecordSize = kPartitionRecordSize + 12;
