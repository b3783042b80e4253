// The deleted-file scan of one Ext2/3 volume: the whole inode table is walked once and every
// inode is joined with the directory record that names it, so deleted inodes whose records are
// gone are still found; inodes no directory lists are reported under the volume's root by a
// name harvested from directory slack or as "Inode_%x". Ids are inode numbers (root 2).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fat_ext/ext2/Ext2BlockBitmap.h"
#include "fat_ext/ext2/Ext2DirEntry.h"
#include "fat_ext/ext2/Ext2Nodes.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearchInterfaces.h"

class CFileNode;
class CFileSystemNode;
class IDirecotryTreeBuilder;
class IProgress;
class IStorageDevice;

enum : uint32_t {
  kExt2QuickMissingArgument = 0x2EF0005,
  // No Ext2/3 file system could be read on the volume (superblock, size or descriptor tables);
  // the reason is logged.
  kExt2QuickNoVolume = 0x2EF0015,
};

// Set when the tree builder refuses a node.
extern bool Ext2BuilderRefused;

struct Ext2QuickSearchStats {
  uint64_t inodesScanned = 0;
  uint64_t reported = 0;   // nodes the builder took (root not counted)
  uint64_t lost = 0;       // of them, reported under the root for want of a directory record
  uint64_t harvestedPlaced = 0;  // of the lost, placed in the folder whose slack held their name
  // Listings of deleted files several records may name, partial: one per record (not lost).
  uint64_t listedUnderRecords = 0;
  uint64_t impossibleSizes = 0;  // files whose size their block map cannot reach or the volume hold
  uint64_t emptyDeleted = 0;     // deleted files of size 0 listed (nothing of them to recover)
  uint64_t filesCut = 0;         // deleted files holding blocks the volume uses again
  uint64_t blocksCut = 0;        // those blocks, counted missing
  uint64_t blocksShared = 0;     // of them, blocks another deleted file's map names too
  uint64_t strayBlocks = 0;      // free blocks read as a removed folder's records
  uint64_t namedOtherwise = 0;   // deleted files a removed folder's record names otherwise, partial
  uint64_t amongWrittenOver = 0;  // deleted files filling their last block among ends written over
  bool strayBudgetSpent = false;  // free blocks left unread for the bound on what is read
  bool cancelled = false;
};

class CExt2QuickSearch : public IQuickFileSystemSearchController {
 public:
  CExt2QuickSearch();
  ~CExt2QuickSearch() override;
  CExt2QuickSearch(const CExt2QuickSearch&) = delete;
  CExt2QuickSearch& operator=(const CExt2QuickSearch&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* pBuilder) override { pTreeBuilder = pBuilder; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  // Reads through the volume's 512-byte view. 0, kExt2QuickMissingArgument or kExt2QuickNoVolume.
  uint32_t Search(IStorageDevice* pVolume, IProgress* pProgress) override;

  // The shared core: reports the root (to AddRootNode) and every node of the file system; with
  // marking, the blocks of every file are set in the used-block bits. With a target, nodes go to
  // AddEntry (node, target), else to AddFoundEntry. False when no root could be made.
  bool SearchFileSystem(const CExt2FileSystem& fs, IProgress* pProgress, bool marking, CSearchedPartitionInfo* target);

  const Ext2QuickSearchStats& GetStats() const { return stats; }
  const std::vector<bool>& GetUsedBlocks() const { return usedBlocks; }
  // The used-block bits of the last run, moved out (the search keeps none).
  std::vector<bool> TakeUsedBlocks() { return std::move(usedBlocks); }
  // The root the last run handed to the builder; null when the builder refused it or none was
  // made. The builder owns it.
  CFileSystemNode* GetRoot() const { return pRoot; }
  CSearchedPartitionInfo& GetPartition() { return partition; }

 private:
  struct Listing {
    uint32_t dir = 0;
    std::string name;
  };

  bool IsCancelled();
  void Progress();
  CFileSystemNode* CreateRoot(const CExt2FileSystem& fs);
  // Notes in inUse->shared the blocks every deleted inode's map names, before any file is built.
  void NoteSharedBlocks(const CExt2FileSystem& fs);
  // Blocks of deleted files read for the shape of a pointer block, at most kPointerShapeReads.
  static constexpr uint64_t kPointerShapeReads = uint64_t{1} << 16;
  // Blocks read as pointer blocks whose first gap is sought among earlier-deleted files' blocks.
  static constexpr uint64_t kEarlierSought = 64;
  struct PointerShapeReads {
    uint64_t read = 0;
    std::set<uint64_t> seen;
    std::vector<uint8_t> bytes;
    // Blocks that read as pointer blocks -> the blocks they name; blocks deleted inodes name as
    // their pointer blocks.
    std::map<uint64_t, std::vector<uint32_t>> found;
    std::set<uint64_t> pointers;
    // The deletion time of the file a found block was read for.
    std::map<uint64_t, uint32_t> dtimes;
  };
  // Notes in shape where a deleted file's free block reads as a pointer block, with the blocks it
  // names in the order an allocator gives them; true when the block is newly found so.
  bool NotePointerShape(const CExt2FileSystem& fs, uint64_t block, PointerShapeReads* shape);
  // Whether a block found in shape, of the deleted file whose data and pointer blocks are own
  // (sorted), shows itself the file's own bytes rather than a newer file's pointers.
  bool ShapeIsFilesOwn(const CExt2FileSystem& fs, uint64_t block,
                       const std::vector<uint32_t>& named,
                       const std::vector<std::pair<uint64_t, uint64_t>>& own);
  void ProcessInode(uint32_t n, const CExt2Inode& inode);
  // A deleted file that fills its last block has no tail whose bytes tell whether a newer file
  // wrote over it. When the deleted files whose blocks lie nearest below and above its own, and
  // any whose ends lie among its blocks, ending inside their last blocks, all had those blocks
  // written over (EndWrittenOver), a newer file was written through the free blocks on both
  // sides of it: it is marked kStateMayBeOverwritten, its bytes kept.
  void MarkIfAmongWrittenOver(CFileNode* node, uint32_t n, const CExt2Inode& inode);
  // Whether a deleted file's last block, noted in deletedEnds, is used by the volume again or
  // holds bytes that are not zero past the file's end; read once.
  bool EndWrittenOver(uint64_t block, uint32_t tail);
  void WalkDirectory(const CExt2Inode& dir, uint32_t dirNumber);
  void Join(uint32_t n, const std::string& name, uint32_t dir);
  // Names the node and hands it over (or destroys it); never touched afterwards.
  bool Place(CFileNode* node, uint32_t n, uint32_t dir, const std::string& name);
  bool Report(CFileNode* node);
  // Whether a is d or one of d's ancestors, by the parents this search has placed.
  bool IsAncestor(uint32_t a, uint32_t d) const;
  void ReportLostInodes();
  // Reads the free blocks of the groups that hold a deleted file a single record names (its
  // inode's group and its first block's), at most kStrayReadBytes of them, for blocks of removed
  // folders no folder walked holds: their records are noted as stray in deletedNames.
  void NoteStrayFolderBlocks();
  // A file several deleted records may name (Pick finds none) whose bytes are partial anyway:
  // some of its blocks hold other files' bytes now. Each record that fits it lists it under its
  // name, so that the file of each name is offered and none is written done; the node is used
  // or destroyed. False (the node untouched) when this is not such a file.
  bool ListUnderEveryRecord(CFileNode* node, uint32_t n);
  // Marks a deleted file kStateMayBeOverwritten where the record that names it is not the only
  // one: a removed folder's record names its inode otherwise (NamedOtherwise).
  void MarkIfNamedOtherwise(CFileNode* node, uint32_t n);
  // The folder a lost inode goes under: the folder whose slack held its name when that folder
  // was placed (or is the root) and the inode is not one of its ancestors; else the root.
  uint32_t LostInodeFolder(uint32_t n, bool directory) const;
  void LogStats() const;
  void DestroyPending();
  // What lies past the cut of a target whose claim the evaluation cut (none otherwise).
  void SetCut(const CExt2FileSystem& fs, const CSearchedPartitionInfo& target);
  const CExt2Cut* Cut() const {
    return cut.blocks != UINT64_MAX || cut.frontBlocks != 0 ? &cut : nullptr;
  }

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IProgress* pProgress = nullptr;
  CSearchedPartitionInfo* pTarget = nullptr;
  CFileSystemNode* pRoot = nullptr;
  bool marking = false;
  bool cancelled = false;
  CSearchedPartitionInfo partition;
  std::vector<bool> usedBlocks;
  // The volume's own bitmaps, for the deleted files' blocks; only while a search runs.
  std::unique_ptr<CExt2BlockBitmap> inUse;
  // The target's cut, and what the volume that cut it leaves free; only while a search runs.
  CExt2Cut cut;
  std::unique_ptr<CPastCutClusters> pastCut;
  std::unique_ptr<CPastCutClusters> front;

 protected:
  // The accepted volume the next target began inside (null: none); set by the complete search.
  CSearchedPartitionInfo* beganInside = nullptr;
  const CExt2FileSystem* fileSystem = nullptr;
  // Inodes met before any record named them, waiting for one.
  std::map<uint32_t, CFileNode*> pending;
  // Inodes a record named before the inode was met: the first listing wins.
  std::map<uint32_t, Listing> listed;
  // The directory each placed directory went under.
  std::map<uint32_t, uint32_t> parentOf;
  CExt2DeletedNames deletedNames;
  // Last block -> the bytes the file holds in it, of every deleted regular file (its inode free)
  // that ends inside its last block; and what EndWrittenOver found of those asked about.
  std::map<uint64_t, uint32_t> deletedEnds;
  std::map<uint64_t, bool> endsWrittenOver;
  CScanProgress progressRecord;
  // The bar's steps: one per inode the walk looks at, then the free-block read's share.
  uint64_t walkSteps = 0;
  uint64_t straySteps = 0;
  Ext2QuickSearchStats stats;
};

// The search the complete search runs on every confirmed partition: the same walk with the
// blocks of every reported file marked.
class CExt2CompleteSearch : public CExt2QuickSearch {
 public:
  // The root handed to the builder, or null. With a target, nodes go into that partition's
  // tree; without, into the scan's found tree.
  CFileSystemNode* SearchPartition(const CExt2FileSystem& fs, IProgress* pProgress, CSearchedPartitionInfo* target) {
    return SearchFileSystem(fs, pProgress, true, target) ? GetRoot() : nullptr;
  }
  // The volume (an accepted candidate of any kind, or null) the target's start lies inside.
  void SetBeganInside(CSearchedPartitionInfo* volume) { beganInside = volume; }
};

IQuickFileSystemSearchController* CreateExt2QuickSearch();
