// The complete search for exFAT volumes that no partition table describes. Every sector of the
// device passes once and is classified as a boot sector, the start of a FAT, the start of an
// up-case table or a sector of directory entries. Boot sectors become candidates at once;
// directory sectors are gathered into directory records (one per directory cluster seen) from
// which the candidate store confirms, corrects or invents candidates: a root directory placed by
// its up-case table or its own entries, a directory placed by one of its subdirectories, a single
// directory placed just before its first file. Each hypothesis is verified by walking the
// subdirectory tree it implies through the records seen. At the end the candidates are resolved
// into partitions owning their records, and the trees of the accepted ones are rebuilt from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatPartition.h"
#include "model/scan/FileTypeSampleList.h"
#include "model/scan/SearchInterfaces.h"

class CFileNode;
class CFileSystemNode;
class CRawResultStore;
class IDirecotryTreeBuilder;
class IStorageDevice;

// Evidence the search keeps for the whole walk is bounded: a disk full of sectors that look like
// directories, boot sectors or split entry sets would otherwise exhaust memory. Past each bound
// the evidence is dropped, counted, and logged once.
inline constexpr uint64_t kExFatRecordLimit = 500000;      // directory records
inline constexpr uint64_t kExFatFileRecordLimit = 4000000;  // file entry records in all of them
inline constexpr uint64_t kExFatSplitLimit = 100000;        // stored heads, and stored tails
inline constexpr uint64_t kExFatUpcaseLimit = 100000;       // up-case table sightings
inline constexpr uint64_t kExFatBootLimit = 4096;           // candidates, for boot sectors to add to

// Flags of a directory record.
enum : uint32_t {
  kExFatRecLabel = 1,
  kExFatRecBitmap = 2,
  kExFatRecUpcase = 4,
  kExFatRecContinuation = 8,
  kExFatRecSplitHead = 16,
  kExFatRecClaimed = 32,
};

// Flags of a candidate partition.
enum : uint32_t {
  kExFatCandMain = 0x80000000u,
  kExFatCandBackup = 0x40000000u,
  kExFatCandRoot = 0x10000000u,
  kExFatCandPair = 0x08000000u,
  kExFatCandSingle = 0x02000000u,
  kExFatCandFat1 = 1,
  kExFatCandFat2 = 2,
};

// One directory cluster seen (it may span several sectors, or several clusters of a directory
// laid out contiguously).
struct CExFatDirectoryRecord {
  std::vector<ExFatFileRecord> live;     // sorted by first cluster
  std::vector<ExFatFileRecord> deleted;  // in order of arrival
  std::set<uint32_t> subdirectories;     // first clusters of live subdirectories
  uint32_t lowestFirst = kExFatClusterEnd;
  uint32_t highestFirst = 0;
  // Cluster size bounds: bytes while collecting, sectors per cluster after Finalize.
  uint32_t lowerBound = 512;
  uint32_t upperBound = 0x2000000;
  uint64_t firstSector = UINT64_MAX;
  uint32_t sectorCount = 0;
  uint32_t flags = 0;
  uint32_t lowestRoot = 2;
  uint32_t bitmapClusters = 0;
  uint32_t bitmapFirst = 0;   // the allocation bitmap entry's first cluster (0: none seen)
  uint64_t bitmapLength = 0;  // and its length in bytes
  uint32_t upcaseFirst = 0;
  uint64_t upcaseLength = 0;
  std::u16string label;
  CExFatDirectoryRecord* next = nullptr;
  CExFatDirectoryRecord* previous = nullptr;

  bool HasFiles() const { return !live.empty() || !deleted.empty(); }
  bool IsRoot() const { return (flags & 7) == 7; }
  bool IsContinuation() const { return previous != nullptr || (flags & kExFatRecContinuation) != 0; }
  bool IsClaimed() const { return (flags & kExFatRecClaimed) != 0; }
  size_t FileCount() const { return live.size() + deleted.size(); }
  void Finalize(uint32_t sectorShift);
};

class CExFatCompleteSearch;

class CExFatPartitionEx : public CExFatPartition {
 public:
  CExFatPartitionEx() = default;
  // Weight, match count and the base fields, once the partition is resolved.
  void Finalize(uint32_t sectorSize);
  bool Contains(const CExFatDirectoryRecord& r) const;
  // Unaligned and aligned directory sectors of the partition's records.
  void NoteDirectorySector(uint64_t sector);
  void Claim(CExFatDirectoryRecord* r, uint32_t value);

  uint32_t flags = 0;
  uint32_t numberOfFats = 0;
  uint32_t fatLength = 0;
  uint64_t fatOffset = 0;
  std::set<CExFatDirectoryRecord*> attached;
  std::set<uint64_t> alignedSectors;
  std::set<uint64_t> unalignedSectors;
  std::map<uint64_t, uint32_t> claimed;  // record first sector -> value
};

// Candidate order: higher flags first; equal flags, more attached records first.
bool ExFatPrecedesInList(const CExFatPartitionEx* a, const CExFatPartitionEx* b);

class CExFatCandidateStore {
 public:
  CExFatCandidateStore();
  ~CExFatCandidateStore();
  CExFatCandidateStore(const CExFatCandidateStore&) = delete;
  CExFatCandidateStore& operator=(const CExFatCandidateStore&) = delete;

  void SetGeometry(uint32_t sectorSize, uint64_t totalSectors);
  void AddBootSector(uint64_t sector, const uint8_t* bytes);
  void OnFatStart(uint64_t sector);
  void NoteUpcaseTable(uint64_t sector);
  // Takes the record (owned from here on).
  void InsertRecord(std::unique_ptr<CExFatDirectoryRecord> record, uint64_t head, uint64_t tail);
  void MaybeAnalyze(uint64_t sector);
  void AnalyzeNext();
  void CollectCandidates(std::vector<CSearchedPartitionInfo*>* out);
  // Resolves everything into partitions, appended to out (owned by out's holder from then on).
  void GroupCandidates(std::vector<std::unique_ptr<CExFatPartitionEx>>* out);
  void Clear();

  CExFatDirectoryRecord* FindRecordBySector(uint64_t sector) const;
  // The file entry set seen at `location` (the sector of its file entry) with that first cluster,
  // length and name; null when no record holds it.
  const ExFatFileRecord* FindFileRecord(uint64_t location, uint32_t firstCluster,
                                        uint64_t dataLength, const std::string& name) const;
  // Whether p is one of the candidates the store holds now.
  bool HoldsCandidate(const CSearchedPartitionInfo* p) const;
  size_t RecordCount() const { return all.size(); }
  size_t CandidateCount() const { return current.size(); }
  size_t RejectedCount() const { return rejected.size(); }
  const std::vector<std::unique_ptr<CExFatPartitionEx>>& Candidates() const { return current; }
  size_t UpcaseSightings() const { return upcase.size(); }
  uint64_t DroppedUpcase() const { return droppedUpcase; }
  uint64_t DroppedBoot() const { return droppedBoot; }

  // ---- steps, public for the tests that drive them ----
  uint32_t VerifyTree(CExFatDirectoryRecord* r, uint64_t heap, uint32_t spc, std::vector<CExFatDirectoryRecord*>* out,
                      uint32_t minimum);
  void TrimCandidates();
  static constexpr size_t kTrimAbove = 1024;
  static constexpr size_t kTrimTo = 512;

 private:
  using Key = std::pair<uint64_t, uint32_t>;
  CExFatPartitionEx* FindCandidate(uint64_t heap, uint32_t spc) const;
  // A new candidate, held aside until Enter puts it into the index and the list.
  CExFatPartitionEx* MakeCandidate(uint64_t heap, uint32_t spc, uint32_t flags);
  void Enter(CExFatPartitionEx* p);
  void DropPending(CExFatPartitionEx* p);
  void Forget(CExFatPartitionEx* p);
  void SortCandidates();
  void DeleteCandidate(CExFatPartitionEx* p);
  bool TryExistingCandidates(CExFatDirectoryRecord* r);
  void PairDirectories(CExFatDirectoryRecord* r, CExFatDirectoryRecord* other, uint32_t minimum);
  void GuessRootByUpcase(CExFatDirectoryRecord* r);
  void GuessRootByGeometry(CExFatDirectoryRecord* r);
  void OfferGeometry(uint64_t heap, uint32_t spc, uint32_t clusterCount, uint32_t rootCluster,
                     std::vector<CExFatPartitionEx*>* list, bool* confirmed);
  void GuessFromDirectory(CExFatDirectoryRecord* r);
  void AdoptCandidates(const std::vector<CExFatPartitionEx*>& list, CExFatDirectoryRecord* r);
  void AttachChain(CExFatPartitionEx* p, CExFatDirectoryRecord* r);
  void ResolveCandidates();
  void TryAttach(CExFatPartitionEx* p, CExFatDirectoryRecord* r);
  void ClaimRecords(CExFatPartitionEx* p);
  void ClaimDeletedFolders(CExFatPartitionEx* p);
  void Reject(CExFatPartitionEx* p);
  // A boot sector 12 sectors into a boot region is the backup; read as a main boot sector it puts
  // the heap 12 sectors on. Where the backup reading finds more of the volume's own structures at
  // its places (its FATs, a root directory at its root cluster, that root's up-case table) than
  // the main reading of the same sector, the main reading is rejected.
  uint32_t BootEvidence(const CExFatPartitionEx& p) const;
  void RejectShiftedReadings();
  bool CheckFileClusters(const std::vector<CExFatDirectoryRecord*>& records, uint32_t start, uint32_t spc);
  bool IsOwnClusterBeforeFiles(CExFatDirectoryRecord* r, uint64_t heap, uint32_t spc);
  void ClampVolume(CExFatPartitionEx* p) const;

  std::vector<CExFatDirectoryRecord*> working;                  // A
  std::vector<std::unique_ptr<CExFatDirectoryRecord>> all;       // B (owner)
  std::map<uint64_t, CExFatDirectoryRecord*> bySector;           // B's index
  size_t cursor = 0;
  uint64_t horizon = 0;
  std::map<Key, CExFatPartitionEx*> index;                      // D
  std::vector<std::unique_ptr<CExFatPartitionEx>> rejected;      // E (owner)
  std::set<Key> rejectedKeys;
  std::vector<std::unique_ptr<CExFatPartitionEx>> current;       // F (owner)
  std::vector<std::unique_ptr<CExFatPartitionEx>> resolved;      // G
  std::set<uint64_t> upcase;                                     // H
  std::vector<std::unique_ptr<CExFatPartitionEx>> pending;       // made, not yet entered
  std::multiset<uint64_t> fatPositions;  // where the boot-made candidates expect their FATs
  uint32_t sectorSize = 512;
  uint64_t totalSectors = 0;
  uint64_t droppedUpcase = 0;
  uint64_t droppedBoot = 0;
};

// Builds directory records from the sectors the controller hands over in ascending order.
class CExFatDirectoryCollector {
 public:
  void Init(uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
  // False keeps the current record open for the next sector. avail: bytes readable from bytes
  // (at least the sector; the two following sectors when the device has them).
  bool ParseSector(uint64_t sector, const uint8_t* bytes, size_t avail);
  // The finished current record when it has files or is a root directory.
  std::unique_ptr<CExFatDirectoryRecord> Flush();
  // A sector whose first entry ends the walk: an open record without files is forgotten.
  void EndWithoutEntries();
  void Clear();
  // The tail sector linked to a head sector, the head sector linked to a tail sector (-1 none).
  uint64_t TailOf(uint64_t head) const;
  uint64_t HeadOf(uint64_t tail) const;

  uint64_t DroppedRecords() const { return droppedRecords; }
  uint64_t DroppedSplits() const { return droppedSplits; }
  uint64_t DroppedFiles() const { return droppedFiles; }
  // File, stream and name entries inside a directory that failed their checks and were stepped
  // over (the set they belonged to is lost, the rest of the directory read).
  uint64_t SkippedEntries() const { return skippedEntries; }
  void SetRecordBudget(uint64_t records, uint64_t files) {
    recordBudget = records;
    fileBudget = files;
  }
  size_t StoredHeads() const { return heads.size(); }
  size_t StoredTails() const { return tails.size(); }

 private:
  struct Accumulator {
    uint32_t count = 0;
    uint32_t expected = 0;
    uint32_t nameLength = 0;
    ExFatFileRecord record;
    std::u16string units;
    void Clear() { *this = Accumulator{}; }
  };
  void StartEntrySet(const uint8_t* e, uint64_t sector);
  void AddStream(const uint8_t* e, bool firstInSector);
  void AddName(const uint8_t* e, bool firstInSector);
  void CommitEntrySet();
  void SetLabel(const uint8_t* e);
  void SetBitmap(const uint8_t* e);
  void SetUpcase(const uint8_t* e);
  bool JoinSplitHead(const uint8_t* e, uint32_t entriesLeft, uint64_t sector, size_t availAfter);
  void JoinSplitTail(uint64_t sector, const uint8_t* bytes, size_t avail);
  bool TryJoin(uint64_t location, const std::vector<uint8_t>& head, const uint8_t* tail, size_t tailBytes);
  CExFatDirectoryRecord& Current();
  void NoteLimit(const char* what);

  uint64_t sectorLimit = 0;
  uint32_t clusterShift = kExFatMaxClusterShift;
  uint32_t sectorShift = 9;
  uint32_t entriesPerSector = 16;
  // A stored head: the sector of its file entry (the set's location) and its entries.
  struct SplitHead {
    uint64_t entrySector = 0;
    std::vector<uint8_t> bytes;
  };
  std::map<uint64_t, SplitHead> heads;  // under the head record's first sector
  std::map<uint64_t, std::vector<uint8_t>> tails;
  std::map<uint64_t, uint64_t> links;       // head sector -> tail sector
  std::map<uint64_t, uint64_t> backLinks;   // tail sector -> head sector
  std::unique_ptr<CExFatDirectoryRecord> record;
  Accumulator acc;
  bool committed = false;  // a set was committed since the last join attempt began
  uint64_t recordBudget = kExFatRecordLimit;
  uint64_t fileBudget = kExFatFileRecordLimit;
  uint64_t recordsHanded = 0;
  uint64_t filesHanded = 0;
  uint64_t droppedRecords = 0;
  uint64_t droppedSplits = 0;
  uint64_t droppedFiles = 0;
  uint64_t skippedEntries = 0;
  uint32_t limitsLogged = 0;
};

class CExFatCompleteSearch : public ICompleteFileSystemSearchController {
 public:
  CExFatCompleteSearch();
  ~CExFatCompleteSearch() override;
  CExFatCompleteSearch(const CExFatCompleteSearch&) = delete;
  CExFatCompleteSearch& operator=(const CExFatCompleteSearch&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { pTreeBuilder = p; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  void SetStorageDevice(IStorageDevice* p) override { pDevice = p; }
  void SetSectorsPerRead(uint32_t n) override { nSectorsPerRead = n; }
  void BeginSearch() override {}
  void EndSearch() override;
  // 1, or 0 when the chunk cannot be analysed.
  uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) override;
  void SetRawResultStore(CRawResultStore* p) override { pRawResultStore = p; }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  void AddRawFiles(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  void SaveState(IRSData*) override {}
  void LoadState(IRSData*) override {}
  uint32_t GetKind() override { return kSearcherExFat; }

  // ---- read-only views for tests and the bench ----
  const CExFatCandidateStore& GetStore() const { return store; }
  CExFatCandidateStore& GetStoreForTest() { return store; }
  CExFatDirectoryCollector& GetCollectorForTest() { return collector; }
  const std::vector<std::unique_ptr<CExFatPartitionEx>>& GetFound() const { return found; }
  int64_t GetLostRootId() const { return lostRootId; }
  uint64_t GetLentChunkCount() const { return lentChunks; }
  uint64_t GetRecordsHandled() const { return recordsHandled; }

 private:
  bool ReadChunk(uint64_t first, uint64_t count);
  // Classifies count sectors from buffer's start (sector firstSector, negative before the device),
  // the first `unknown` of them left out.
  void AnalyzeRange(const uint8_t* buffer, int64_t firstSector, uint64_t count, size_t bufferSectors,
                    uint32_t unknown);
  void ClassifySector(uint64_t sector, const uint8_t* p, size_t avail);
  void HandleRecord(uint64_t sector, std::unique_ptr<CExFatDirectoryRecord> r);
  void ReportLostFiles(const CExFatDirectoryRecord& r);
  bool CreateLostFilesRoot(uint64_t sector);
  CFileSystemNode* CreatePartitionRoot(CExFatPartitionEx* p);
  // The found partition that is p; null for anything this search does not own.
  CExFatPartitionEx* OwnPartition(CSearchedPartitionInfo* p) const;
  // Loads what the volume of `geometry` tells of its clusters into `into` (its FAT, when the
  // candidate found it, and the allocation bitmap its root directory names): deleted files' runs
  // then step over the clusters live files hold. True when the bitmap was taken.
  bool LoadClusterUse(const CExFatPartitionEx& geometry, CExFatPartition* into);
  // The candidate's geometry with its FAT and allocation bitmap loaded, for laying out the files
  // of the lost-files view while the search waits; kept while the next file is of the same one.
  CExFatPartition* ClusterUseView(const CExFatPartitionEx& candidate);
  void BuildPartitionTree(CExFatPartitionEx* p, std::vector<CFileNode*>* nodes);

  IStorageDevice* pDevice = nullptr;
  uint32_t nSectorsPerRead = 0;
  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  uint32_t sectorSize = 0;
  uint32_t sectorShift = 9;
  uint64_t totalSectors = 0;
  // The last two sectors of the previous chunk, analysed with the next one.
  std::vector<uint8_t> carry;
  int64_t carryFirst = INT64_MIN;  // the sector the carry starts at; INT64_MIN none
  uint32_t carryUnknown = 2;       // leading carry sectors whose bytes are not known
  std::vector<uint8_t> chunkBuffer;
  CExFatDirectoryCollector collector;
  CExFatCandidateStore store;
  std::vector<std::unique_ptr<CExFatPartitionEx>> found;
  CRawResultStore* pRawResultStore = nullptr;
  CFileTypeSampleList samples;
  bool searchEnded = false;
  bool lostRootMade = false;
  bool lostRootRefused = false;
  int64_t lostRootId = -1;
  uint64_t lentChunks = 0;
  uint64_t recordsHandled = 0;
  std::unique_ptr<CExFatPartition> useView;
  std::vector<uint64_t> useViewKey;
};

ICompleteFileSystemSearchController* CreateExFatCompleteSearch();
