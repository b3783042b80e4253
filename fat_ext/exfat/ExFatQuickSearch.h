// The deleted-file scan of one intact exFAT volume: the directory tree walked from the root,
// breadth first, every file entry set (live or deleted) reported to the directory-tree builder
// under a root named "exFAT", with runs in clusters counted from cluster 2.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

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

// Turns the 32-byte entries of directory clusters into file records. A record is complete only
// once all the name entries its file entry announced have arrived in order; anything out of
// order resets the reader, and parsing goes on.
class CExFatEntrySetReader {
 public:
  void SetGeometry(uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
  // False at an entry that ends the directory (end marker, unknown type or an invalid file,
  // stream, name or label entry); the entries before it stand.
  bool ParseCluster(const uint8_t* buffer, size_t size, uint64_t sector);
  // Forgets the record under construction (a new directory starts).
  void Reset();
  std::vector<ExFatFileRecord>& Records() { return records; }

 private:
  bool OnLabelEntry(const uint8_t* e);
  bool OnFileEntry(const uint8_t* e, uint64_t sector);
  bool OnStreamEntry(const uint8_t* e);
  bool OnNameEntry(const uint8_t* e);

  ExFatFileRecord record;
  uint32_t count = 0;     // entries of the set taken
  uint32_t expected = 0;  // secondary entries still expected
  uint32_t nameLength = 0;
  std::u16string units;   // the name's UTF-16 units over all name entries
  uint64_t position = 0;  // entries seen since the record was started
  std::vector<ExFatFileRecord> records;
  uint32_t sectorShift = 9;
  uint32_t clusterShift = 9;
  uint64_t sectorLimit = 0;
};

struct ExFatQuickSearchStats {
  uint64_t directoriesRead = 0;
  uint64_t clustersRead = 0;
  uint64_t entriesReported = 0;
  uint64_t readFailures = 0;  // directory clusters that could not be read (that folder ends)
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

 private:
  // A directory waiting to be read: what its stream entry said, since its node belongs to the
  // tree builder once reported.
  struct QueuedDirectory {
    uint32_t firstCluster = 0;
    uint64_t size = 0;
    bool noFatChain = false;
    bool keepWhenNoFat = false;
    bool deleted = false;
  };
  // kUnreadable: not even the first cluster could be read (the folder lists nothing).
  enum class DirRead { kDone, kUnreadable };

  uint32_t OpenVolume(IStorageDevice* device);
  bool CreateRoot();
  uint32_t WalkDirectories(IProgress* progress);
  DirRead ReadDirectory(const QueuedDirectory& dir, bool isRoot);
  bool ReadCluster(uint32_t cluster);
  void ReportDirectoryRecords(const QueuedDirectory& dir);
  void Report(IProgress* progress, uint64_t total, uint64_t done);

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IStorageDevice* pDevice = nullptr;
  CExFatPartition partition;
  CExFatEntrySetReader reader;
  CSearchedPartitionInfo record;
  std::vector<uint8_t> clusterBuffer;
  std::unordered_set<uint32_t> visited;
  std::deque<QueuedDirectory> queue;
  ExFatQuickSearchStats stats;
};
