// Which blocks and inodes an Ext2/3 volume uses now, from each group's block and inode bitmaps.
// A deleted file's blocks that the volume uses again hold a newer file's bytes: the searches
// count them missing instead of reading them as the deleted file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

class CExt2FileSystem;

// The free blocks that the maps of more than one deleted inode name. debugfs (e2fsprogs) keeps a
// deleted file's block pointers; its blocks, once free, go to files written later, which may be
// deleted in turn: then two deleted inodes name a block, and it holds the later file's bytes.
// The later file is the one deleted later (it took the block after the other freed it). Where
// the deletion times do not tell them apart, a file whose last block it is cannot have written
// it last when bytes past the file's end are not zero (the kernel and e2fsprogs write a block's
// tail past the end of a file as zeros): if one file remains, the block is its, else neither's.
class CExt2SharedBlocks {
 public:
  // Notes that the inode, deleted at dtime, names blocks [start, start + length) as data or
  // pointer blocks; tail, for a file's last block alone, is how many of its bytes the file holds
  // (0: all, or not known). Past a bound, further claims are not kept.
  void Add(uint32_t inode, uint32_t dtime, uint64_t start, uint64_t length, uint32_t tail = 0);
  // Sorts what was added into the blocks more than one inode names; until then Taken is false.
  // read fills a block's bytes (false when it cannot be read: nothing is then disproved).
  void Finish(const std::function<bool(uint64_t, std::vector<uint8_t>*)>& read);
  // Whether the block may hold another deleted file's bytes: another deleted inode names it and
  // this one is not the only one deleted last.
  bool Taken(uint64_t block, uint32_t inode);
  // Before Finish: whether an inode deleted strictly before dtime names a block in [from, to) for
  // which free holds, asking free about at most maxAsked blocks.
  bool NamedByEarlier(uint64_t from, uint64_t to, uint32_t dtime,
                      const std::function<bool(uint64_t)>& free, uint64_t maxAsked) const;
  void Clear();

  // The blocks Taken gave away, for the search's log line.
  uint64_t blocksTaken = 0;

 private:
  struct Claim {
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t inode = 0;
    uint32_t dtime = 0;
    uint32_t tail = 0;
  };
  // A stretch named by more than one inode: owner is the only one deleted last, else 0.
  struct Segment {
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t owner = 0;
  };
  std::vector<Claim> claims;
  std::vector<Segment> segments;
};

class CExt2BlockBitmap {
 public:
  explicit CExt2BlockBitmap(const CExt2FileSystem* fs);

  // 1 in use, 0 free, -1 not known: outside the groups, or the group's bitmap cannot be read, is
  // not initialised, or disagrees with the free count its group descriptor keeps (a damaged or
  // foreign block is no evidence against a deleted file).
  int BlockState(uint64_t block);
  // The same for an inode number, from the group's inode bitmap.
  int InodeState(uint64_t inode);

  // The blocks several deleted inodes name; filled by the search before the files are built.
  CExt2SharedBlocks shared;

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
