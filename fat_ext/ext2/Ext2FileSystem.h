// The reader of one Ext2 or Ext3 file system: the checked superblock, a trustworthy
// group-descriptor table among the primary and backup copies, block reads and inode locations.
// The ext3 journal is never replayed; it only decides the type code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteReader.h"

class IStorageDevice;

enum : uint32_t {
  kExt2SuperBlockBytes = 1024,
  kExt2GroupDescriptorBytes = 32,
  kExt2Magic = 0xEF53,
  // Features a reader of ext2/ext3 understands; any other incompatible feature (extents,
  // 64-bit, flexible groups, ...) changes where data are and is refused.
  kExt2IncompatFiletype = 0x0002,
  kExt2IncompatRecover = 0x0004,
  kExt2CompatSparseSuper2 = 0x0200,
  kExt2InodeExtentsFlag = 0x00080000,
  // A folder whose records are kept in hash order under an index.
  kExt2InodeIndexFlag = 0x00001000,
};

// A superblock copy: the arithmetic on its fields.
class CExt2SuperBlock {
 public:
  CExt2SuperBlock() { std::memset(raw, 0, sizeof(raw)); }
  explicit CExt2SuperBlock(const uint8_t* bytes) { std::memcpy(raw, bytes, sizeof(raw)); }

  uint32_t InodesCount() const { return Field().U32(0); }
  uint32_t BlocksCount() const { return Field().U32(4); }
  uint32_t FirstDataBlock() const { return Field().U32(20); }
  uint32_t LogBlockSize() const { return Field().U32(24); }
  uint32_t BlocksPerGroup() const { return Field().U32(32); }
  uint32_t InodesPerGroup() const { return Field().U32(40); }
  uint16_t Magic() const { return Field().U16(56); }
  uint32_t RevLevel() const { return Field().U32(76); }
  uint32_t FirstIno() const { return Field().U32(84); }
  uint16_t InodeSizeField() const { return Field().U16(88); }
  uint16_t BlockGroupNr() const { return Field().U16(90); }
  uint32_t FeatureCompat() const { return Field().U32(92); }
  uint32_t FeatureIncompat() const { return Field().U32(96); }
  const uint8_t* Uuid() const { return raw + 104; }
  const uint8_t* VolumeName() const { return raw + 120; }
  uint32_t JournalInum() const { return Field().U32(224); }

  uint32_t GetBlockSize() const { return 1u << ((LogBlockSize() + 10) % 32); }
  uint32_t GetSectorsPerBlock() const { return GetBlockSize() / 512; }
  uint64_t GetGroupCount() const;
  // Sectors from the primary superblock to this copy.
  uint64_t GetCopyOffset() const;
  uint32_t GetFirstInode() const { return RevLevel() == 0 ? 11 : FirstIno(); }
  uint32_t GetInodeSize() const { return RevLevel() == 0 ? 128 : InodeSizeField(); }
  uint64_t GetInodeTableBlocks() const;
  uint32_t GetInodeGroup(uint32_t n) const { return (n - 1) / InodesPerGroup(); }
  // The volume label, up to its first zero (at most 16 bytes).
  std::string GetLabel() const;

  void Normalize();
  bool IsValid() const;
  bool IsSameFileSystem(const CExt2SuperBlock& other) const;
  // Whether a device holding this many bytes from the file system's first byte holds it whole
  // or ends inside its last block group: the groups before it, with every group's tables, are
  // there, and only what lies past the device's end is lost (a volume cut short by a sector).
  bool FitsOrEndsInLastGroup(uint64_t availableBytes) const;

  uint8_t raw[kExt2SuperBlockBytes];

 private:
  nvk::ByteReader Field() const { return nvk::ByteReader(raw, sizeof raw); }
  void Set32(uint32_t offset, uint32_t v) { nvk::PutLE(raw + offset, v, 4); }
  void Set16(uint32_t offset, uint16_t v) { nvk::PutLE(raw + offset, v, 2); }
};

class CExt2FileSystem {
 public:
  // Reads the superblock copy at the absolute 512-byte sector (the partition's first sector + 2
  // for the primary). With probeOnly, stops after the superblock and size checks: type, size and
  // label are then known, and no block or inode may be asked for. Throws CExt2ReadSectorError,
  // CExt2BadSuperBlock or CExt2BadGroupDescriptor.
  CExt2FileSystem(IStorageDevice* pDevice, uint64_t u64SuperBlockSector, bool probeOnly = false);
  // A partition whose superblock copy and descriptor table a complete search already holds: the
  // copy stands for the primary at start + 2. The size is not checked against the device (reads
  // past its end fail one by one). Throws CExt2BadSuperBlock or CExt2BadGroupDescriptor.
  CExt2FileSystem(IStorageDevice* pDevice, uint64_t u64PartitionStart, const uint8_t* pSuperBlock,
                  const uint8_t* pTable, uint64_t u64TableBytes);
  virtual ~CExt2FileSystem();
  CExt2FileSystem(const CExt2FileSystem&) = delete;
  CExt2FileSystem& operator=(const CExt2FileSystem&) = delete;

  // 5 (EXT3) with a journal, else 4 (EXT2).
  uint32_t GetFileSystemType() const;
  uint64_t GetFileSystemBytes() const;
  const CExt2SuperBlock& GetSuperBlock() const { return sb; }
  IStorageDevice* GetDevice() const { return device; }
  uint64_t GetPrimarySuperBlockSector() const { return primarySector; }
  // The group whose descriptor table was chosen; -1 when none was read (probe only).
  int GetDescriptorGroup() const { return descriptorGroup; }
  const std::vector<uint8_t>& GetGroupDescriptors() const { return descriptors; }

  uint64_t BlockToSector(uint64_t block) const;
  bool IsValidBlock(uint64_t block) const { return block < sb.BlocksCount(); }
  uint32_t GetBlockSize() const { return sb.GetBlockSize(); }
  // Throws std::range_error outside the device and CExt2ReadSectorError (with the buffer
  // zeroed) when the device fails.
  void ReadBlocks(void* pBuf, uint32_t dwFirstBlock, uint32_t dwCount) const;
  bool LocateInode(uint32_t n, uint64_t* pBlock, uint32_t* pOffset) const;
  // The first block of a group's inode table (from the descriptor table); 0 when unknown.
  uint32_t GetInodeTableBlock(uint64_t group) const;

  // The 128-byte head of inode n through a small cache of inode-table blocks; false (zeros)
  // when it cannot be located. Read errors pass to the caller.
  bool ReadInode(uint32_t n, uint8_t* out128) const;

 private:
  void ReadGroupDescriptors();
  bool ReadSectors512(void* buf, uint64_t sector, uint64_t count) const;

  CExt2SuperBlock sb;
  std::vector<uint8_t> descriptors;
  IStorageDevice* device = nullptr;
  uint64_t superBlockSector = 0;
  uint64_t primarySector = 0;
  int descriptorGroup = -1;

  // Inode-table blocks recently read for single inodes (directory entries name inodes of many
  // groups; the whole-group scan has its own buffer).
  struct CachedBlock {
    uint64_t block = UINT64_MAX;
    std::vector<uint8_t> data;
  };
  mutable std::vector<CachedBlock> inodeBlocks;
};

// Whether every descriptor of the table places its block bitmap, inode bitmap and inode table
// inside its own group.
bool IsValidExt2GroupDescriptorTable(const CExt2SuperBlock& sb, const uint8_t* table, uint64_t groups);
// Whether two tables agree in the first three words of every descriptor.
bool Ext2GroupDescriptorsEqual(const uint8_t* a, const uint8_t* b, uint64_t groups);

// Groups whose copy of the superblock and descriptor table is tried, in order.
extern const uint32_t Ext2BackupGroups[11];

// Test hook: when set, a collection runs after every candidate descriptor table is allocated,
// so that a table reachable only through memory the collector does not scan would be lost.
extern bool Ext2CollectAfterEachCandidate;

// Prepares the collector that holds candidate descriptor tables; called once on the main thread
// at start-up. Threads that build readers register themselves while they read the tables.
void InitExt2Collector();
