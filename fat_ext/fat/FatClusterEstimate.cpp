/*
 * Guesses which block of 65536 clusters a file began in when its FAT32 entry kept just the low 16
 * bits, and supplies tests to weigh that guess. The estimate is arithmetic over the caller's
 * neighbour list and reads neither FAT nor disk. It compares creation times as seconds, which
 * FatCreationSeconds makes through DosCalendarSeconds, so the file and its neighbours must be
 * converted alike. The chain test asks the FAT and the header test reads one cluster. Nothing is
 * kept between calls.
 */
#include "fat_ext/fat/FatClusterEstimate.h"

#include <cstring>
#include <ctime>

#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "platform/FileTime.h"
#include "storage/StorageDevice.h"

namespace {

// Clusters a FAT32 entry's low word reaches: the high word picks one such block.
constexpr uint64_t kBlock = 0x10000;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// Follows as many links as the file has clusters, which also cuts loops. For 3 clusters, an end
// mark in the third entry means the file's own chain; one in the second, or none by the third,
// means another's. Size 0 needs no cluster, so a used one counts as taken.
bool FatClusterTakenByAnotherChain(IFATTable* fat, uint32_t cluster, uint64_t size,
                                   uint64_t clusterBytes, uint32_t lastCluster) {
  if (fat == nullptr || fat->GetEntry(cluster) == 0) return false;
  // A chain that starts here and runs exactly the file's length is the file's own, left
  // allocated (an entry inside a deleted folder whose clusters were never freed).
  const uint64_t needed = CeilDiv(size, clusterBytes);
  uint32_t c = cluster;
  for (uint64_t n = 1; n <= needed; ++n) {
    const uint32_t next = fat->GetEntry(c);
    if (next >= kFatEndOfChain) return n != needed;
    if (next < 2 || next > lastCluster) return true;
    c = next;
  }
  return true;
}

bool FatClusterHasKnownHeader(IStorageDevice* device, uint64_t sector, uint32_t sectorsPerCluster,
                              uint32_t sectorSize, std::vector<uint8_t>* buffer,
                              FatHeaderMatcher matches, void* context) {
  if (device == nullptr || buffer == nullptr || sectorsPerCluster == 0) return false;
  const size_t clusterBytes = static_cast<size_t>(sectorsPerCluster) * sectorSize;
  // Analysers may look at the whole first cluster; a short read leaves zeros behind.
  buffer->assign(clusterBytes + 1, 0);
  if (device->ReadSectors(buffer->data(), static_cast<int64_t>(sector), sectorsPerCluster) == 0) {
    // Bytes left behind by a failed read must not pass for a header.
    std::fill(buffer->begin(), buffer->end(), 0);
  }
  if (matches != nullptr && matches(context, buffer->data(), clusterBytes)) return true;
  return IsPEImage(buffer->data(), clusterBytes);
}

bool FatCreationSeconds(uint64_t fileTime, int64_t* pSeconds) {
  uint16_t date = 0;
  uint16_t time = 0;
  if (fileTime == 0 || !nvk::time::FileTimeToDosDateTime(fileTime, &date, &time)) return false;
  return DosCalendarSeconds(date, time, pSeconds);
}

bool DosCalendarSeconds(uint16_t date, uint16_t time, int64_t* pSeconds) {
  std::tm tm{};
  // DOS years count from 1980 and tm_year from 1900: date 0x5821 holds 44, giving 124, the year
  // 2024.
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *pSeconds = static_cast<int64_t>(t);
  return true;
}

uint64_t EstimateFatFirstCluster(const std::vector<FatNeighbour>& neighbours, uint64_t size,
                                 uint64_t cluster, bool timeValid, int64_t t0,
                                 uint64_t clusterBytes) {
  if ((cluster >> 16) != 0 || clusterBytes == 0) return cluster;
  const uint64_t low = cluster & 0xFFFF;
  bool haveDeleted = false;
  uint64_t cd = 0;
  uint64_t sd = 0;
  int64_t held = 0;
  uint64_t largest = 0;
  uint64_t end = 0;
  bool haveBefore = false;
  bool haveAfter = false;
  uint64_t hB = 0, cB = 0, sB = 0, eB = 0, hA = 0;
  int64_t dB = t0;
  int64_t dA = t0;
  for (const FatNeighbour& n : neighbours) {
    if (n.size / 10 > 419430400ull) continue;
    if (n.deleted) {
      // Times without a DOS form take no part in choosing.
      if (!n.timeValid || !timeValid) continue;
      if (!haveDeleted) {
        haveDeleted = true;
        held = n.seconds;
        cd = n.firstCluster;
        sd = n.size;
      } else if (n.seconds <= t0 && t0 - n.seconds <= held) {
        held = t0 - n.seconds;
        cd = n.firstCluster;
        sd = n.size;
      }
      continue;
    }
    const uint64_t c = n.firstCluster;
    const uint64_t clusters = n.directory ? 0 : CeilDiv(n.size, clusterBytes);
    // Undated live neighbours count here too, so this must stay above the time test; end later
    // bounds the guesses.
    if (c > largest) {
      largest = c;
      end = c + clusters;
    }
    if (!n.timeValid || !timeValid) continue;
    if (n.seconds <= t0) {
      const int64_t d = t0 - n.seconds;
      // On equal distances the later neighbour in the list wins.
      if (d <= dB) {
        haveBefore = true;
        dB = d;
        hB = c >> 16;
        cB = c;
        sB = n.directory ? 0 : n.size;
        eB = cB + CeilDiv(sB, clusterBytes);
      }
    } else {
      const int64_t d = n.seconds - t0;
      if (d <= dA) {
        haveAfter = true;
        dA = d;
        hA = c >> 16;
      }
    }
  }
  if (haveDeleted && cd > kBlock && size != 0) {
    // The block is the one where the deleted neighbour's data ends: first cluster 0x1FFFE with 4
    // clusters gives 0x20002, so a recorded 0x10 becomes 0x20010.
    return (cd + CeilDiv(sd, clusterBytes)) / kBlock * kBlock + cluster;
  }
  const auto underEnd = [&](uint64_t x) { return x <= end && end >= kBlock ? x : low; };
  if (hB >= 1 && hA >= 1) return dB > dA ? hA * kBlock + low : hB * kBlock + low;
  // Block 1 is chosen here only when the earlier file's data runs past block 0 and no later
  // neighbour was found.
  if (hB == 0 && hA == 0) return haveBefore && !haveAfter && eB > kBlock ? low + kBlock : low;
  // hA is 0 here for a later neighbour in block 0 and also for none at all; in the latter case dA
  // is still t0.
  if (hB >= 1) {
    if (dB > dA) return low;
    if (dB == dA) return hB * kBlock + low;
    return underEnd(hB * kBlock + low);
  }
  if (dB > dA) return underEnd(hA * kBlock + low);
  // The before-candidate's data ends inside the first 64K-cluster block.
  if (cB <= kBlock && (kBlock - cB) * clusterBytes >= sB) return low;
  // Reached when the earlier file spills out of block 0: from cluster 0xFFF0, 16 clusters remain,
  // so a longer file points to the later neighbour's block.
  return underEnd(hA * kBlock + low);
}
