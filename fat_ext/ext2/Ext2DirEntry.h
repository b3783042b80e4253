// The records of an Ext2/3 directory, and the names of deleted records that survive in the
// slack of the live records before them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "fat_ext/ext2/Ext2Inode.h"

// The deleted records found in slack, by the inode they name.
struct CExt2DeletedNames {
  // One deleted record: its raw name, the directory whose block held it (0: not known) and the
  // file type byte it carries (0: none).
  struct Record {
    std::string name;
    uint32_t folder = 0;
    uint8_t fileType = 0;
    // A block taken after this record's file was made, in a folder that keeps creation order: the
    // folder's next block, or the first block of a live file whose record follows this one (the
    // lower of the two); 0 when none is known.
    uint64_t takenLater = 0;
  };
  // Inode number -> name of the first deleted record found for it.
  std::map<uint32_t, std::string> names;
  // Inode number -> every record naming it with a different name or folder, in the order found.
  // An inode freed and taken again by another file that is deleted in turn is named by both
  // files' records: only one of them names the bytes the inode holds now.
  std::map<uint32_t, std::vector<Record>> records;
  // Inode number -> the directory-record file type its mode gives (0: not noted).
  std::map<uint32_t, uint8_t> inodeTypes;
  // Highest inode number accepted; 0 until a search sets it.
  uint64_t limit = 0;
  void Clear() {
    names.clear();
    records.clear();
    inodeTypes.clear();
    order.clear();
    folderBlocks.clear();
    harvested.clear();
    liveFirstBlocks.clear();
    firstBlocks.clear();
    wiped.clear();
    stray.clear();
    walkedBlocks.clear();
    for (auto& list : spans) list.clear();
    wipedSorted = true;
    limit = 0;
  }
  // Notes the inode's type, against which the records naming it are weighed.
  void NoteInode(uint32_t inode, uint16_t mode);
  // The record that names the inode's present bytes: the only one found, or the only one whose
  // file type agrees with the inode's mode, unless a record whose number was wiped may name it
  // too (MayBeWiped). Null when none names it, or when several could and nothing tells them
  // apart: the inode is then no name's, so that no file is written done with another file's
  // bytes.
  const Record* Pick(uint32_t inode) const;
  // The records whose file type agrees with the inode's mode (every one, without a mode noted).
  std::vector<const Record*> Agreeing(uint32_t inode) const;

  // Records whose inode number their deletion wiped: debugfs (and the ext3/4 driver) clears the
  // number of a block's first record, the ext2 driver of every record it deletes, and keeps the
  // name. Which inode such a record named is not known; a new file takes the lowest free inode
  // and its record goes after the folder's last one, so the records around it bound it, when
  // theirs rise. Any free inode inside those bounds may be the one a later file took and left
  // named by that record alone: the records naming it otherwise are no proof.
  // Called by the folder walk for every record in the order of the folder, its slack's records
  // included (inode 0: wiped; "." and ".." left out), then EndFolder once the folder is walked.
  // `live`: a record of the folder's own chain, not one read from slack.
  void NoteOrder(uint32_t inode, uint8_t fileType, bool live = false) {
    if (ordered) order.push_back({inode, fileType, live});
  }
  void EndFolder();
  // Whether the folder being walked keeps its records in the order they were made: false for a
  // hashed folder, whose records are sorted by their names' hashes.
  bool ordered = true;
  // Whether a wiped record of a file type agreeing with the inode's may have named it.
  bool MayBeWiped(uint32_t inode) const;

  // A record's file was made before the folder took its next block, and a new file takes the
  // lowest free blocks (e2fsprogs; the ext2 driver, for one writer, from its group's start on):
  // an inode whose bytes all lie past that block holds a file made later, which took the inode
  // after the record's file was deleted (its own record lost with its folder). Such a record
  // names none of its bytes. Where the rule misjudges (a driver that spread the writers' blocks),
  // the file only loses that name: its inode is listed with the lost files, bytes and all.
  // The folder walk notes each block of the folder as it loads it, the harvest each record it
  // keeps (the record's place in the inode's list), and the search each deleted inode's lowest
  // data block before any folder is walked; EndFolder then dates the folder's records.
  void NoteFolderBlock(uint64_t block) {
    folderBlocks.push_back(block);
    walkedBlocks.insert(block);
  }
  void NoteHarvested(uint32_t inode, size_t index) {
    // The harvest notes the record's order just before (NoteOrder).
    const size_t at = ordered && !order.empty() ? order.size() - 1 : kNotOrdered;
    if (!folderBlocks.empty()) harvested.push_back({inode, index, folderBlocks.size() - 1, at});
  }
  // The folder's last block has no next block to date its records by; the live files made after
  // them do. A live regular file of a live folder took its first block when it was made: where
  // its record follows a deleted record, its file was made after the deleted record's, and an
  // inode whose bytes all lie past that block holds a file made later still. Only live files
  // whose first block lies past those of every live file before the deleted record count: a file
  // whose record went into a gap the folder's deletions left, or that took blocks a deletion
  // freed, was made later than the record's order says, and its low block dates nothing.
  // The folder walk notes each live file's first block before the record's order.
  void NoteLiveFirstBlock(uint32_t inode, uint64_t block) {
    if (ordered && block != 0) liveFirstBlocks[inode] = block;
  }
  void NoteFirstBlock(uint32_t inode, uint64_t block) { firstBlocks[inode] = block; }
  // Whether the inode's present bytes were written after the record's file was made.
  bool MadeAfter(uint32_t inode, const Record& record) const;
  // The lowest data block of a deleted inode the search noted; 0 when none was.
  uint64_t FirstBlock(uint32_t inode) const {
    const auto found = firstBlocks.find(inode);
    return found != firstBlocks.end() ? found->second : 0;
  }

  // Records read from a free block that holds a folder's records while no folder walked holds
  // the block: a removed folder whose inode a newer file took, its records left as they were.
  // Each names a file deleted with that folder. Such a record that names an inode under another
  // name than the record Pick gives means two deleted files held the inode in turns, and no
  // order between a lost folder's record and a walked folder's is known: the inode may hold
  // either file's bytes.
  // Whether the search walked the block as a block of some folder.
  bool IsWalkedFolderBlock(uint64_t block) const { return walkedBlocks.count(block) != 0; }
  void NoteStray(uint32_t inode, const std::string& name, uint8_t fileType);
  // Whether a stray record of a file type agreeing with the inode's mode names it otherwise.
  bool NamedOtherwise(uint32_t inode, const Record& record) const;

 private:
  struct Ordered {
    uint32_t inode = 0;
    uint8_t fileType = 0;
    bool live = false;
  };
  // Bounds (exclusive) of a wiped record's inode, by the file type it carries (0: any).
  struct Bounds {
    uint32_t above = 0;
    uint32_t below = 0;
    uint8_t fileType = 0;
  };
  std::vector<Ordered> order;
  static constexpr size_t kNotOrdered = SIZE_MAX;
  struct Harvested {
    uint32_t inode = 0;
    size_t index = 0;        // in records[inode]
    size_t folderBlock = 0;  // in folderBlocks
    size_t orderAt = 0;      // in order; kNotOrdered when the folder keeps no order
  };
  // The lowest block known to be taken after the file of the record at order[at] was made, from
  // the live files whose records follow it; 0 when none is known.
  uint64_t LiveTakenAfter(size_t at, const std::vector<uint64_t>& liveBefore) const;
  std::vector<uint64_t> folderBlocks;
  std::vector<Harvested> harvested;
  std::map<uint32_t, uint64_t> liveFirstBlocks;  // of the folder being walked
  std::map<uint32_t, uint64_t> firstBlocks;
  // Inode -> the names and file types of the stray records naming it (a handful at most).
  std::map<uint32_t, std::vector<std::pair<std::string, uint8_t>>> stray;
  // Every block of every folder walked.
  std::unordered_set<uint64_t> walkedBlocks;
  mutable std::vector<Bounds> wiped;
  // Per file type: the inode numbers inside some wiped record's bounds, as sorted stretches.
  mutable std::array<std::vector<std::pair<uint32_t, uint32_t>>, 8> spans;
  mutable bool wipedSorted = true;
};

class CExt2DirEntry {
 public:
  // The record at p, with `room` bytes of the loaded data from p on; false when its header does
  // not fit or its record length is not a multiple of 4 at least 8 plus the name rounded up.
  static bool IsValid(const uint8_t* p, uint64_t room);
  static bool IsDirectoryType(const uint8_t* p) { return (p[7] & 7) == 2; }
};

// Walks the records of one directory inode. A record is used only when it ends inside its block
// and inside the directory; in a live folder the first one that does not ends the walk, in a
// removed folder the walk goes on with the next block whose first record holds.
class CExt2DirIterator {
 public:
  // harvest may be null: no slack is then read.
  CExt2DirIterator(const CExt2Inode* dir, CExt2DeletedNames* harvest);
  CExt2DirIterator(const CExt2DirIterator&) = delete;
  CExt2DirIterator& operator=(const CExt2DirIterator&) = delete;

  bool IsAtEnd() const;
  void Next();
  uint32_t GetEntryInode() const;
  // The raw name bytes.
  std::string GetEntryName() const;
  uint64_t GetPosition() const { return position; }
  // The entry's inode, named by the entry (a name that is not valid UTF-8 is sanitised); zeros
  // when the entry is not valid or its inode cannot be located.
  CExt2Inode MakeInode() const;

 private:
  // Loads the block at index; in a removed folder, the first one from there whose first record
  // holds, kBlocksSkippedMost blocks on at most. False past the folder's blocks.
  bool LoadBlock(uint64_t index);
  static constexpr uint64_t kBlocksSkippedMost = 64;
  // Whether the record at data, with length bytes of the block from there on, is valid and ends
  // inside them.
  static bool FirstRecordHolds(const uint8_t* data, uint32_t length);
  const uint8_t* Current() const { return blockData + offset; }
  // The loaded block from the current record on.
  nvk::ByteReader Record() const {
    return nvk::ByteReader(blockData, blockLength).Sub(offset, blockLength - offset);
  }

  const CExt2Inode* dir;
  CExt2DeletedNames* harvest;
  CExt2BlockIterator blocks;
  uint64_t end = 0;          // the directory's size in bytes
  uint64_t blockCount = 0;   // blocks walked at most
  uint64_t blockIndex = 0;
  const uint8_t* blockData = nullptr;
  uint32_t blockLength = 0;  // bytes of the loaded block inside the directory
  uint32_t offset = 0;       // of the current record in its block
  uint64_t position = 0;     // of the current record in the directory
  bool atEnd = true;
};

// Reads deleted records out of the slack [p, p + len); `base` is where p's block starts, so that
// records are looked for on 4-byte boundaries of the block. `folder`: the inode of the directory
// the block belongs to (0: not known), kept with each name taken.
void HarvestDeletedNames(const uint8_t* base, const uint8_t* p, uint32_t len, CExt2DeletedNames* out,
                         uint32_t folder = 0);

// Whether the block holds nothing but a folder's records: a chain of valid records from its
// start that ends exactly at its end, and that names, or holds in its slack, at least one record
// of an inode (at most out->limit) by a name other than "." and "..". Every such record is then
// noted as stray in out.
bool HarvestStrayFolderBlock(const uint8_t* block, uint32_t blockSize, CExt2DeletedNames* out);

// A name from disk as the program shows it: valid UTF-8 as it is, anything else sanitised.
std::string Ext2ShownName(const std::string& raw);
