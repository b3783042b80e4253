/*
 * Opens an Ext2/3 volume from its primary superblock or a backup and turns block and inode numbers
 * into device reads. The superblock is normalised, then checked, and only then used to compute
 * sectors and groups. Opening from the device works out the partition's start and chooses among
 * the copies of the group descriptor table; the other constructor is handed the superblock and
 * table by its caller. The descriptors then lead from an inode number to its table block, read
 * through a small cache. Sectors here are 512 bytes.
 */
#include "fat_ext/ext2/Ext2FileSystem.h"

#define GC_THREADS
#include <gc/gc.h>

#include <algorithm>
#include <stdexcept>

#include "fat_ext/ext2/Ext2Errors.h"
#include "storage/StorageDevice.h"

// Groups that hold copies in a sparse volume: 0, 1 and powers of 3, 5 and 7. The order must stay
// ascending, since the search stops at the first number past the volume's groups, and the length
// must match the 11 tables it can keep.
const uint32_t Ext2BackupGroups[11] = {0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125};
// When set, a collection runs after each candidate is allocated and again after it is judged, so a
// table whose address is not held would be lost at once.
bool Ext2CollectAfterEachCandidate = false;

namespace {

// One block per slot: with the largest block accepted, 8192 bytes, the cache takes 512 KB at most.
constexpr size_t kInodeCacheSlots = 64;

// False on overflow; *out then holds the wrapped value and must not be used.
bool MulU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool AddU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// Registers the calling thread with the collector while it reads descriptor tables (only
// registered stacks are scanned for the tables' addresses), unless it already is.
class CollectorThread {
 public:
  CollectorThread() {
    // A thread registered elsewhere is used as it is; `registered` stays false so that the
    // destructor does not take it from the collector.
    if (GC_thread_is_registered()) {
      usable = true;
      return;
    }
    GC_stack_base base{};
    if (GC_get_stack_base(&base) == GC_SUCCESS && GC_register_my_thread(&base) == GC_SUCCESS) {
      registered = true;
      usable = true;
    }
  }
  ~CollectorThread() {
    if (registered) GC_unregister_my_thread();
  }
  CollectorThread(const CollectorThread&) = delete;
  CollectorThread& operator=(const CollectorThread&) = delete;
  bool usable = false;

 private:
  bool registered = false;
};

// The collector is set up before main, on the main thread, wherever the reader is linked.
const bool g_collectorReady = (InitExt2Collector(), true);

}  // namespace

void InitExt2Collector() {
  static bool done = false;
  if (done) return;
  done = true;
  // Every program links the reader (through the volume probe): no marker threads of the
  // collector's own for a heap that holds a few small tables.
  GC_set_markers_count(1);
  // The marker count has to be set before this call and threads may register only after the next
  // one, so the three calls keep this order.
  GC_INIT();
  GC_allow_register_threads();
}

// ---- CExt2SuperBlock --------------------------------------------------------------------------

uint64_t CExt2SuperBlock::GetGroupCount() const {
  const uint64_t bpg = BlocksPerGroup();
  if (bpg == 0) return 0;
  const uint64_t blocks = BlocksCount();
  const uint64_t first = FirstDataBlock();
  if (blocks <= first) return 0;
  // Rounds up so that a partial last group counts: with 8192 blocks a group and first block 1,
  // 16385 blocks give 2 groups and 16386 give 3.
  return (blocks - first + bpg - 1) / bpg;
}

uint64_t CExt2SuperBlock::GetCopyOffset() const {
  uint64_t offset = static_cast<uint64_t>(GetSectorsPerBlock()) * BlockGroupNr() * BlocksPerGroup();
  // With blocks above 1 KB the primary lies two sectors into block 0, while a copy starts its
  // block, so the distance is two less: 8 sectors a block, 32768 blocks a group and group 1 give
  // 262142.
  if (FirstDataBlock() == 0) offset = offset >= 2 ? offset - 2 : 0;
  return offset;
}

uint64_t CExt2SuperBlock::GetInodeTableBlocks() const {
  const uint64_t bytes = static_cast<uint64_t>(GetInodeSize()) * InodesPerGroup();
  const uint64_t bs = GetBlockSize();
  return (bytes + bs - 1) / bs;
}

std::string CExt2SuperBlock::GetLabel() const {
  const char* p = reinterpret_cast<const char*>(VolumeName());
  size_t n = 0;
  while (n < 16 && p[n] != '\0') ++n;
  // A label that fills all 16 bytes has no terminator, hence the counted length.
  return std::string(p, n);
}

void CExt2SuperBlock::Normalize() {
  if (RevLevel() == 0) Set16(88, 128);
  // Set from the block size whatever the disk says, and before GetGroupCount, which subtracts it.
  Set32(20, GetBlockSize() == 1024 ? 1 : 0);
  if (BlocksPerGroup() != 0) {
    const uint64_t groups = GetGroupCount();
    const uint64_t ipg = InodesPerGroup();
    const uint64_t count = InodesCount();
    // The inode count must end in the last group: 3 groups of 2048 inodes allow 4097 to 6144, and
    // anything else is replaced by 6144.
    const bool inside = count > FirstIno() && groups > 0 && count > (groups - 1) * ipg && count <= groups * ipg;
    if (!inside && groups * ipg <= UINT32_MAX) Set32(0, static_cast<uint32_t>(groups * ipg));
  }
}

bool CExt2SuperBlock::IsValid() const {
  if (Magic() != kExt2Magic || BlocksCount() == 0 || InodesCount() == 0 || BlocksPerGroup() == 0 ||
      InodesPerGroup() == 0) {
    return false;
  }
  if (LogBlockSize() > 3) return false;  // 1024, 2048, 4096 or 8192
  const uint64_t bs = GetBlockSize();
  // One bitmap block describes the group's blocks and inodes: larger groups are garbage, and
  // their tables would be read whole.
  if (BlocksPerGroup() > 8 * bs || InodesPerGroup() > 8 * bs) return false;
  const uint64_t groups = GetGroupCount();
  if (groups == 0 || BlockGroupNr() > groups) return false;
  if (RevLevel() != 0) {
    const uint32_t size = InodeSizeField();
    // A power of two no larger than a block divides it evenly, so no inode straddles two blocks;
    // ReadInode relies on this when it copies from one block.
    if (size < 128 || size > bs || (size & (size - 1)) != 0) return false;
    // By Ext2's rules a reader must refuse a volume with an incompatible feature it does not know.
    if ((FeatureIncompat() & ~(kExt2IncompatFiletype | kExt2IncompatRecover)) != 0) return false;
  }
  // The fewest full-sized groups, of 8 * bs blocks, that cover the volume. 65536 blocks of 4096
  // bytes allow 2 groups, so 16384 blocks a group, which makes 4, is refused.
  const uint64_t maxGroups = (static_cast<uint64_t>(BlocksCount()) * bs + 8 * bs * bs - 1) / (8 * bs * bs);
  if (groups > maxGroups) return false;
  const uint64_t firstIno = GetFirstInode();
  if (firstIno == 0) return false;
  return InodesCount() > firstIno && InodesCount() <= groups * InodesPerGroup();
}

bool CExt2SuperBlock::IsSameFileSystem(const CExt2SuperBlock& o) const {
  // Compares what the copies share; the group number and free counts may differ between them. Both
  // sides must be normalised first, as that can rewrite the inode count and first data block.
  return Magic() == o.Magic() && LogBlockSize() == o.LogBlockSize() && BlocksCount() == o.BlocksCount() &&
         InodesCount() == o.InodesCount() && BlocksPerGroup() == o.BlocksPerGroup() &&
         InodesPerGroup() == o.InodesPerGroup() && GetInodeSize() == o.GetInodeSize() &&
         FirstDataBlock() == o.FirstDataBlock() && std::memcmp(Uuid(), o.Uuid(), 16) == 0;
}

bool CExt2SuperBlock::FitsOrEndsInLastGroup(uint64_t availableBytes) const {
  const uint64_t blockBytes = GetBlockSize();
  if (availableBytes / blockBytes >= BlocksCount()) return true;
  const uint64_t groups = GetGroupCount();
  if (groups == 0) return false;
  // Block numbers are 32-bit and the block size at most 2^31: the product fits in 64 bits.
  const uint64_t lastGroupBlock =
      FirstDataBlock() + (groups - 1) * static_cast<uint64_t>(BlocksPerGroup());
  // At least one byte of the last group must be there: with 3 groups of 8192 blocks of 1 KB from
  // block 1, that group starts at block 16385, so more than 16778240 bytes are needed.
  return availableBytes > lastGroupBlock * blockBytes;
}

// ---- CExt2FileSystem --------------------------------------------------------------------------

CExt2FileSystem::CExt2FileSystem(IStorageDevice* pDevice, uint64_t u64SuperBlockSector, bool probeOnly) {
  if (pDevice == nullptr) throw CExt2ReadSectorError();
  device = pDevice->GetSectorSize() == 512 ? pDevice : &pDevice->Get512ByteSectorDevice();
  std::vector<uint8_t> first(4096, 0);
  if (!ReadSectors512(first.data(), u64SuperBlockSector, 8)) {
    // The last few sectors of a small device: the superblock itself is two.
    std::fill(first.begin(), first.end(), 0);
    if (!ReadSectors512(first.data(), u64SuperBlockSector, 2)) throw CExt2ReadSectorError();
  }
  sb = CExt2SuperBlock(first.data());
  superBlockSector = u64SuperBlockSector;
  sb.Normalize();
  if (!sb.IsValid()) throw CExt2BadSuperBlock();
  if (sb.BlockGroupNr() == 0) {
    primarySector = superBlockSector;
  } else {
    const uint64_t offset = sb.GetCopyOffset();
    if (offset > superBlockSector) throw CExt2BadSuperBlock();
    // With the 4096-byte layout of GetCopyOffset's example, a group 1 copy at sector 264192 puts
    // the primary at 2050 and the partition's start at 2048.
    primarySector = superBlockSector - offset;
  }
  if (primarySector < 2) throw CExt2BadSuperBlock();
  // The file system must fit on the device from the partition's start, but for the tail of its
  // last block group: blocks past the device's end are read as missing.
  const uint64_t total = device->GetTotalSectors();
  const uint64_t start = primarySector - 2;
  if (start > total) throw CExt2BadSuperBlock();
  uint64_t available = 0;
  if (!MulU64(total - start, 512, &available)) available = UINT64_MAX;
  if (!sb.FitsOrEndsInLastGroup(available)) throw CExt2BadSuperBlock();
  // A probe leaves the descriptors empty, so LocateInode finds no inode through it.
  if (probeOnly) return;
  ReadGroupDescriptors();
  if (descriptors.empty()) throw CExt2BadGroupDescriptor();
}

CExt2FileSystem::CExt2FileSystem(IStorageDevice* pDevice, uint64_t u64PartitionStart, const uint8_t* pSuperBlock,
                                 const uint8_t* pTable, uint64_t u64TableBytes) {
  if (pDevice == nullptr || pSuperBlock == nullptr) throw CExt2BadSuperBlock();
  device = pDevice->GetSectorSize() == 512 ? pDevice : &pDevice->Get512ByteSectorDevice();
  sb = CExt2SuperBlock(pSuperBlock);
  sb.Normalize();
  if (!sb.IsValid()) throw CExt2BadSuperBlock();
  // Block arithmetic starts from the primary's place whatever copy the bytes came from.
  sb.raw[90] = 0;
  sb.raw[91] = 0;
  if (u64PartitionStart > UINT64_MAX - 2) throw CExt2BadSuperBlock();
  superBlockSector = u64PartitionStart + 2;
  primarySector = superBlockSector;
  const uint64_t groups = sb.GetGroupCount();
  const uint64_t tableBytes = groups * kExt2GroupDescriptorBytes;
  // The length is tested before the contents, since the check reads a full descriptor for every
  // group.
  if (pTable == nullptr || u64TableBytes < tableBytes || !IsValidExt2GroupDescriptorTable(sb, pTable, groups)) {
    throw CExt2BadGroupDescriptor();
  }
  descriptors.assign(pTable, pTable + tableBytes);
  descriptorGroup = 0;
}

CExt2FileSystem::~CExt2FileSystem() = default;

uint32_t CExt2FileSystem::GetFileSystemType() const { return sb.JournalInum() != 0 ? 5 : 4; }

uint64_t CExt2FileSystem::GetFileSystemBytes() const {
  return static_cast<uint64_t>(sb.BlocksCount()) * sb.GetBlockSize();
}

uint64_t CExt2FileSystem::BlockToSector(uint64_t block) const {
  uint64_t s = 0;
  // The constructors refuse a primary below sector 2, so the subtraction cannot wrap. An overflow
  // yields UINT64_MAX, which the readers' range checks turn down.
  if (!MulU64(block, sb.GetSectorsPerBlock(), &s) || !AddU64(s, primarySector - 2, &s)) return UINT64_MAX;
  return s;
}

bool CExt2FileSystem::ReadSectors512(void* buf, uint64_t sector, uint64_t count) const {
  const uint64_t total = device->GetTotalSectors();
  // Compared by subtraction so that a huge count cannot wrap past the limit.
  if (count == 0 || sector >= total || count > total - sector) return false;
  return device->ReadSectors(buf, static_cast<int64_t>(sector), static_cast<int64_t>(count)) != 0;
}

void CExt2FileSystem::ReadBlocks(void* pBuf, uint32_t dwFirstBlock, uint32_t dwCount) const {
  const uint64_t start = BlockToSector(dwFirstBlock);
  const uint64_t n = static_cast<uint64_t>(dwCount) * sb.GetSectorsPerBlock();
  const uint64_t total = device->GetTotalSectors();
  // A range past the device throws range_error and leaves the buffer as it was; a failed read
  // zeroes it and throws CExt2ReadSectorError.
  if (start >= total || n > total - start) throw std::range_error("CExt2FileSystem::ReadBlocks");
  if (n == 0) return;
  if (device->ReadSectors(pBuf, static_cast<int64_t>(start), static_cast<int64_t>(n)) == 0) {
    std::memset(pBuf, 0, static_cast<size_t>(dwCount) * sb.GetBlockSize());
    throw CExt2ReadSectorError();
  }
}

uint32_t CExt2FileSystem::GetInodeTableBlock(uint64_t group) const {
  // Returns 0 for a group without a descriptor, which LocateInode takes as not found.
  if ((group + 1) * kExt2GroupDescriptorBytes > descriptors.size()) return 0;
  return nvk::ByteReader(descriptors.data(), descriptors.size()).U32(group * kExt2GroupDescriptorBytes + 8);
}

bool CExt2FileSystem::LocateInode(uint32_t n, uint64_t* pBlock, uint32_t* pOffset) const {
  if (n == 0) return false;
  const uint64_t group = sb.GetInodeGroup(n);
  if (group >= sb.GetGroupCount()) return false;
  const uint32_t table = GetInodeTableBlock(group);
  if (table == 0) return false;
  // Inodes count from 1. With 2048 a group, 128 bytes each and 1 KB blocks, inode 2060 has index
  // 11, byte 1408: the table's second block, offset 384.
  const uint64_t byte = static_cast<uint64_t>(sb.GetInodeSize()) * ((n - 1) % sb.InodesPerGroup());
  *pBlock = table + byte / sb.GetBlockSize();
  *pOffset = static_cast<uint32_t>(byte % sb.GetBlockSize());
  return true;
}

bool CExt2FileSystem::ReadInode(uint32_t n, uint8_t* out128) const {
  std::memset(out128, 0, 128);
  uint64_t block = 0;
  uint32_t offset = 0;
  if (!LocateInode(n, &block, &offset) || !IsValidBlock(block)) return false;
  if (inodeBlocks.empty()) inodeBlocks.resize(kInodeCacheSlots);
  CachedBlock& slot = inodeBlocks[block % kInodeCacheSlots];
  if (slot.block != block) {
    // Unlabelled before the read: if ReadBlocks throws, the slot must not pass for its old block
    // with changed bytes.
    slot.block = UINT64_MAX;
    slot.data.resize(sb.GetBlockSize());
    ReadBlocks(slot.data.data(), static_cast<uint32_t>(block), 1);
    slot.block = block;
  }
  std::memcpy(out128, slot.data.data() + offset, 128);
  return true;
}

namespace {

bool GroupDescriptorsEqual(const uint8_t* a, const uint8_t* b, uint64_t groups) {
  for (uint64_t g = 0; g < groups; ++g) {
    // Only the two bitmap blocks and the inode table block are compared; the free counts after
    // them change with use and may be stale in a backup.
    if (std::memcmp(a + g * kExt2GroupDescriptorBytes, b + g * kExt2GroupDescriptorBytes, 12) != 0) return false;
  }
  return true;
}

bool IsValidGroupDescriptorTable(const CExt2SuperBlock& sb, const uint8_t* table, uint64_t groups) {
  const uint64_t bpg = sb.BlocksPerGroup();
  for (uint64_t i = 0; i < groups; ++i) {
    // Each of the three blocks must lie in its own group: with 8192 blocks a group and first block
    // 1, group 2 allows 16385 to 24576.
    const uint64_t low = i * bpg + sb.FirstDataBlock();
    const uint64_t high = low + bpg;
    const nvk::ByteReader d(table + i * kExt2GroupDescriptorBytes, kExt2GroupDescriptorBytes);
    for (uint32_t field = 0; field < 3; ++field) {
      const uint64_t v = d.U32(4 * field);
      if (v < low || v >= high) return false;
    }
  }
  return true;
}

}  // namespace

bool IsValidExt2GroupDescriptorTable(const CExt2SuperBlock& sb, const uint8_t* table, uint64_t groups) {
  return table != nullptr && IsValidGroupDescriptorTable(sb, table, groups);
}

bool Ext2GroupDescriptorsEqual(const uint8_t* a, const uint8_t* b, uint64_t groups) {
  return a != nullptr && b != nullptr && GroupDescriptorsEqual(a, b, groups);
}

// Takes the first table that equals one kept earlier. If tables 0 and 1 differ and 3 equals 1, the
// one from group 3 is used. Without such a match, the last table examined wins if it was valid,
// otherwise the first valid one.
void CExt2FileSystem::ReadGroupDescriptors() {
  const uint64_t groups = sb.GetGroupCount();
  const uint64_t tableBytes = groups * kExt2GroupDescriptorBytes;
  const uint64_t sectors = (tableBytes + 511) / 512;
  const size_t bufferBytes = static_cast<size_t>(sectors * 512);
  CollectorThread thread;
  // The candidates come from the collector's heap; their addresses are kept in an uncollectable
  // (scanned) block, so that nothing depends on which of this frame's slots the collector sees.
  // Without a registered thread they come from the ordinary heap and are freed here.
  constexpr size_t kSlots = 12;  // 11 kept tables and the current one
  void** slots = thread.usable ? static_cast<void**>(GC_MALLOC_UNCOLLECTABLE(kSlots * sizeof(void*))) : nullptr;
  std::vector<std::vector<uint8_t>> plain;
  if (slots == nullptr) plain.reserve(11);
  uint8_t* kept[11] = {};
  size_t keptCount = 0;
  uint8_t* current = nullptr;
  int currentGroup = -1;
  int keptGroups[11] = {};
  auto remember = [&]() {
    if (slots == nullptr) return;
    for (size_t i = 0; i < 11; ++i) slots[i] = i < keptCount ? kept[i] : nullptr;
    slots[11] = current;
  };
  for (uint32_t g : Ext2BackupGroups) {
    if (g >= groups) break;
    uint64_t sbBlock = static_cast<uint64_t>(sb.BlocksPerGroup()) * g + sb.FirstDataBlock();
    if (g != 0) {
      uint8_t copyBytes[1024];
      // An unreadable copy ends the search, and clearing `current` makes the choice fall back on
      // the first table kept.
      if (!ReadSectors512(copyBytes, BlockToSector(sbBlock), 2)) {
        current = nullptr;
        currentGroup = -1;
        break;
      }
      CExt2SuperBlock copy(copyBytes);
      copy.Normalize();
      // A foreign or stale superblock here says nothing about the tables already seen, so
      // `current` stays as it is.
      if (!copy.IsSameFileSystem(sb)) continue;
    }
    uint8_t* candidate = nullptr;
    if (slots != nullptr) {
      // Atomic memory is not scanned, so table bytes are never mistaken for addresses.
      candidate = static_cast<uint8_t*>(GC_MALLOC_ATOMIC(bufferBytes));
      // Remembered at once: the buffer the current table was in may be replaced below.
      if (candidate != nullptr) slots[11] = candidate;
      if (candidate != nullptr && Ext2CollectAfterEachCandidate) GC_gcollect();
    } else {
      plain.emplace_back(bufferBytes);
      candidate = plain.back().data();
    }
    if (candidate == nullptr) break;
    // The table starts in the block after the superblock's, in the primary and the copies alike.
    if (!ReadSectors512(candidate, BlockToSector(sbBlock + 1), sectors)) {
      current = nullptr;
      currentGroup = -1;
      break;
    }
    if (IsValidGroupDescriptorTable(sb, candidate, groups)) {
      current = candidate;
      currentGroup = static_cast<int>(g);
      bool confirmed = false;
      for (size_t i = 0; i < keptCount && !confirmed; ++i) confirmed = GroupDescriptorsEqual(kept[i], candidate, groups);
      // Leaves before remember(), but slot 11 already holds this candidate, so it stays alive
      // until copied.
      if (confirmed) break;
      keptGroups[keptCount] = static_cast<int>(g);
      kept[keptCount++] = candidate;
    } else {
      current = nullptr;
      currentGroup = -1;
    }
    remember();
    if (Ext2CollectAfterEachCandidate && slots != nullptr) GC_gcollect();
  }
  const uint8_t* chosen = current;
  descriptorGroup = currentGroup;
  if (chosen == nullptr && keptCount > 0) {
    chosen = kept[0];
    descriptorGroup = keptGroups[0];
  }
  if (chosen != nullptr) {
    // Copied without the padding of the last sector; from here on nothing needs the collector's
    // memory, and the slots can be freed.
    descriptors.assign(chosen, chosen + tableBytes);
  } else {
    descriptorGroup = -1;
  }
  // The losers are left to the collector.
  if (slots != nullptr) GC_FREE(slots);
}
