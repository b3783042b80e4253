#include "raw/Ext2IndirectBlock.h"

#include <vector>

#include "base/ByteReader.h"
#include "storage/StorageDevice.h"

namespace nvk::raw {

namespace {

constexpr uint64_t kDirectBlocks = 12;

}  // namespace

bool LooksLikeExt2IndirectBlock(const uint8_t* block, uint32_t blockSize, uint64_t carveBytes,
                                uint64_t deviceBlocks) {
  if (block == nullptr || blockSize < 1024 || blockSize % 4 != 0) return false;
  const uint64_t slots = blockSize / 4;
  const nvk::ByteReader numbers(block, blockSize);
  uint64_t used = 0;
  while (used < slots && numbers.U32(4 * used) != 0) ++used;
  if (used == 0) return false;
  for (uint64_t i = used; i < slots; ++i) {
    if (numbers.U32(4 * i) != 0) return false;
  }
  uint64_t following = 0;
  for (uint64_t i = 0; i < used; ++i) {
    const uint32_t number = numbers.U32(4 * i);
    if (number >= deviceBlocks) return false;
    if (i + 1 < used && numbers.U32(4 * (i + 1)) == number + 1) ++following;
  }
  // A file written in pieces has runs of a few blocks at least; numbers that are mostly apart are
  // not a file's blocks.
  if (used > 1 && following * 2 < used - 1) return false;
  // A few numbers followed by zeros are weak evidence (zero-padded data looks so): then the carve
  // must end about where those blocks do. More numbers in runs are a block list whatever the
  // carve's length: a carve of a file in pieces may end anywhere.
  if (used >= 4) return true;
  if (following + 1 != used) return false;
  const uint64_t carveBlocks = (carveBytes + blockSize - 1) / blockSize;
  const uint64_t past = carveBlocks > kDirectBlocks + 1 ? carveBlocks - kDirectBlocks - 1 : 0;
  return past <= used + 4;
}

uint32_t FindExt2IndirectBlock(IStorageDevice* device, uint64_t startByte, uint64_t carveBytes) {
  if (device == nullptr) return 0;
  const uint64_t sectorSize = device->GetSectorSize();
  const uint64_t totalSectors = device->GetTotalSectors();
  if (sectorSize == 0 || sectorSize > 65536 || totalSectors == 0) return 0;
  const uint64_t deviceBytes =
      totalSectors > UINT64_MAX / sectorSize ? UINT64_MAX : totalSectors * sectorSize;
  if (startByte >= deviceBytes) return 0;
  std::vector<uint8_t> buffer;
  // Reads [at, at + bytes) of the device into buffer; the bytes' offset in it, or -1.
  auto read = [&](uint64_t at, uint64_t bytes) -> int64_t {
    if (at > deviceBytes || deviceBytes - at < bytes) return -1;
    const uint64_t first = at / sectorSize;
    const uint64_t count = (at + bytes - 1) / sectorSize - first + 1;
    buffer.resize(static_cast<size_t>(count * sectorSize));
    if (!device->ReadSectors(buffer.data(), static_cast<int64_t>(first),
                             static_cast<int64_t>(count)))
      return -1;
    return static_cast<int64_t>(at - first * sectorSize);
  };
  // Where the first indirect block of a file in one stretch lies. A carve that ends in the last
  // direct block, just before one, is a file that went on (its walk stopped at the block list).
  for (uint32_t blockSize : {1024u, 2048u, 4096u}) {
    const uint64_t offset = kDirectBlocks * blockSize;
    if (carveBytes <= offset - blockSize) continue;
    const uint64_t listByte = startByte + offset;
    const int64_t in = read(listByte, blockSize);
    if (in < 0) continue;
    const uint8_t* list = buffer.data() + in;
    if (!LooksLikeExt2IndirectBlock(list, blockSize, carveBytes, deviceBytes / blockSize)) continue;
    // A list without zeros after it may as well be another table of numbers one after another (a
    // compound file's sector chain): it counts when it leads to the volume's super block. In one
    // stretch, the block after the list is the first it names; so the list's own number places
    // the volume.
    const nvk::ByteReader numbers(list, blockSize);
    if (numbers.U32(blockSize - 4) != 0) {
      const uint64_t before = uint64_t{numbers.U32(0)} - 1;
      if (before > listByte / blockSize) continue;
      const uint64_t volume = listByte - before * blockSize;
      const int64_t at = read(volume + 1024, 1024);
      if (at < 0) continue;
      const uint8_t* super = buffer.data() + at;
      const bool magic = super[56] == 0x53 && super[57] == 0xEF;
      const uint32_t logSize = nvk::ByteReader(super, 1024).U32(24);
      if (!magic || logSize > 2 || (1024u << logSize) != blockSize) continue;
    }
    return blockSize;
  }
  return 0;
}

}  // namespace nvk::raw
