// The first-cluster estimate of the FAT32 revision: where a deleted file whose entry lost the
// high word of its first cluster most likely begins, judged from its neighbours in the folder,
// and the evidence the walker weighs before it moves the file there (another chain through the
// recorded cluster, a known file header at either cluster, creation times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class IFATTable;
class IStorageDevice;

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
uint64_t EstimateFatFirstCluster(const std::vector<FatNeighbour>& neighbours, uint64_t size,
                                 uint64_t cluster, bool timeValid, int64_t seconds,
                                 uint64_t clusterBytes);
// Whether a chain other than the file's own runs through cluster: the FAT marks it used, and it
// is not the start of a chain of exactly the file's length (a file left allocated).
bool FatClusterTakenByAnotherChain(IFATTable* fat, uint32_t cluster, uint64_t size,
                                   uint64_t clusterBytes, uint32_t lastCluster);
// The header test of a FAT32 first-cluster revision: the whole cluster (a short read leaves
// zeros) is offered to the matcher, and a PE image counts as known too. buffer is scratch.
using FatHeaderMatcher = bool (*)(void* context, const uint8_t* data, size_t bytes);
bool FatClusterHasKnownHeader(IStorageDevice* device, uint64_t sector, uint32_t sectorsPerCluster,
                              uint32_t sectorSize, std::vector<uint8_t>* buffer,
                              FatHeaderMatcher matches, void* context);
// Creation time (FILETIME, local) as calendar seconds through its DOS form; false when it has none.
bool FatCreationSeconds(uint64_t fileTime, int64_t* pSeconds);
// A DOS date and time (local) as calendar seconds through the C library; false when it has none.
bool DosCalendarSeconds(uint16_t date, uint16_t time, int64_t* pSeconds);
