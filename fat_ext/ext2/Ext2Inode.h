// Inode records, the cursor that reads the inode table group by group, and the mapping of a
// file's logical blocks through its direct and indirect block pointers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fat_ext/ext2/Ext2FileSystem.h"

class CExt2BlockBitmap;

// What WalkRuns emits for blocks a deleted file no longer owns: the volume uses them (or the
// pointer block that named them) again. Never a valid block number.
inline constexpr uint32_t kExt2BlockElsewhere = UINT32_MAX;

class CExt2Inode {
 public:
  CExt2Inode() { std::memset(raw, 0, sizeof(raw)); }
  // Loads inode n; a number that cannot be located leaves zeros. Read errors pass on.
  CExt2Inode(const CExt2FileSystem* fs, uint32_t n);
  CExt2Inode(const CExt2FileSystem* fs, const uint8_t* raw128, uint32_t n);

  const CExt2FileSystem* GetFileSystem() const { return fs; }
  uint32_t GetNumber() const { return number; }
  const std::string& GetName() const { return name; }
  void SetName(std::string value) { name = std::move(value); }

  uint16_t Mode() const { return Field().U16(0); }
  uint32_t Atime() const { return Field().U32(8); }
  uint32_t Ctime() const { return Field().U32(12); }
  uint32_t Mtime() const { return Field().U32(16); }
  uint32_t Dtime() const { return Field().U32(20); }
  uint32_t IBlocks() const { return Field().U32(28); }
  uint32_t Flags() const { return Field().U32(32); }
  uint32_t BlockPointer(uint32_t i) const { return i < 15 ? Field().U32(40 + 4 * i) : 0; }

  bool IsDirectory() const { return (Mode() & 0xF000) == 0x4000; }
  bool IsRegular() const { return (Mode() & 0xF000) == 0x8000; }
  bool IsDeleted() const { return Dtime() != 0; }
  // i_size, with i_size_high as the upper half for regular files only.
  uint64_t GetFileSize() const;
  uint64_t GetSizeOrBlocks() const;
  bool IsSparse() const;
  // Logical blocks walked: the file's size in blocks (rounded up) for a regular file, else the
  // allocated blocks.
  uint64_t GetBlockCount() const;
  bool IsPlausible() const;

  nvk::ByteReader Field() const { return nvk::ByteReader(raw, sizeof raw); }

  uint8_t raw[128];

 private:
  const CExt2FileSystem* fs = nullptr;
  std::string name;
  uint32_t number = 0;
};

// All inode numbers from the first non-reserved one, read in bounded pieces of one group's
// inode table at a time.
class CExt2InodeIterator {
 public:
  explicit CExt2InodeIterator(const CExt2FileSystem* fs);
  // The record of inode n (n from the first inode upwards); zeros when it cannot be read.
  CExt2Inode Get(uint32_t n);

 private:
  const CExt2FileSystem* fs;
  std::vector<uint8_t> piece;
  uint64_t pieceGroup = UINT64_MAX;
  uint64_t pieceFirst = 0;  // index in the group of the first inode the piece holds
  uint64_t pieceCount = 0;
};

// The logical blocks of one inode.
class CExt2BlockIterator {
 public:
  explicit CExt2BlockIterator(const CExt2Inode* inode);
  // The block that logical index i maps to; 0 for none (a hole, an invalid pointer, an index past
  // the triple-indirect range, an unreadable indirect block).
  uint32_t MapBlock(uint64_t index);
  // Reads the data of logical block i; false when it maps to nothing or cannot be read. *pLength
  // is the block size, or the rest of the file for its last block.
  bool GetBlockData(uint64_t index, const uint8_t** pData, uint32_t* pLength);

  // Walks logical blocks [0, count) in order, calling emit(start block or 0 for a hole, length)
  // once per pointer or per hole range; a zero pointer at any level is one hole over its range,
  // so the cost follows the mapped blocks. Stops after maxMapped mapped blocks. Returns false when
  // it stopped early.
  bool WalkRuns(uint64_t count, uint64_t maxMapped, const std::function<void(uint32_t, uint64_t)>& emit);
  // With a bitmap (a deleted file's walk), a data block the volume uses now, or that another
  // deleted file's map names and this file is not proven to hold (CExt2SharedBlocks), is emitted
  // as kExt2BlockElsewhere, and so is the whole range under such a pointer block: that block
  // holds another file's bytes, not this file's pointers.
  void SetInUse(CExt2BlockBitmap* bitmap) { inUse = bitmap; }
  // Called with every pointer block the walk goes through (the inode's own blocks as much as its
  // data blocks are).
  void SetPointerSink(std::function<void(uint32_t)> sink) { pointerSink = std::move(sink); }

 private:
  struct Slot {
    uint32_t block = 0;
    bool loaded = false;
    std::vector<uint8_t> data;
  };
  // The entry of a pointer block through a cache slot; 0 when the block cannot be used.
  uint32_t Entry(int level, uint32_t block, uint64_t entry);
  bool WalkLevel(int depth, uint32_t block, uint64_t first, uint64_t count, uint64_t span,
                 const std::function<void(uint32_t, uint64_t)>& emit, uint64_t maxMapped);

  const CExt2Inode* inode;
  const CExt2FileSystem* fs;
  uint32_t perBlock;
  Slot slots[3];
  std::vector<uint8_t> data;
  // Whether a deleted file's block holds another file's bytes (see SetInUse).
  bool Elsewhere(uint32_t block);

  uint64_t mapped = 0;
  CExt2BlockBitmap* inUse = nullptr;
  std::function<void(uint32_t)> pointerSink;
};
