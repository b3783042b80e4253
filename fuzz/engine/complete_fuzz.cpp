// The complete searches, which read every sector of a disk for boot sectors, FILE and INDX
// records, FAT and exFAT directory entries and Ext2/3 superblocks and inodes, then build the
// trees of the volumes they found. The input is the disk.
#include <algorithm>
#include <memory>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "fat_ext/ext2/Ext2CompleteSearch.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "fuzz/engine/EngineFuzzDrivers.h"
#include "fuzz/engine/InputDevice.h"
#include "fuzz/engine/ScanSinks.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/SearchInterfaces.h"
#include "ntfs/NtfsCompleteSearch.h"

namespace nvk::fuzz {

namespace {

// The searchers read in chunks of this many sectors, as the scan hands them out.
constexpr uint32_t kChunkSectors = 128;

void RunCompleteSearch(ICompleteFileSystemSearchController* search, IStorageDevice* disk) {
  if (search == nullptr) return;
  std::unique_ptr<ICompleteFileSystemSearchController> owned(search);
  KeepingBuilder builder;
  search->SetStorageDevice(disk);
  search->SetSectorsPerRead(kChunkSectors);
  search->SetTreeBuilder(&builder);
  search->BeginSearch();
  const uint64_t total = disk->GetTotalSectors();
  for (uint64_t s = 0; s < total; s += kChunkSectors) {
    (void)search->AnalyzeSectors(s, std::min<uint64_t>(kChunkSectors, total - s));
  }
  search->EndSearch();
  std::vector<CSearchedPartitionInfo*> partitions;
  search->GetSearchedPartitions(&partitions);
  search->BuildTree(partitions);
  for (CFileNode* n : builder.nodes) TouchNode(n);
  // The searcher goes first: it may still hold the partitions' trees' nodes it handed over.
  owned.reset();
}

}  // namespace

int FuzzCompleteSearches(const uint8_t* data, size_t size) {
  InputDevice disk(data, size, 512, 0);
  RunCompleteSearch(CreateNTFSSearchController(), &disk);
  RunCompleteSearch(CreateFatCompleteSearch(), &disk);
  RunCompleteSearch(CreateExFatCompleteSearch(), &disk);
  RunCompleteSearch(CreateExt2SearchController(), &disk);
  return 0;
}

}  // namespace nvk::fuzz
