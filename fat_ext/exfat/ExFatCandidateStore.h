// The candidate store of the exFAT complete search and what it keeps: the directory records the
// sector walk gathers (one per directory cluster seen), the candidate partitions that boot
// sectors, FAT starts, up-case sightings and those records propose, and the store that confirms,
// corrects or invents candidates by walking the subdirectory trees they imply and resolves them
// at the end into partitions that own their records.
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
#include "model/scan/SearchInterfaces.h"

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
  kExFatRecEndMark = 64,  // its entries end at an end-of-directory entry: the folder ends here
  // Its first sector's first slots hold no entry (a later file's last piece covers them): that
  // cluster's start is the file's, not the folder's.
  kExFatRecLateStart = 128,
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
  // A deleted entry set cut at the record's start, its stream and name entries opening the
  // record: the first cluster (0: none), length and NoFatChain flag its stream entry names. Its
  // file entry, with the times, lies in the folder's cluster before.
  uint32_t cutTailFirst = 0;
  uint8_t cutTailNoFatChain = 0;
  uint64_t cutTailLength = 0;

  bool HasFiles() const { return !live.empty() || !deleted.empty(); }
  bool IsRoot() const { return (flags & 7) == 7; }
  bool IsContinuation() const { return previous != nullptr || (flags & kExFatRecContinuation) != 0; }
  bool IsClaimed() const { return (flags & kExFatRecClaimed) != 0; }
  size_t FileCount() const { return live.size() + deleted.size(); }
  void Finalize(uint32_t sectorShift);
};

// How a directory record came to be asked about: followed from a record of the volume (its folder's
// next cluster, the rest of one of its cut sets), or found lying in the volume's extent.
enum class ExFatRecordReach { kFollowed, kFound };

class CExFatPartitionEx : public CExFatPartition {
 public:
  CExFatPartitionEx() = default;
  // Weight, match count and the base fields, once the partition is resolved.
  void Finalize(uint32_t sectorSize);
  bool Contains(const CExFatDirectoryRecord& r) const;
  // Whether a directory record at `sector`, reached as `reach` says, lies before the volume's end.
  // A volume its boot sector states ends there; the next one may begin right after. One formatted
  // larger than its partition has its claim ended by the evaluation where the next volume begins
  // inside it: a record merely found past that cut is the next volume's (its removed folders'
  // too, whose entries name clusters in that volume's numbering), while the volume's own folders,
  // followed from a record of its own, run on past it into the clusters the next volume left free.
  bool BeforeEnd(uint64_t sector, ExFatRecordReach reach) const;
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
  // The record whose sectors hold `sector` (null when none does).
  const CExFatDirectoryRecord* FindRecordHolding(uint64_t sector) const;
  // The file entry set seen at `location` (the sector of its file entry) with that first cluster,
  // length and name; null when no record holds it.
  const ExFatFileRecord* FindFileRecord(uint64_t location, uint32_t firstCluster,
                                        uint64_t dataLength, const std::string& name) const;
  // Whether p is one of the candidates the store holds now.
  bool HoldsCandidate(const CSearchedPartitionInfo* p) const;
  size_t CandidateCount() const { return current.size(); }
  const std::vector<std::unique_ptr<CExFatPartitionEx>>& Candidates() const { return current; }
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
  // Whether a resolved volume found by its boot sector (or the backup) holds the record on its
  // cluster grid: a folder of that volume no walk reached (a deleted folder's later cluster, say).
  bool HeldByBootVolume(const CExFatDirectoryRecord* r) const;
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
