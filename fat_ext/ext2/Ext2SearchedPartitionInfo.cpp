/*
 * Turns a superblock copy met on the device into a partition candidate and gathers the evidence
 * for it. The start is worked back from the copy's offset, then descriptor sectors are appended in
 * the order they are read until their count reaches the group count, after which the table can be
 * validated and compared. The superblock bytes stay as found, and calculations use a normalised
 * copy. The table is not stored, so a loaded record needs ReloadFromDisk before any test on the
 * table can succeed.
 */
#include "fat_ext/ext2/Ext2SearchedPartitionInfo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "model/store/StreamIO.h"
#include "storage/StorageDevice.h"

CExt2SearchedPartitionInfo::CExt2SearchedPartitionInfo(uint32_t nSectorSize) : CSearchedPartitionInfo(nSectorSize) {}

CExt2SearchedPartitionInfo::CExt2SearchedPartitionInfo(const uint8_t* pSuperBlock, uint64_t u64Sector,
                                                       uint32_t nSectorSize)
    : CSearchedPartitionInfo(nSectorSize), CExt2SuperBlock(pSuperBlock) {
  const CExt2SuperBlock normalized = Normalized();
  uint64_t start = 0;
  // A copy that allows no start gets start 0 here, so callers test StartOfCopy first if they need
  // to tell the two apart.
  if (!StartOfCopy(normalized, u64Sector, &start)) start = 0;
  start512 = start;
  sightings = 1;
  collected = 0;
  u64StartSector = u64Sector;
  foundCopy = u64Sector;
  SetGeometry(normalized);
  // The flag judges the bytes as found, while the geometry above comes from the normalised copy.
  validFlag = CExt2SuperBlock::IsValid() ? 1 : 0;
}

// Nothing is cached: each call normalises raw afresh, so a superblock replaced by ReloadFromDisk
// counts at once.
CExt2SuperBlock CExt2SearchedPartitionInfo::Normalized() const {
  CExt2SuperBlock copy(raw);
  copy.Normalize();
  return copy;
}

// A copy found at sector 18434 with offset 16384 gives start 18434 - 16384 - 2 = 2048, and the
// primary of the same partition, found at 2050 with offset 0, gives 2048 too. The comparison with
// UINT64_MAX - 2 keeps offset + 2 from wrapping.
bool CExt2SearchedPartitionInfo::StartOfCopy(const CExt2SuperBlock& normalized, uint64_t u64Sector, uint64_t* pStart) {
  const uint64_t offset = normalized.BlockGroupNr() != 0 ? normalized.GetCopyOffset() : 0;
  // The primary superblock lies 2 sectors into the partition: a copy closer to the device's
  // start than its offset + 2 would put the partition before sector 0.
  if (offset > UINT64_MAX - 2 || offset + 2 > u64Sector) return false;
  *pStart = u64Sector - offset - 2;
  return true;
}

// Reads start512, so that must be set first. On a device of 4096-byte sectors the ratio is 8, and
// start512 = 2048 becomes area start 256. A sector size of 0 counts as 512, and the lower limit of
// 1 on the ratio keeps the division defined for sizes below 512.
void CExt2SearchedPartitionInfo::SetGeometry(const CExt2SuperBlock& normalized) {
  dwFileSystemType = normalized.JournalInum() != 0 ? 5 : 4;
  dwSectorsPerCluster = static_cast<uint8_t>(normalized.GetSectorsPerBlock());
  groupCount = normalized.GetGroupCount();
  const uint32_t sectorSize = dwSectorSize != 0 ? dwSectorSize : 512;
  const uint32_t ratio = std::max<uint32_t>(sectorSize / 512, 1);
  u64AreaStart = start512 / ratio;
  u64TotalSectors = static_cast<uint64_t>(normalized.BlocksCount()) * normalized.GetBlockSize() / sectorSize;
}

uint64_t CExt2SearchedPartitionInfo::GetSectors512() const {
  const CExt2SuperBlock n = Normalized();
  return static_cast<uint64_t>(n.BlocksCount()) * n.GetSectorsPerBlock();
}

// The table begins in the block after the one holding the superblock. With start 2048 and a copy
// at 2050, blocks of 2 sectors put the copy in block 1 and the table at 2052; blocks of 8 put it
// in block 0 and the table at 2056. This is only a lower bound: later sectors pass as well.
bool CExt2SearchedPartitionInfo::IsAtDescriptors(uint64_t u64Sector) const {
  const uint64_t spb = Normalized().GetSectorsPerBlock();
  if (spb == 0 || u64StartSector < start512) return false;
  const uint64_t block = (u64StartSector - start512) / spb;
  return u64Sector >= start512 + (block + 1) * spb;
}

// The sector number is used only on the first call, to fix collectionStart. Later calls append
// without checking that sectors follow each other, so the caller must pass them in order.
void CExt2SearchedPartitionInfo::AbsorbDescriptors(const uint8_t* pSector, uint64_t u64Sector) {
  if (pSector == nullptr || groupCount == 0) return;
  // The table grows with what was read: a superblock that claims 2^19 groups and is replaced a
  // few sectors later costs those sectors, not a table of 16 MiB.
  if (table.empty()) collectionStart = u64Sector;
  if (collected >= groupCount) return;
  // The last sector may be used in part: 40 groups are taken as 16, 16 and 8.
  const uint64_t n = std::min<uint64_t>(groupCount - collected, 512 / kExt2GroupDescriptorBytes);
  try {
    table.insert(table.end(), pSector, pSector + n * kExt2GroupDescriptorBytes);
  } catch (const std::bad_alloc&) {
    return;
  }
  collected += static_cast<uint32_t>(n);
}

// The group count is taken from the superblock again, and the size test keeps the validator from
// being handed fewer bytes than that count covers.
bool CExt2SearchedPartitionInfo::IsTableValid() const {
  const CExt2SuperBlock n = Normalized();
  if (!n.IsValid() || table.size() < n.GetGroupCount() * kExt2GroupDescriptorBytes) return false;
  return IsValidExt2GroupDescriptorTable(n, table.data(), n.GetGroupCount());
}

// Apart from an object compared with itself, a match needs two complete tables, so a candidate
// still collecting equals no other. Both table sizes are checked against the group count before
// the bytes are compared.
bool CExt2SearchedPartitionInfo::IsSamePartition(const CExt2SearchedPartitionInfo& other) const {
  if (this == &other) return true;
  if (!HasTable() || !other.HasTable()) return false;
  // A clone of a file system at another start is another partition, whichever copies were seen.
  if (start512 != other.start512) return false;
  const CExt2SuperBlock a = Normalized();
  const CExt2SuperBlock b = other.Normalized();
  if (!a.IsSameFileSystem(b)) return false;
  const uint64_t groups = a.GetGroupCount();
  const uint64_t bytes = groups * kExt2GroupDescriptorBytes;
  if (table.size() < bytes || other.table.size() < bytes) return false;
  return Ext2GroupDescriptorsEqual(table.data(), other.table.data(), groups);
}

// The view must count in 512-byte sectors. A false return does not restore the record: raw may
// already be replaced and the table emptied, which leaves it incomplete.
bool CExt2SearchedPartitionInfo::ReloadFromDisk(IStorageDevice* pView) {
  if (pView == nullptr) return false;
  const uint64_t total = pView->GetTotalSectors();
  const uint64_t found = u64StartSector;
  // Subtracting from total, rather than adding to found, cannot wrap.
  if (found >= total || total - found < 2) return false;
  uint8_t bytes[kExt2SuperBlockBytes];
  if (pView->ReadSectors(bytes, static_cast<int64_t>(found), 2) == 0) return false;
  std::memcpy(raw, bytes, sizeof(raw));
  const CExt2SuperBlock n = Normalized();
  if (!n.IsValid()) return false;
  uint64_t start = 0;
  if (!StartOfCopy(n, found, &start)) return false;
  const uint64_t groups = n.GetGroupCount();
  // Rounded up to whole sectors: 40 groups take 1280 bytes, so 3 sectors are read and the resize
  // below trims 1536 bytes back to 1280.
  const uint64_t sectors = (groups * kExt2GroupDescriptorBytes + 511) / 512;
  if (collectionStart >= total || total - collectionStart < sectors) return false;
  table.clear();
  collected = 0;
  std::vector<uint8_t> read;
  try {
    read.assign(static_cast<size_t>(sectors * 512), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (pView->ReadSectors(read.data(), static_cast<int64_t>(collectionStart), static_cast<int64_t>(sectors)) == 0) {
    return false;
  }
  if (!IsValidExt2GroupDescriptorTable(n, read.data(), groups)) return false;
  read.resize(static_cast<size_t>(groups * kExt2GroupDescriptorBytes));
  table = std::move(read);
  start512 = start;
  // SetGeometry overwrites the total, so a stored one is put aside and restored; only a total of 0
  // is worked out anew, in the view's sectors.
  const uint64_t keptTotal = u64TotalSectors;
  const uint32_t viewSize = pView->GetSectorSize() != 0 ? pView->GetSectorSize() : 512;
  SetGeometry(n);
  u64TotalSectors = keptTotal != 0 ? keptTotal : static_cast<uint64_t>(n.BlocksCount()) * n.GetBlockSize() / viewSize;
  collected = static_cast<uint32_t>(groups);
  sightings = 1;
  foundCopy = found;
  return true;
}

// Applies only if this record's own superblock is of group 0 and the other copy lies before
// foundCopy. foundCopy itself stays, so a later call still compares with the original find. The
// superblock bytes and the table are not taken over.
void CExt2SearchedPartitionInfo::AdoptEarlierCopy(const CExt2SearchedPartitionInfo& other) {
  if (other.u64StartSector >= foundCopy || Normalized().BlockGroupNr() != 0) return;
  u64StartSector = other.u64StartSector;
  start512 = other.start512;
  u64AreaStart = other.u64AreaStart;
  validFlag = other.CExt2SuperBlock::IsValid() ? 1 : 0;
}

// The 8 and 4 bytes after the common fields are the 12 that kExt2PartitionRecordSize adds; a
// change here must be made in Load and in that constant too.
bool CExt2SearchedPartitionInfo::Save(IRSData* pData) {
  SaveFields(pData);
  nvk::rs::Write<uint64_t>(pData, collectionStart);
  nvk::rs::Write<uint32_t>(pData, validFlag);
  return true;
}

// With the table empty, IsComplete stays false until ReloadFromDisk has run. start512 is not read
// back either; the reload derives it again from the found sector.
bool CExt2SearchedPartitionInfo::Load(IRSData* pData) {
  LoadFields(pData);
  collectionStart = nvk::rs::Read<uint64_t>(pData);
  validFlag = nvk::rs::Read<uint32_t>(pData);
  foundCopy = u64StartSector;
  table.clear();
  collected = 0;
  groupCount = 0;
  return true;
}
