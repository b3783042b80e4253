// The one FAT directory walker of both FAT scans: it follows a directory's clusters, turns its
// 32-byte entries (long names included) into nodes under the directory's node, lays out each
// file's clusters, keeps the better of two directories that claim the same first cluster, pairs
// recycle-bin files and, on FAT32, revises the first cluster of deleted files whose entry lost
// its high word. The deleted-file scan drives it from the root down and reports what it lists;
// the complete search drives it over the directory clusters it saw and keeps the tree.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fat_ext/fat/FatClusterEstimate.h"
#include "model/nodes/Types.h"

class CFATDataRunList;
class CFATFileProperties;
class CFileNode;
class CFileSystemNode;
class ICarvedHeaderTest;
class IFATTable;
class IFileProperties;
class IStorageDevice;

// What the walker counts; each scan's statistics carry these.
struct FatWalkStats {
  uint64_t directoriesRead = 0;
  uint64_t revised = 0;            // deleted files whose runs moved to an estimated first cluster
  // Deleted FAT32 files whose neighbours suggested another 64K-cluster block, kept where their
  // entry says for want of evidence that the recorded cluster is wrong.
  uint64_t revisionsDeclined = 0;
  // Deleted folders whose clusters could not all be found: the entries of the clusters read were
  // listed ("deleted folders read in part").
  uint64_t deletedFoldersReadInPart = 0;
  // Deleted folders read on past their first cluster over the clusters the FAT shows free.
  uint64_t deletedFoldersFollowed = 0;
  // Entries whose first cluster lies past the volume's last cluster: not listed.
  uint64_t droppedPastVolumeEnd = 0;
  // Long names begun in the folder cluster read before that do not name the 8.3 entry that
  // follows them in the next one (its checksum or extension differs): the entry keeps its 8.3
  // name, or the part of the long name in its own cluster.
  uint64_t longNamesRefused = 0;
  // Files whose size is more than the whole volume holds, listed with the runs inside the volume.
  uint64_t largerThanVolume = 0;
  uint64_t overflowingFiles = 0;   // live files whose chain passes the partition: dropped
  uint64_t shortChains = 0;        // live files whose chain ends before their size: partial
  // Deleted files laid over the free clusters after their first one, clusters in use skipped.
  uint64_t deletedAroundLiveFiles = 0;
  // Deleted files whose first cluster a live file's chain now holds: listed, their bytes missing.
  uint64_t overwritten = 0;
  // Deleted files for which the free clusters ran out before their size: the rest is missing.
  uint64_t deletedCutShort = 0;
  // Deleted files laid over the free clusters after their first one past clusters in use that no
  // listed file or folder reaches: their clusters from there on are missing.
  uint64_t deletedPastUnheldClusters = 0;
  // Deleted files laid over the free clusters after their first one past clusters a listed file
  // or folder holds that is not shown older than they are: the holder may have taken the cluster
  // after they were removed, so their clusters from there on are missing.
  uint64_t deletedPastLaterHolders = 0;
  // Deleted files whose clusters a later deleted file was laid over, or a deleted folder's entries
  // were read from: those clusters are missing.
  uint64_t overlapped = 0;
  // Deleted files whose clusters a deleted file now overwritten in turn may have been written
  // over, which of the two was written later not shown: their bytes kept as read, listed as
  // partial.
  uint64_t mayBeOverwritten = 0;
  // Deleted files whose clusters hold another file's bytes at another offset in it (a copy of a
  // file rewritten whole, freed since): those clusters are missing.
  uint64_t copiedClusters = 0;
  // File entries read from the slack of live and deleted files' last clusters, left there by a
  // folder that held the cluster before: their files' clusters count as another deleted file's
  // would.
  uint64_t slackEntries = 0;
  // Live entries of a folder cluster read on its own (no entry and no "." names it) whose first
  // cluster the volume's FAT marks free: listed, their last cluster missing.
  uint64_t unplacedLiveEntries = 0;
  // Files listed from folder clusters past the partition's extent (SetExtentEnd): listed, none
  // of their bytes proven theirs.
  uint64_t pastExtentEntries = 0;
};

// The state bit of a folder node that stands for a folder cluster no entry names (a placeholder):
// any entry for the same first cluster replaces it.
constexpr uint8_t kFatStatePlaceholder = 8;

// How the walker tells its driver what it listed.
class IFatWalkListener {
 public:
  virtual ~IFatWalkListener() = default;
  // False once the user stopped the scan; the walk then ends.
  virtual bool ContinueWalk() { return true; }
  // The node was attached under its directory with its ids set.
  virtual void OnListed(CFileNode*) {}
  // The directory node is about to be destroyed (another entry for the same cluster won).
  virtual void OnDiscarded(CFileNode*) {}
};

class CFatDirectoryWalker {
 public:
  using NodeList = std::deque<CFileNode*>;

  struct Geometry {
    int kind = 2;                 // 0 FAT12, 1 FAT16, 2 FAT32
    uint64_t start = 0;           // first sector of the partition
    uint32_t sectorsPerCluster = 1;
    int64_t rootStart = -1;       // FAT12/16 root region; -1 when unknown
    uint32_t rootSectors = 0;
    uint32_t rootCluster = 0;     // FAT32 root
    bool fromBoot = false;        // the root directory is known
    uint64_t origin = 0;          // sector of cluster 2
    uint64_t totalSectors = 0;
    uint32_t clusterCount = 0;    // clusters 2 .. clusterCount + 1 exist
  };

  struct Options {
    // Live files of live directories become nodes (the complete search's tree); otherwise they
    // are only neighbours of the first-cluster revision.
    bool listLiveFiles = true;
    // Directories that claim a cluster another directory holds are reported with ReleaseTrace.
    bool traceDiscards = false;
    // The FAT was read from the volume: one that was not found answers every cluster free, which
    // then contradicts no entry.
    bool fatRead = true;
  };

  CFatDirectoryWalker(IStorageDevice* device, const Geometry& g, IFATTable* fat, FatWalkStats* stats,
                      IFatWalkListener* listener, const Options& options);
  ~CFatDirectoryWalker();
  CFatDirectoryWalker(const CFatDirectoryWalker&) = delete;
  CFatDirectoryWalker& operator=(const CFatDirectoryWalker&) = delete;

  // The root node; it is entered in the directory map under cluster 0 when enterInMap is set.
  void SetRoot(CFileSystemNode* r, bool enterInMap);
  // FAT12/16: the root region read whole; FAT32: the root cluster's chain. False when nothing
  // could be read or the root was refused.
  bool ParseRootDirectory(NodeList* list);
  // Sectors of the root-directory region seen by the complete search, read as one buffer so that
  // a long name across two of them stays whole.
  uint32_t ParseRootSectors(uint64_t first, uint32_t count);
  bool ParseDirectory(CFileNode* dir, uint32_t first, NodeList* list, bool bRootMode);
  // A deleted FAT32 directory that could not be read where its entry says: deletion may have
  // cleared the high word of its first cluster, so the blocks above are tried in turn.
  bool RetryHighWords(CFileNode* dir, NodeList* list);
  uint32_t ParseEntries(const uint8_t* buf, uint32_t len, CFileNode* dir, NodeList* list, NodeList* subs,
                        NodeList* own, bool bStopAtInvalid);
  // Runs of a file: a deleted one (bDeleted) over the free clusters from its first one, skipping
  // clusters in use; a live one through its chain, marking its clusters used. A deleted file
  // whose first cluster a chain holds gets one run of unknown place (its bytes are gone), unless
  // its entry was never deleted itself (it lies in a deleted folder) and that chain runs exactly
  // the file's length from there: then the chain is its own.
  CFATDataRunList* BuildRunList(uint32_t first, uint64_t size, bool bDeleted, bool bEntryDeleted = true);
  // Deleted files listed so far whose runs share clusters: the file written later keeps them, the
  // other one loses them to runs of unknown place (both when neither is later; between equal
  // times, a file below a deleted folder made in the other's first cluster is later). Free clusters
  // read as a deleted folder's entries are no deleted file's, nor are clusters that hold a copy of
  // another file's cluster (FatCopiedClusters.h).
  void SettleOverlaps();
  // One log line per kind of choice made, with its count.
  void LogSummary() const;
  // The chain mode of BuildRunList into a list of the caller's (empty); false where BuildRunList
  // gives null.
  bool ChainRuns(uint32_t first, uint64_t size, CFATDataRunList* runs);

  uint64_t ClusterToSector(uint32_t c) const {
    return geo.origin + static_cast<uint64_t>(c - 2) * geo.sectorsPerCluster;
  }
  bool InVolume(uint64_t c) const { return c >= 2 && c < uint64_t{geo.clusterCount} + 2; }
  // Clusters from `first` on lie past the partition's extent (a volume formatted larger than its
  // partition, read by the deleted-file scan): another volume may have written its own folders
  // there since, whose entries count clusters in that volume's numbering. A file listed from a
  // folder cluster there, or below a folder listed there, claims no cluster and keeps its bytes
  // only as stretches that count missing (partial, never done).
  void SetExtentEnd(uint32_t first) { extentEnd = first; }
  bool PastExtent(uint64_t c) const { return c >= extentEnd; }
  // The folder's entries are read as past the extent (a piece read there on its own).
  void MarkPastExtent(CFileNode* folder) { pastExtentFolders.insert(folder); }
  bool IsVisited(uint32_t c) const { return visited.count(c) != 0; }
  void MarkVisited(uint32_t c) { visited.insert(c); }
  // A free cluster read on its own as a later cluster of a lost folder, entries listed from it:
  // they were written there after any deleted file that claims it was freed, so no deleted file
  // keeps it. folder: the node its entries were listed under.
  void MarkLostFolderCluster(uint32_t c, CFileNode* folder);
  size_t VisitedCount() const { return visited.size(); }
  bool Stopped() const { return stopped; }
  std::map<uint32_t, CFileNode*>& Directories() { return directories; }
  std::vector<bool>& UsedClusters() { return used; }
  const Geometry& Geo() const { return geo; }
  uint32_t SectorSize() const { return sectorSize; }
  IStorageDevice* Device() const { return device; }

 private:
  void Revise(CFileNode* dir, NodeList& neighbours);
  bool HeaderKnown(uint32_t cluster);
  bool InRecycleBin(CFileNode* dir);
  CFileNode* MakeNode(const uint8_t* from, uint32_t length, bool inDeletedDir, uint32_t parentCluster,
                      uint32_t first);
  // ParseEntries' steps for one 8.3 entry at offset o of buf.
  // Where its entry set begins: at the long name that began at longStart (-1: none) when that name
  // is whole and names it, else at the entry itself (o). pieceAlone: buf is a piece read on its
  // own.
  uint32_t EntrySetStart(const uint8_t* buf, uint32_t o, int32_t longStart, bool pieceAlone);
  // An empty file (no cluster, size 0) listed under dir with no runs.
  void ListEmptyFile(const uint8_t* from, uint32_t setLength, CFileNode* dir, bool dirDeleted,
                     uint32_t dirCluster);
  // A file's runs laid out from its first cluster; false (the node destroyed) where none could be.
  // inLostCluster: the entry was read from a folder cluster no entry names (UnplaceLiveEntry);
  // pastExtent: from a folder read past the partition's extent (UnproveRuns).
  bool LayOutFile(CFileNode* node, bool entryDeleted, uint32_t first, CFileNode* dir, NodeList* own,
                  bool inLostCluster, bool pastExtent);
  // A directory entered in the directory map, unless the one there for its first cluster wins by
  // the duplicate rule (false, the node destroyed); a winner takes over the loser's children.
  bool AdmitDirectory(CFileNode* node, uint32_t first, CFileNode* dir, uint32_t dirCluster,
                      NodeList* list, NodeList* subs, NodeList* own, std::list<CFileNode*>* pending,
                      bool pieceAlone);
  // The node attached under dir with its ids set, its recycle-bin partner's names restored.
  void AttachListed(CFileNode* node, uint32_t first, CFileNode* dir, bool inBin,
                    std::list<CFileNode*>* pending);
  enum class Layout { kPlain, kAroundLive, kOverwritten, kCutShort };
  // A live entry of a folder cluster read on its own whose first cluster the FAT marks free
  // contradicts the volume: the cluster is an older layout's or a format's leftover, whose
  // numbering nothing proves. Its runs laid over free clusters lose their last cluster to a run
  // of unknown place, so that the file is written but never counted complete
  // (FatUnplacedEntries.cpp).
  void UnplaceLiveEntry(CFileNode* dir, CFATFileProperties* props);
  // Every run of a file listed past the extent becomes a stretch that counts missing, read where
  // it lay (the past-cut run kind).
  static void UnproveRuns(CFATFileProperties* props);
  // Whether first begins a chain (no entry of the FAT points at it) that ends after exactly the
  // clusters size bytes take.
  bool ChainFitsSize(uint32_t first, uint64_t size, uint64_t clusterBytes);
  CFATDataRunList* DeletedRuns(uint32_t first, uint64_t size, bool entryDeleted);
  // A deleted folder's chain is freed: after its last cluster read (full, no end mark), the next
  // free cluster that no file of the folder was laid over and that holds entries without beginning
  // a folder of its own continues it.
  bool FollowFreeClusters(CFileNode* dir, uint32_t last, bool deletedEntriesOnly, NodeList* list, NodeList* subs,
                          NodeList* own, uint32_t* carried, bool* endOfFolder);
  // Whether the cluster read after `carried` bytes of a long name cut at the end of the cluster
  // before (bytes holds both) begins as that one ended: the cut name completed by long-name entries
  // and the 8.3 entry its checksum names, or, with nothing cut, a whole entry set of its own.
  static bool EntrySetContinues(const uint8_t* bytes, uint32_t carried, uint32_t length);
  // Whether the candidate cluster lies after the first clusters of most files the folder's last
  // piece read lists: a folder grows once its clusters are full, after those files were written.
  bool AfterLastPieceFiles(uint32_t cluster, const NodeList& own, const NodeList& subs) const;
  // With nothing cut at the end of the folder's last cluster, any cluster of whole entry sets
  // begins as it ended; such a candidate continues the folder only where the free clusters passed
  // between the end of what the last piece's files and subfolders reached and the first of the
  // candidate's own files, none of them its files' clusters, are no more than that stretch (files
  // of other folders written between the folder's own). Further on it is as likely a later
  // cluster of a removed folder whose first ones are gone; its files are left to the lost files.
  bool WithinLastPieceStretch(uint32_t last, uint32_t candidateCluster, const uint8_t* candidate,
                              uint32_t clusterBytes, const std::vector<uint32_t>& passed,
                              const NodeList& own, const NodeList& subs) const;
  // A deleted folder filled in turns with another one removed with it (the other's files lie
  // between the first clusters of the files this folder's last piece lists) that ended, with an end
  // mark, in a cluster between this folder's last one and the candidate: the writer's turns over
  // the two folders stopped there. Where the candidate's files all came after the other folder's
  // last one, and free clusters that no file of the two folders holds lie between the other's last
  // cluster and the candidate's first file (a writer going on with this folder alone writes its
  // next file right after), nothing of the disk tells a later cluster of this folder from an
  // older removed tree's cluster that survived past the end of what was written over it; its files
  // are left to the lost files rather than listed here. The other folders are those of `ended`:
  // the deleted folders walked before this one, or the ended clusters passed on the way to the
  // candidate (NoteEndedCluster), for a folder walked before its own subfolders that took turns
  // with it.
  struct EndedFolder;
  bool TurnsEndedBefore(uint32_t last, uint32_t candidateCluster, const uint8_t* candidate,
                        uint32_t clusterBytes, const NodeList& own,
                        const std::vector<EndedFolder>& ended) const;
  // A deleted folder whose last piece's files were written in turns with others (clusters that
  // are none of the folder's own files or clusters lie between their first clusters) and one of
  // whose subfolders made below the candidate has its first cluster taken again by a live file:
  // that subfolder's later clusters, and where it ended, are gone with it, so the turn rule above
  // has nothing to compare against. A writer that went on with the two folders in turns may have
  // stopped anywhere past this folder's last cluster; a candidate of whole entry sets is as
  // likely an older removed tree's cluster, and its files are left to the lost files.
  bool TurnsWithLostSubfolder(uint32_t candidateCluster, uint32_t clusterBytes, const NodeList& own,
                              const NodeList& subs) const;
  // The span [lo, hi] of the first clusters of the files the folder's last piece lists (own, from
  // lastPieceOwn); false where fewer than one lies in the volume.
  bool LastPieceSpan(const NodeList& own, uint32_t* lo, uint32_t* hi) const;
  // Whether a deleted folder walked before this one refused the candidate as lying past the
  // stretch its last piece reached, while its last piece's files were written in turns with this
  // folder's (the two spans of first clusters overlap). Two full folders filled in turns both
  // look for their next cluster past the same files, and the first cluster of whole entry sets
  // after them reads alike as either one's: nothing of the disk tells which folder grew into it,
  // so neither takes it and its files are left to the lost files.
  bool RefusedByTurnsPartner(uint32_t candidateCluster, const NodeList& own) const;
  // A free cluster of another folder's later entries, its first sector read (bytes), that ends
  // with an end mark: that folder ended there, listing the files it names (none of its earlier
  // clusters known). Added to out as an ended folder whose last cluster is `cluster`.
  void NoteEndedCluster(uint32_t cluster, const uint8_t* bytes,
                        std::vector<EndedFolder>* out) const;
  // Whether the file lies below a deleted folder whose first cluster, read with its dot entries,
  // is `cluster`.
  bool BelowFolderAt(CFileNode* file, uint32_t cluster) const;
  // Which of two deleted files of equal times was written later, where the disk proves it: a
  // deleted folder whose dot entries stand in one file's first cluster was made after that file
  // was freed, and so were the files below it (above 0: a, below 0: b, 0: not proven).
  int MadeAfterFreed(CFileNode* a, CFileNode* b) const;
  // Whether the file lies below a folder, live or deleted, whose first cluster is `cluster`.
  static bool BelowAnyFolderAt(CFileNode* file, uint32_t cluster);
  // The clusters a deleted file whose first cluster a live chain holds may have been written
  // over: its first and those the same chain runs on through straight after it, then the free
  // clusters after them, as far as its size reaches (overwrittenReaches).
  void NoteOverwrittenReach(CFileNode* node, uint32_t first, uint64_t size);
  // The file entries left in the slack of live files' last clusters (liveFiles), and of deleted
  // files' last clusters as laid out (those not listed as deleted files already): a folder held
  // the cluster before the file took it, and its entries place files that were written over the
  // free clusters of their time, as deleted files were. Each becomes a reach of its own
  // (overwrittenReaches), its layout that of a deleted file. Read only while deleted files are
  // listed, bounded by kSlackBudget.
  void NoteSlackEntries();
  // Every used entry (up to the first end mark) is a deleted one.
  static bool OnlyDeletedEntries(const uint8_t* bytes, uint32_t length);
  // The next free cluster after c outside claimed and not read as a folder; 0 when the budget of
  // clusters looked at runs out first.
  uint32_t NextFreeFolderCluster(uint32_t c, const std::vector<std::pair<uint64_t, uint64_t>>& claimed,
                                 uint64_t* budget);
  // Clusters that the chains of the live files and folders met reach, and the clusters in use of
  // the deleted files' runs (FatUnheldClusters.cpp).
  std::vector<bool> HeldClusters() const;
  // Of each deleted file laid over the free clusters around clusters in use (laidAroundInUse, by
  // index in deletedFiles), the place in the file of the first cluster laid past an in-use one that
  // nothing held reaches: those clusters are no longer known to be its own.
  // Where the holder is known but not shown older than the file (HolderTimes), the cut is the
  // same, and the file's index goes to `laterHeld`.
  std::map<size_t, uint64_t> UnheldCuts(std::set<size_t>* laterHeld);
  // Adds a live file met to liveFiles and its times to liveFileTimes and oldestLiveEntryIn.
  void NoteLiveFile(uint32_t first, uint64_t size, FILETIME write, FILETIME creation,
                    uint32_t folder);
  // Of the clusters asked for, the write and creation times of the entry whose chain reaches
  // each first, in the order HeldClusters marks them: a live file, a live folder, a deleted file
  // left with its chain. Clusters held with no entry to tell a time (the FAT32 root folder's,
  // those only read as a folder's) are left out.
  std::unordered_map<uint32_t, std::pair<FILETIME, FILETIME>> HolderTimes(
      const std::unordered_set<uint32_t>& asked) const;
  // The file's clusters from the place `at` on become a run of unknown place.
  void CutRunsAt(CFileNode* node, uint64_t at);
  // Of each deleted file (its index in deletedFiles), the clusters holding a copy of another
  // file's cluster (FatCopiedClusters.h).
  std::map<size_t, std::vector<uint32_t>> CopiedClusters();
  // A run of a deleted file's clusters as laid out, [start, end) in run clusters, for
  // SettleOverlaps; `file` indexes deletedFiles.
  struct Piece {
    int64_t start;
    int64_t end;
    size_t file;
  };
  // Deleted files joined into groups (by index into deletedFiles).
  class FileGroups {
   public:
    explicit FileGroups(size_t count) : parent(count) {
      for (size_t i = 0; i < count; ++i) parent[i] = i;
    }
    size_t Find(size_t i) {
      while (parent[i] != i) i = parent[i] = parent[parent[i]];
      return i;
    }
    void Join(size_t a, size_t b) { parent[Find(a)] = Find(b); }

   private:
    std::vector<size_t> parent;
  };
  // Deleted files that shared clusters with nothing to tell which was written later may have been
  // written in turns, each over the free clusters of its time: together they reached as many free
  // clusters, from the first of theirs on, as all of them needed, past where their guessed runs
  // end. The clusters in that reach of every other deleted file not shown written after all of
  // them (by its time, or by a folder made in a freed first cluster: shownLater) may hold their
  // bytes: those written before all of them lose those clusters (returned by file index), the
  // others keep their bytes but are marked (unordered). Pieces rise in order of start; those
  // past the deleted files' indices are overwritten files' reaches and take no part.
  std::map<size_t, std::vector<std::pair<int64_t, int64_t>>> GroupReachLosses(
      const std::vector<Piece>& pieces, FileGroups& groups, const std::set<size_t>& shownLater,
      std::set<size_t>* unordered);
  void NoteLayout(CFileNode* dir, const char* name, uint64_t first);
  void Note(uint64_t* count, const char* what, CFileNode* dir, const char* name, uint64_t value);
  bool CreationSeconds(uint64_t t, int64_t* out);

  IStorageDevice* device;
  Geometry geo;
  IFATTable* fat;
  FatWalkStats* stats;
  IFatWalkListener* listener;
  Options options;
  uint32_t sectorSize = 512;
  uint64_t volumeBytes = 0;
  bool stopped = false;
  std::map<uint32_t, CFileNode*> directories;
  std::unordered_set<uint32_t> visited;
  // Clusters free in the FAT that a folder walk read as a folder's, and the lost folder pieces
  // the scans read on their own (a deleted file whose bytes read as entries loses such a
  // cluster: partial, never another folder's entries written as its bytes).
  std::unordered_set<uint32_t> freedFolderClusters;
  // The folder each of those clusters' entries were listed under, kept by what names it rather
  // than by its node, and found again only where it is used (FreedFolderOwner): a folder the
  // directory map holds by the map's key, its first cluster (a folder that replaces it there
  // takes its clusters with the key, and one that leaves the map owns nothing any more); the
  // few the map never holds (the root of a walk that keeps it out, the folders the scans make
  // for free clusters read on their own) by the node, which lives as long as the walk's tree.
  std::unordered_map<uint32_t, uint32_t> freedFolderOwnerKeys;
  std::unordered_map<uint32_t, CFileNode*> freedUnmappedOwners;
  // A free folder cluster read as the folder's (freedFolderClusters and its owner).
  void NoteFreedFolderCluster(uint32_t c, CFileNode* folder);
  // The live folder whose entries the freed cluster held, or null.
  CFileNode* FreedFolderOwner(uint32_t c) const;
  // Deleted files whose guessed runs cross a free cluster a folder grew into, joined with the
  // folder's own deleted files that nothing orders against them (SettleOverlaps).
  void JoinAcrossFolderClusters(const std::vector<std::pair<size_t, uint32_t>>& crossings,
                                FileGroups* groups, uint64_t* compared);
  // The deleted files (indices) JoinAcrossFolderClusters joined, while SettleOverlaps runs.
  std::set<size_t> joinedAcrossFolders;
  // First clusters, free in the FAT, read as a deleted folder's (its dot entries there).
  std::unordered_set<uint32_t> freedFolderFirsts;
  std::vector<bool> used;
  // Clusters some FAT entry points at (the inner clusters of chains), read once when first asked.
  std::vector<bool> chained;
  CFileSystemNode* root = nullptr;
  std::vector<uint8_t> headerBuffer;
  std::vector<uint8_t> folderBuffer;
  // A copy of the entries ParseEntries reads, where entry sets behind an end mark read deleted.
  std::vector<uint8_t> endedSetsBuffer;
  // Bytes at the head of the buffer ParseEntries reads that came from the cluster read before
  // (a long name that cluster ended with).
  uint32_t carriedBytes = 0;
  // Where the files and subfolders of the folder piece read last begin in folderOwn/folderSubs.
  size_t lastPieceOwn = 0;
  size_t lastPieceSubs = 0;
  // A folder's subfolders and files while it is walked (kept between walks for their room).
  NodeList folderSubs;
  NodeList folderOwn;
  // Neighbour nodes made for live entries that are not listed; freed after each folder.
  std::vector<CFileNode*> neighbourOnly;
  std::unique_ptr<ICarvedHeaderTest> headerTest;
  bool revise = false;
  // Whether each directory read so far lies in a recycle bin, so that no folder walks up to the
  // root again; emptied whenever a directory node is replaced (its subtree moves).
  std::unordered_map<CFileNode*, bool> recycleBinCache;
  // Creation times as calendar seconds, by FILETIME: the C library's conversion looks the time
  // zone up on every call, and every folder with a deleted file converts all its neighbours.
  std::unordered_map<uint64_t, std::pair<bool, int64_t>> secondsCache;
  Layout lastLayout = Layout::kPlain;
  uint64_t probes = 0;  // free clusters read looking for deleted folders' next clusters
  // The deleted folders walked so far that ended with an end mark: the last cluster read and the
  // clusters [first, end) the files they list were laid over from their first, in order
  // (TurnsEndedBefore).
  struct EndedFolder {
    uint32_t last;
    std::vector<std::pair<uint64_t, uint64_t>> files;
  };
  std::vector<EndedFolder> endedDeletedFolders;
  // Candidates a deleted folder walked before refused as past its last piece's stretch, with the
  // span of first clusters of that piece's files (RefusedByTurnsPartner).
  struct RefusedCandidate {
    uint32_t cluster;
    uint32_t lo;
    uint32_t hi;
  };
  std::vector<RefusedCandidate> refusedCandidates;
  // The last cluster FollowFreeClusters read as the folder's.
  uint32_t followedLast = 0;
  // Every deleted file listed, for SettleOverlaps (nodes stay in the walk's tree until it ends).
  std::vector<CFileNode*> deletedFiles;
  // Deleted files laid over the free clusters after their first one with clusters in use skipped.
  std::unordered_set<const CFileNode*> laidAroundInUse;
  // First cluster and size of every live file met, for the copied clusters of SettleOverlaps.
  std::vector<std::pair<uint32_t, uint64_t>> liveFiles;
  // Write and creation time of each of liveFiles, in its order.
  std::vector<std::pair<FILETIME, FILETIME>> liveFileTimes;
  // Of each live folder (by first cluster), the oldest write and creation time of the live files
  // listed in it: its first cluster was in use before any of them was written.
  std::unordered_map<uint32_t, std::pair<FILETIME, FILETIME>> oldestLiveEntryIn;
  // Deleted files whose first cluster a live chain holds now, with the clusters they may have
  // been written over (NoteOverwrittenReach): such a file was laid over the clusters free when it
  // was written, earlier deleted files' among them, and though its own bytes are no longer known
  // to be there, the earlier files' bytes are not either (SettleOverlaps).
  // An entry read from a live file's slack (NoteSlackEntries) has no node: its times and size
  // stand for it.
  struct OverwrittenReach {
    CFileNode* node;
    uint32_t first;
    std::vector<std::pair<int64_t, int64_t>> runs;  // [start, end) in run clusters
    FILETIME writeTime = 0;
    FILETIME creationTime = 0;
    uint64_t size = 0;
  };
  std::vector<OverwrittenReach> overwrittenReaches;
  // The first cluster past the partition's extent (SetExtentEnd); none by default.
  uint64_t extentEnd = UINT64_MAX;
  // Folders whose entries were read past the extent, and the folders listed below them.
  std::unordered_set<const CFileNode*> pastExtentFolders;
  // Log lines written per kind of choice; a hostile volume must not flood the log.
  std::map<const uint64_t*, uint64_t> logged;
};

// The runs of a deleted file of `size` bytes from firstCluster: consecutive clusters up to
// lastCluster, skipping those marked bad, in clusters counted from cluster 2. Null when there
// are none (a file of size 0, a first cluster outside 2 .. lastCluster).
CFATDataRunList* BuildDeletedRuns(IFATTable* fat, uint32_t firstCluster, uint64_t size, uint64_t clusterBytes,
                                  uint32_t lastCluster);

// The duplicate-folder rule: below 0 when the added entry should replace the existing folder for
// the same first cluster, 0 or above when the existing one stays. Placeholders (state bit 8) lose
// to real entries, deleted folders to live ones, the later write time wins between two deleted
// ones; two live folders keep the first (an error line).
int32_t CompareFatDirectoryEntries(IFileProperties* existing, IFileProperties* added);
