// How an Ext2/3 inode becomes a reported node: its properties, its run list and its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat_ext/ext2/Ext2DirEntry.h"
#include "model/nodes/DataRun.h"

class CExt2FileProperties;
class CFileNode;

class CExt2BlockBitmap;
class CPastCutClusters;

// A volume formatted larger than its partition whose claim ends where the next volume begins:
// its blocks from `blocks` on lie past that cut, in the next volume. With pastCut, those the next
// volume leaves free are read (past-cut runs, counted missing); the rest, and all of them without
// it, are a stretch of unknown place. The next volume's bytes are never a file's.
// A volume that began inside another accepted one (an older file system's superblock left in
// that volume's free blocks, or a newer one formatted over it that did not end its claim): its
// blocks below `frontBlocks` lie inside that volume too, and are taken the same way, asked of
// `front`.
struct CExt2Cut {
  uint64_t blocks = UINT64_MAX;
  CPastCutClusters* pastCut = nullptr;
  uint64_t frontBlocks = 0;
  CPastCutClusters* front = nullptr;
};

// Runs in blocks; a hole is a run starting at 0, blocks no longer the file's (start
// kExt2BlockElsewhere) a run of kRunUnknownPlace: never read, counted missing.
class CExt2BuiltRunList : public CExt2DataRunList {
 public:
  void Add(uint32_t start, uint64_t length);
  // Blocks [block, block + length) past the volume's cut: a past-cut run where the next volume
  // leaves them free, else a stretch of unknown place.
  void AddPastCut(uint64_t block, uint64_t length, bool free);
  bool HasHole() const { return hole; }
  uint64_t ElsewhereBlocks() const { return elsewhere; }
  uint64_t PastCutBlocks() const { return pastCut; }

 private:
  bool hole = false;
  uint64_t elsewhere = 0;
  uint64_t pastCut = 0;
};

// The most bytes a regular file can hold unless its block map says more: what its direct and
// indirect block pointers reach at the volume's block size, and no more than the volume holds.
uint64_t Ext2SizeBound(const CExt2Inode& inode);
// A regular file's size is damage (a flipped byte in its high word makes a 37 KB file 15 TiB)
// when it is past what the pointers reach, or past the bound while the block map ends before
// it. A sparse file larger than its volume whose map reaches its last block is whole.
bool Ext2SizeIsImpossible(const CExt2Inode& inode);

// Regular files: logical blocks 0 .. ceil(size / block size) - 1, a zero mapping being a hole;
// for an impossible size, the blocks the map holds, holes after the last one dropped.
// Other kinds: mapped blocks until the first that maps to nothing (a sparse one has none).
// Blocks below used->size() are marked there. With inUse, a deleted regular file's blocks the
// volume uses again (and those under a pointer block it uses again) are a stretch of unknown
// place, unless the inode bitmap still holds the inode (an orphan keeps its blocks until it is
// released). With cut, blocks past the volume's cut become what CExt2Cut says. Null when it cannot
// be made.
CExt2BuiltRunList* BuildExt2RunList(const CExt2Inode& inode, std::vector<bool>* used,
                                    CExt2BlockBitmap* inUse = nullptr,
                                    const CExt2Cut* cut = nullptr);
// Times, size, attributes (0x10 directory, 0x200 with any hole), runs, inode number, state.
// An impossible size is cut to Ext2SizeBound (or what the blocks hold, when more): the blocks are
// recovered and the rest is reported missing.
CExt2FileProperties* MakeExt2FileProperties(const CExt2Inode& inode,
                                            std::vector<bool>* used = nullptr,
                                            CExt2BlockBitmap* inUse = nullptr,
                                            const CExt2Cut* cut = nullptr);
CFileNode* MakeExt2FileNode(const CExt2Inode& inode, std::vector<bool>* used = nullptr,
                            CExt2BlockBitmap* inUse = nullptr, const CExt2Cut* cut = nullptr);
// 0 on success; -1 without node, properties or inode number; -3 for a nameless empty regular
// file (not to be reported). A missing name comes from the deleted record that names the inode
// (CExt2DeletedNames::Pick), else "Inode_%x".
int NameExt2Node(CFileNode* node, const std::string& name, uint32_t inode, const CExt2DeletedNames* harvested);
// An inode time (seconds since 1970, signed 32-bit) as a FILETIME; 0 (none) below 1.
uint64_t Ext2TimeToFileTime(uint32_t t);
