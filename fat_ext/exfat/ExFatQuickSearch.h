// The deleted-file scan of one intact exFAT volume: the directory tree walked from the root,
// breadth first, every file entry set (live or deleted) reported to the directory-tree builder
// under a root named "exFAT", with runs in clusters counted from cluster 2.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fat_ext/exfat/ExFatFolderFollow.h"
#include "fat_ext/exfat/ExFatPartition.h"
#include "model/scan/SearchInterfaces.h"

class IDirecotryTreeBuilder;
class IProgress;
class IStorageDevice;

enum : uint32_t {
  kExFatQuickNoMemory = 0xEF0004,
  kExFatQuickMissingArgument = 0xEF0005,
  // Sector 0 could not be read or is not a valid exFAT boot sector for the device's sector size.
  kExFatQuickNoBootSector = 0xEF0015,
  // The boot sector was accepted but the root directory's first cluster could not be read;
  // nothing but the volume's root node was reported.
  kExFatQuickRootUnreadable = 0xEF0016,
  // The tree builder refused the volume's root node.
  kExFatQuickRootRefused = 0xEF0017,
};

// Entries the reader stepped over, by kind: the set they belonged to is lost, the walk goes on.
struct ExFatSkippedEntries {
  uint64_t badFile = 0;     // a file entry that failed its checks (its whole set is lost)
  uint64_t badStream = 0;   // a stream entry that failed its checks (size, cluster, reserved bytes)
  uint64_t badName = 0;     // a name entry that failed its checks
  uint64_t badLabel = 0;    // a volume-label entry that failed its checks
  uint64_t unknown = 0;     // an entry of a type the reader does not know
  uint64_t Total() const { return badFile + badStream + badName + badLabel + unknown; }
};

// Turns the 32-byte entries of directory clusters into file records. A record is complete only
// once all the name entries its file entry announced have arrived in order; anything out of
// order resets the reader, and parsing goes on.
class CExFatEntrySetReader {
 public:
  void SetGeometry(uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
  // False at the end-of-directory entry; the entries before it stand. An entry that fails its
  // checks or is of an unknown type is skipped and counted (with the set it belonged to): one
  // damaged set never costs the rest of its folder.
  bool ParseCluster(const uint8_t* buffer, size_t size, uint64_t sector);
  // Forgets the record under construction (a new directory starts).
  void Reset();
  std::vector<ExFatFileRecord>& Records() { return records; }
  const ExFatSkippedEntries& Skipped() const { return skipped; }
  // The first valid allocation-bitmap entry met (of the first bitmap), 0 / 0 when none.
  uint32_t BitmapFirstCluster() const { return bitmapFirst; }
  uint64_t BitmapLength() const { return bitmapLength; }
  // Whether a cluster read after a deleted folder's known ones holds that folder's entries: it
  // begins with a deleted file, stream or name entry that passes its checks, and most entries
  // before its end mark are such entries.
  bool IsDeletedFolderCluster(const uint8_t* buffer, size_t size) const;
  // How the clusters parsed so far ended: inside an entry set (and which entry comes next), or
  // between sets.
  ExFatSetCut Cut() const;
  // Whether a cluster may follow the ones parsed so far: when they ended inside a set, its first
  // entries complete that set and the whole set's checksum matches; when they ended between
  // sets, it begins a new one.
  bool Continues(const uint8_t* buffer, size_t size) const;
  // The first cluster the stream entry of the set under construction names (0: none read yet).
  uint32_t PendingFirstCluster() const { return count >= 2 ? record.firstCluster : 0; }
  // Takes the counts of entries skipped so far (a saved reader resumed keeps the walk's counts).
  void SetSkipped(const ExFatSkippedEntries& s) { skipped = s; }

 private:
  void Skip(uint64_t* kind, uint64_t sector);
  bool OnLabelEntry(const uint8_t* e);
  bool OnFileEntry(const uint8_t* e, uint64_t sector);
  bool OnStreamEntry(const uint8_t* e);
  bool OnNameEntry(const uint8_t* e);

  ExFatFileRecord record;
  uint32_t count = 0;     // entries of the set taken
  uint32_t expected = 0;  // secondary entries still expected
  uint32_t nameLength = 0;
  std::u16string units;   // the name's UTF-16 units over all name entries
  std::vector<uint8_t> setBytes;  // the entries of the set under construction, as read
  uint64_t position = 0;  // entries seen since the record was started
  std::vector<ExFatFileRecord> records;
  uint32_t sectorShift = 9;
  uint32_t clusterShift = 9;
  uint64_t sectorLimit = 0;
  ExFatSkippedEntries skipped;
  uint32_t bitmapFirst = 0;
  uint64_t bitmapLength = 0;
};

// Sectors read in all for removed folders' entry sets after the walks: the deleted-file scan stays
// a quick scan on a large volume (the complete scan reads every sector).
inline constexpr uint64_t kExFatRemovedFolderReads = uint64_t{1} << 18;

struct ExFatQuickSearchStats {
  uint64_t directoriesRead = 0;
  uint64_t clustersRead = 0;
  uint64_t entriesReported = 0;
  uint64_t readFailures = 0;  // directory clusters that could not be read (that folder ends)
  uint64_t deletedFolderClusters = 0;  // clusters found after a deleted folder's known ones
  bool allocationBitmap = false;       // the volume's allocation bitmap was read and kept
  uint64_t filesPastExtent = 0;        // files reaching past the partition's extent (partial)
  uint64_t entriesPastExtent = 0;      // entries read past the partition's extent (listed, partial)
  uint64_t removedFolderClusters = 0;  // clusters no walk reached whose later slots held sets
  uint64_t removedFolderSets = 0;      // the whole entry sets taken from them
  uint64_t olderLayoutClusters = 0;    // clusters no walk reached holding sets still in use
  uint64_t olderLayoutFiles = 0;       // the files listed from them, partial
  uint64_t removedFolderCutSets = 0;   // sets cut at their end whose clusters contest claims
  uint64_t removedFolderTailClusters = 0;  // clusters no walk reached holding a set's tail alone
  uint64_t removedFolderCutSetsJoined = 0;  // cut sets completed by such a cluster, listed
};

class CExFatQuickSearch : public IQuickFileSystemSearchController {
 public:
  CExFatQuickSearch();
  ~CExFatQuickSearch() override;

  void SetTreeBuilder(IDirecotryTreeBuilder* pBuilder) override { pTreeBuilder = pBuilder; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  // 0 when the volume was walked (to its end or until the user stopped); otherwise one of the
  // codes above, with nothing or only the root reported.
  uint32_t Search(IStorageDevice* pDevice, IProgress* pProgress) override;

  CExFatPartition& GetPartition() { return partition; }
  const ExFatQuickSearchStats& GetStats() const { return stats; }
  const ExFatSkippedEntries& GetSkipped() const { return reader.Skipped(); }

 private:
  // A directory waiting to be read: what its stream entry said, since its node belongs to the
  // tree builder once reported.
  struct QueuedDirectory {
    uint32_t firstCluster = 0;
    uint64_t size = 0;
    bool noFatChain = false;
    bool keepWhenNoFat = false;
    bool deleted = false;
    // Named by an entry read past the partition's extent: another volume's folder, whose clusters
    // count in that volume's numbering.
    bool pastExtent = false;
    uint32_t modifiedTime = 0;  // the folder entry's
    uint32_t createTime = 0;
    uint8_t modified10ms = 0;
    uint8_t create10ms = 0;
  };
  // kUnreadable: not even the first cluster could be read (the folder lists nothing).
  enum class DirRead { kDone, kUnreadable };

  uint32_t OpenVolume(IStorageDevice* device);
  bool CreateRoot();
  uint32_t WalkDirectories(IProgress* progress);
  DirRead ReadDirectory(const QueuedDirectory& dir, bool isRoot);
  bool ReadCluster(uint32_t cluster);
  void ReportDirectoryRecords(const QueuedDirectory& dir);
  void LoadAllocationBitmap();
  // A deleted folder read to the end of its known clusters without its end mark: read on once
  // the walk has met every folder it reaches, so that none of their clusters is taken for this
  // one's.
  struct OpenFolder {
    QueuedDirectory dir;
    uint32_t last = 0;            // its last cluster read
    CExFatEntrySetReader reader;  // the reader as that cluster left it (a set may go on)
    bool endsWithFolder = false;  // its last entry read is a folder's
    CExFatClusterStretches own;   // what its own files take
    uint32_t lastFile = 0;        // the first cluster of the last file its entries name
  };
  // Reads on a deleted folder whose chain is gone, by the rule both scans share: the free
  // clusters after its last known one, past those the walk's known files and folders take, while
  // they hold this folder's deleted entries; then reports what was found.
  void FollowDeletedFolder(OpenFolder& open);
  void DrainQueue(IProgress* progress, uint64_t* done, uint64_t* lastPercent);
  // A folder met: later deleted folders step over its clusters.
  void CoverFolder(const ExFatFileRecord& r);
  // The clusters of a deleted folder's own files from records[from] on (and the folders among
  // them), which its next cluster is not.
  void CoverOwnFiles(const std::vector<ExFatFileRecord>& records, size_t from,
                     CExFatClusterStretches* own);
  void ReportDeferred();
  // A removed folder's cluster that no walk reaches may still hold entry sets past its first
  // slots: a later file's last piece covers its start (the driver writes only the file's bytes),
  // and the rest is the folder's. Its deleted files are the only trace of what took the clusters
  // of earlier deleted files. Read are the first sector of each free cluster no walk read, and
  // the sector where each live file ends inside its last cluster; where a file entry shows (after
  // the live file's end), the cluster is read and its whole, checksum-true sets are listed under
  // a folder of their own, which the tree builder files among the lost files, and their files
  // contest the clusters they held. A free cluster whose first slot begins a whole set is a
  // removed folder's whose entry is gone (the walks read every folder they reach first).
  void ReadRemovedFolderSets(IProgress* progress);
  // A live file's last cluster, when it fills it only in part.
  void NoteLiveTail(const ExFatFileRecord& r, const std::vector<CDataRun>& runs);
  // The whole sets of the cluster in clusterBuffer from slot `from` on; the slot of the first
  // taken, UINT32_MAX when none was.
  uint32_t TakeRemovedFolderSets(uint32_t cluster, uint32_t from);
  // The files of the sets in reader, read from an older layout's folder cluster: listed among the
  // lost files, every run read as a stretch that counts missing; its folders are not followed.
  void ReportOlderLayoutRecords(uint32_t cluster);
  // The free clusters whose removed folder's sets were taken contest deleted files' claims on
  // them (heldByFolders), unless a deleted file's last piece fits before their first set.
  void HoldRemovedFolderClusters();
  // A set cut at the end of the removed folder's cluster in clusterBuffer (its names went into
  // the folder's next cluster, which nothing names): listed with the folder's sets where
  // TakeCutSetRest completes it, else no file is listed for it, but the clusters it held contest
  // deleted files' claims as a listed file's would.
  void HoldCutSetClusters(uint32_t cluster, uint32_t from);
  // The set cut at slot k of the removed folder's cluster in clusterBuffer, completed by the
  // cluster before the first one its stream entry names, where that cluster is free, opens with
  // the set's rest and holds after it either nothing (zeros) or the folder's next whole deleted
  // sets, and the whole set's checksum holds: its file goes into reader's records, the cluster is
  // the folder's (its sets after the rest are taken when the free clusters are read). False when
  // nothing completes it.
  bool TakeCutSetRest(uint32_t cluster, uint32_t k);
  // The free cluster in clusterBuffer, where it opens with the rest of a set whose file entry
  // alone ended an earlier removed folder's cluster (headsAlone): the stream entry there names
  // the cluster after this one first, and the whole set's checksum holds. The file is listed with
  // that folder's; the number of the rest's entries, 0 when no head is completed.
  uint32_t JoinHeadAlone(uint32_t cluster);
  // A set cut at the start of the removed folder's cluster in clusterBuffer (its stream and name
  // entries before the first whole set, at firstSet): the clusters its stream entry names
  // contest deleted files' claims, no file is listed for it. True when its stream entry's name
  // hash is that of its names: the slots before firstSet are the folder's entries. `at`: the
  // slot of its stream entry, where a later file's bytes before it cut off the set's head.
  bool ClaimCutSetTail(uint32_t firstSet, uint32_t at = 0);
  // Runs the open deleted folders and the folders they queue.
  void FollowOpenFolders(IProgress* progress, uint64_t* done, uint64_t* lastPercent);
  // A file's clusters past the partition's extent become past-cut runs (extentClusters); all of
  // them where `unproven` (its entry was read past the extent).
  void PlacePastExtent(CFileNode* node, bool unproven = false);
  // Whether an entry at `sector` lies past the partition's extent, where the volume's claim runs
  // on into what another volume may have written since.
  bool PastExtentSector(uint64_t sector) const;
  void LogWalkStats() const;
  void Report(IProgress* progress, uint64_t total, uint64_t done);

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IStorageDevice* pDevice = nullptr;
  CExFatPartition partition;
  CExFatEntrySetReader reader;
  CSearchedPartitionInfo record;
  std::vector<uint8_t> clusterBuffer;
  std::unordered_set<uint32_t> visited;
  std::deque<QueuedDirectory> queue;
  std::deque<OpenFolder> openFolders;
  CExFatFolderFollower follower;
  // What the folders met so far take.
  CExFatClusterStretches covered;
  // Deleted files met, reported at the end of the walk.
  struct DeferredFile {
    ExFatFileRecord record;
    int64_t parentId = 0;
    // A set whose names are lost: its clusters contest the others' claims, no file is listed.
    bool claimOnly = false;
    // Its entry was read past the partition's extent: listed with every run unproven, and it
    // contests no claim.
    bool pastExtent = false;
  };
  std::vector<DeferredFile> deferred;
  // The clusters deleted folders were read in: deleted files' claims on them are contested.
  std::vector<ExFatHeldStretch> heldByFolders;
  // Live files' last clusters that they fill only in part, with the bytes of them they fill.
  struct LiveTail {
    uint32_t cluster = 0;
    uint32_t used = 0;
  };
  std::vector<LiveTail> liveTails;
  // Free clusters no walk reached whose removed folder's sets were taken, with the slot of the
  // first set taken.
  struct RemovedCluster {
    uint32_t cluster = 0;
    uint32_t firstSlot = 0;
  };
  std::vector<RemovedCluster> removedClusters;
  // A removed folder's cluster that ends with a deleted set's file entry alone: its stream and
  // name entries, which name its clusters, opened the folder's next cluster.
  struct HeadAlone {
    uint32_t cluster = 0;
    uint8_t entry[32] = {};
  };
  std::vector<HeadAlone> headsAlone;
  // How many heads are kept, and how many joins are tried in all: each free cluster that opens
  // with a rest is matched against every head.
  static constexpr size_t kExFatHeadsAlone = 4096;
  static constexpr uint64_t kExFatHeadJoinChecks = uint64_t{1} << 20;
  uint64_t headJoinChecks = 0;
  // Clusters joined to a cut set whose rest the folder's next whole sets follow, with the number
  // of the rest's entries: those sets are taken when the free clusters are read.
  std::unordered_map<uint32_t, uint32_t> restsBeforeSets;
  uint32_t sectorShift = 9;
  uint32_t clusterShift = 9;
  uint64_t sectorLimit = 0;
  ExFatQuickSearchStats stats;
  // The heap's clusters inside the partition's extent when the device runs past it to the
  // volume's claim (a volume formatted larger than its partition); UINT64_MAX when the device is
  // the volume's extent.
  uint64_t extentClusters = UINT64_MAX;
};

IQuickFileSystemSearchController* CreateExFatQuickSearch();
