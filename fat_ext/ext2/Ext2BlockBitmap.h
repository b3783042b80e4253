// Which blocks and inodes an Ext2/3 volume uses now, from each group's block and inode bitmaps.
// A deleted file's blocks that the volume uses again hold a newer file's bytes: the searches
// count them missing instead of reading them as the deleted file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class CExt2FileSystem;

class CExt2BlockBitmap {
 public:
  explicit CExt2BlockBitmap(const CExt2FileSystem* fs);

  // 1 in use, 0 free, -1 not known: outside the groups, or the group's bitmap cannot be read, is
  // not initialised, or disagrees with the free count its group descriptor keeps (a damaged or
  // foreign block is no evidence against a deleted file).
  int BlockState(uint64_t block);
  // The same for an inode number, from the group's inode bitmap.
  int InodeState(uint64_t inode);

  // What the deleted files' block lists lost to it, for the search's log line.
  uint64_t filesCut = 0;
  uint64_t blocksCut = 0;

 private:
  struct Bits {
    bool trusted = false;
    std::vector<uint8_t> bytes;
  };
  // Bits of a group, read once: kind 0 blocks, 1 inodes.
  const Bits& GroupBits(uint64_t group, int kind);

  const CExt2FileSystem* fs;
  // The descriptor table whose free counts the bitmaps are checked against: the primary copy
  // when it agrees with the reader's table on where every group's tables lie (the backups'
  // counts are those of the day they were written), else the reader's own.
  std::vector<uint8_t> counts;
  // A large volume has thousands of groups: only the bitmaps asked for lately are kept.
  static constexpr size_t kGroupsKept = 512;
  std::unordered_map<uint64_t, Bits> cache;
};
