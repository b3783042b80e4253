// The deleted-file scan of one FAT12, FAT16 or FAT32 volume: every directory (live or
// deleted), every deleted file and everything inside deleted directories, reported to the
// directory-tree builder with runs in clusters counted from cluster 2.
#pragma once

#include <cstdint>
#include <vector>

#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "model/scan/SearchInterfaces.h"

class CFATDataRunList;
class IFileProperties;
class IDirecotryTreeBuilder;
class IFATTable;
class IProgress;
class IStorageDevice;

enum : uint32_t {
  kFatQuickMissingArgument = 0xCD0005,
  // No usable boot sector at sector 0 or at the FAT32 backup (sector 6).
  kFatQuickNoBootSector = 0xF20015,
  // The boot sector was accepted but the root directory could not be read or was refused;
  // nothing but the volume's root node was reported.
  kFatQuickRootUnreadable = 0xF20016,
  // The user stopped the scan; what was reported stays with the builder.
  kFatQuickStopped = 0x148000D,
};

struct FatQuickSearchStats {
  int fatCopyInUse = 0;        // 1 or 2; 0 when neither copy was usable
  uint64_t directoriesRead = 0;
  uint64_t entriesReported = 0;
  uint64_t revised = 0;        // deleted files whose runs moved to an estimated first cluster
  // Deleted FAT32 files whose neighbours suggested another 64K-cluster block, kept where their
  // entry says for want of evidence that the recorded cluster is wrong.
  uint64_t revisionsDeclined = 0;
  // Deleted folders whose first cluster is full and whose chain deletion cleared: only that
  // cluster's entries were listed ("deleted folders read in part").
  uint64_t deletedFoldersReadInPart = 0;
  // Entries whose first cluster lies past the volume's last cluster: not listed.
  uint64_t droppedPastVolumeEnd = 0;
  // Files whose size is more than the whole volume holds, handed to the tree builder with the
  // runs that lie inside the volume (the builder keeps none as large as its device).
  uint64_t largerThanVolume = 0;
};

class CFATQuickSearch : public IQuickFileSystemSearchController {
 public:
  CFATQuickSearch() : partition(512) {}
  ~CFATQuickSearch() override = default;

  void SetTreeBuilder(IDirecotryTreeBuilder* pBuilder) override { pTreeBuilder = pBuilder; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  uint32_t Search(IStorageDevice* pDevice, IProgress* pProgress) override;

  // A FAT boot sector whose first or second FAT begins as a FAT of the boot sector's own kind;
  // *pnKind is that kind (8 when refused).
  static bool VerifyBootSector(const uint8_t* pDBR, uint64_t u64Start, IStorageDevice* pDevice, int* pnKind);

  CFATSearchedPartitionInfo& GetPartition() { return partition; }
  const FatQuickSearchStats& GetStats() const { return stats; }

 private:
  friend class CFATVolumeWalker;
  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IStorageDevice* pDevice = nullptr;
  IProgress* pProgress = nullptr;
  CFATSearchedPartitionInfo partition;
  FatQuickSearchStats stats;
};

// The runs of a deleted file of `size` bytes from firstCluster: consecutive clusters up to
// lastCluster, skipping those marked bad, in clusters counted from cluster 2. Null when there
// are none (a file of size 0, a first cluster outside 2 .. lastCluster).
CFATDataRunList* BuildDeletedRuns(IFATTable* fat, uint32_t firstCluster, uint64_t size, uint64_t clusterBytes,
                                  uint32_t lastCluster);

// A neighbour of a deleted FAT32 file in its directory, for the first-cluster estimate.
struct FatNeighbour {
  bool deleted = false;
  bool directory = false;
  uint64_t firstCluster = 0;
  uint64_t size = 0;
  bool timeValid = false;  // creation time with a DOS form
  int64_t seconds = 0;     // creation time as local calendar seconds
};

// The likely first cluster of a deleted FAT32 file whose recorded cluster C may have lost its
// high word: C itself when its high word is set, else the low word placed in the 64K-cluster
// block its neighbours suggest. clusterBytes is the bytes per cluster.
uint64_t EstimateFatFirstCluster(const std::vector<FatNeighbour>& neighbours, uint64_t size, uint64_t cluster,
                                 bool timeValid, int64_t seconds, uint64_t clusterBytes);
// The duplicate-folder rule shared by both FAT walks: below 0 when the added entry should replace
// the existing folder for the same first cluster, 0 or above when the existing one stays.
// Placeholders (state bit 8) lose to real entries, deleted folders to live ones, the later write
// time wins between two deleted ones; two live folders keep the first (an error line).
int32_t CompareFatDirectoryEntries(IFileProperties* existing, IFileProperties* added);
// Whether a chain other than the file's own runs through cluster: the FAT marks it used, and it
// is not the start of a chain of exactly the file's length (a file left allocated).
bool FatClusterTakenByAnotherChain(IFATTable* fat, uint32_t cluster, uint64_t size, uint64_t clusterBytes,
                                   uint32_t lastCluster);
// The header test of a FAT32 first-cluster revision: the whole cluster (a short read leaves
// zeros) is offered to the matcher, and a PE image counts as known too. buffer is scratch.
using FatHeaderMatcher = bool (*)(void* context, const uint8_t* data, size_t bytes);
bool FatClusterHasKnownHeader(IStorageDevice* device, uint64_t sector, uint32_t sectorsPerCluster,
                              uint32_t sectorSize, std::vector<uint8_t>* buffer, FatHeaderMatcher matches,
                              void* context);
// Creation time (FILETIME, local) as calendar seconds through its DOS form; false when it has none.
bool FatCreationSeconds(uint64_t fileTime, int64_t* pSeconds);
// A DOS date and time (local) as calendar seconds through the C library; false when it has none.
bool DosCalendarSeconds(uint16_t date, uint16_t time, int64_t* pSeconds);
