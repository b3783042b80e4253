#include "fat_ext/ext2/Ext2CompleteSearch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <vector>

#include "base/ByteReader.h"
#include "fat_ext/ext2/Ext2Errors.h"
#include "fat_ext/ext2/Ext2FileSystem.h"
#include "fat_ext/ext2/Ext2QuickSearch.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/TreeBuilder.h"
#include "platform/Log.h"
#include "storage/CacheDevice.h"
#include "storage/StorageDevice.h"

namespace {

constexpr uint32_t kWindowSectors = 8;
// Device sectors read at once when the cache lends nothing.
constexpr uint64_t kOwnReadBytes = 4 * 1024 * 1024;

inline bool HasMagic(const uint8_t* sector) { return sector[56] == 0x53 && sector[57] == 0xEF; }

// The journal's block header: magic and block type, big-endian.
constexpr uint32_t kJournalMagic = 0xC03B3998;
constexpr uint32_t kJournalDescriptor = 1;
constexpr uint32_t kJournalHeaderBytes = 12;
// Tag flags (in the low half of the tag's second word, whichever of the tag layouts).
constexpr uint32_t kTagSameUuid = 2;
constexpr uint32_t kTagLast = 8;
constexpr uint32_t kTagUuidBytes = 16;

// Whether tag `index` of a descriptor block names block `want`. The tag layout depends on the
// journal's features, which only its own superblock tells: each of the three sizes is tried, and
// a layout counts only when its walk from the first tag reaches the index without running off
// the block.
bool DescriptorTagNames(const uint8_t* block, uint32_t blockBytes, uint64_t index, uint32_t want) {
  const nvk::ByteReader bytes(block, blockBytes);
  for (uint32_t tagBytes : {8u, 12u, 16u}) {
    uint64_t at = kJournalHeaderBytes;
    for (uint64_t i = 0;; ++i) {
      if (at + tagBytes > blockBytes) break;
      const uint32_t flags = bytes.U32BE(at + 4) & 0xFFFF;
      if (i == index) {
        if (bytes.U32BE(at) == want && (tagBytes == 8 || bytes.U32BE(at + 8) == 0)) return true;
        break;
      }
      if ((flags & kTagLast) != 0) break;
      at += tagBytes + ((flags & kTagSameUuid) != 0 ? 0 : kTagUuidBytes);
    }
  }
  return false;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

CExt2SearchController::CExt2SearchController() { Ext2BuilderRefused = false; }

CExt2SearchController::~CExt2SearchController() {
  for (CExt2SearchedPartitionInfo* c : listed) delete c;
  listed.clear();
  roots.clear();
}

void CExt2SearchController::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut == nullptr) return;
  for (CExt2SearchedPartitionInfo* c : listed) pOut->push_back(c);
}

void CExt2SearchController::SetStorageDevice(IStorageDevice* p) {
  pDevice = p;
  ratio = 1;
  nDeviceSectorSize = 512;
  if (p == nullptr) return;
  const uint32_t size = p->GetSectorSize();
  if (size >= 512 && size % 512 == 0) {
    nDeviceSectorSize = size;
    ratio = size / 512;
  }
}

void CExt2SearchController::BeginSearch() {
  carryCount = 0;
  carryNext = 0;
  current.reset();
}

uint64_t CExt2SearchController::Weigh(const CExt2SearchedPartitionInfo& c) {
  const uint32_t sightings = c.GetSightings();
  if (sightings == 0) return c.u64Points;
  const bool valid = c.Normalized().IsValid();
  const bool primary = c.GetFoundSector() == c.GetStart() + 2;
  const bool flag = c.GetValidityFlag() != 0;
  if (sightings >= 2) {
    if (valid) return primary && flag ? 100 : 90;
    return primary && flag ? 80 : 70;
  }
  if (valid) return primary ? 60 : 45;
  return primary ? 30 : 20;
}

void CExt2SearchController::EndSearch() {
  current.reset();
  carryCount = 0;
  for (CExt2SearchedPartitionInfo* c : listed) {
    c->u64Points = Weigh(*c);
    // A listed file system rests on its own superblock, checked against its copy in group 1
    // where it has one: its start is known, and its length is the superblock's claim. Like a boot
    // sector's, that claim ends where the next such volume begins, and this volume's start ends
    // the claim of one before it (formatted larger than its partition).
    if (c->GetSightings() != 0 && c->Normalized().IsValid()) c->dwExtentEvidence = kExtentFromBoot;
    ClaimUpToTheDeviceEnd(c);
  }
}

void CExt2SearchController::ClaimUpToTheDeviceEnd(CExt2SearchedPartitionInfo* c) const {
  if (pDevice == nullptr) return;
  const uint64_t total = pDevice->GetTotalSectors();
  if (c->u64AreaStart >= total || c->u64TotalSectors <= total - c->u64AreaStart) return;
  // A device that ends inside the volume's last block group (a volume cut short by a sector or
  // a few) loses only what lies past its end: the volume is claimed up to there, and its files
  // that reach further come back partial. One that ends before holds too little of it.
  uint64_t available = 0;
  if (__builtin_mul_overflow(total - c->u64AreaStart, uint64_t{nDeviceSectorSize}, &available))
    return;
  if (c->Normalized().FitsOrEndsInLastGroup(available))
    c->u64TotalSectors = total - c->u64AreaStart;
}

uint32_t CExt2SearchController::AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) {
  if (pDevice == nullptr || u64SectorCount == 0) return 1;
  try {
    // The read-ahead cache lends the block the controller made current for this chunk.
    if (const uint8_t* lent = LentChunk(pDevice, u64FirstSector, u64SectorCount)) {
      ++stats.lentChunks;
      AnalyzeChunk(lent, u64FirstSector * ratio, u64SectorCount * ratio);
      return 1;
    }
    const uint64_t total = pDevice->GetTotalSectors();
    if (u64FirstSector >= total) return 1;
    u64SectorCount = std::min(u64SectorCount, total - u64FirstSector);
    const uint64_t piece = std::max<uint64_t>(kOwnReadBytes / nDeviceSectorSize, 1);
    for (uint64_t done = 0; done < u64SectorCount;) {
      const uint64_t n = std::min(piece, u64SectorCount - done);
      const uint64_t first = u64FirstSector + done;
      const size_t bytes = static_cast<size_t>(n * nDeviceSectorSize);
      if (chunkBuffer.size() < bytes) chunkBuffer.resize(bytes);
      uint8_t* buf = chunkBuffer.data();
      if (pDevice->ReadSectors(buf, static_cast<int64_t>(first), static_cast<int64_t>(n)) == 0) {
        // What cannot be read is zeros, never bytes of an earlier read that would pass for a
        // superblock or descriptors at the wrong place.
        for (uint64_t i = 0; i < n; ++i) {
          uint8_t* p = buf + i * nDeviceSectorSize;
          if (pDevice->ReadSectors(p, static_cast<int64_t>(first + i), 1) == 0) std::memset(p, 0, nDeviceSectorSize);
        }
      }
      AnalyzeChunk(buf, first * ratio, n * ratio);
      done += n;
    }
  } catch (const std::exception& e) {
    LogExt2Exception(e);
  }
  return 1;
}

void CExt2SearchController::AnalyzeChunk(const uint8_t* data, uint64_t a, uint64_t n) {
  // A chunk that does not follow the last one starts a new window.
  if (carryCount > 0 && carryNext != a) carryCount = 0;
  stats.sectorsSeen += n;
  uint8_t scratch[(7 + 7) * 512];
  const uint64_t head = std::min<uint64_t>(n, 7);
  uint32_t scratchCount = 0;
  if (carryCount > 0) {
    // The windows that begin in the carried sectors.
    std::memcpy(scratch, carry, static_cast<size_t>(carryCount) * 512);
    std::memcpy(scratch + carryCount * 512, data, static_cast<size_t>(head) * 512);
    scratchCount = static_cast<uint32_t>(carryCount + head);
    const uint64_t base = a - carryCount;
    for (uint32_t i = 0; i < carryCount && i + kWindowSectors <= scratchCount; ++i) {
      const uint8_t* w = scratch + static_cast<size_t>(i) * 512;
      if (HasMagic(w) || (current && !current->IsComplete())) TestSuperBlockWindow(base + i, w);
    }
  }
  // Only a sector with the magic, or one while a candidate collects its table, costs more than
  // this test.
  for (uint64_t i = 0; i + kWindowSectors <= n; ++i) {
    const uint8_t* w = data + i * 512;
    if (HasMagic(w) || (current && !current->IsComplete())) TestSuperBlockWindow(a + i, w);
  }
  if (n >= 7) {
    std::memcpy(carry, data + (n - 7) * 512, 7 * 512);
    carryCount = 7;
  } else if (carryCount > 0) {
    const uint32_t keep = std::min<uint32_t>(scratchCount, 7);
    std::memmove(carry, scratch + (scratchCount - keep) * 512, static_cast<size_t>(keep) * 512);
    carryCount = keep;
  } else {
    std::memcpy(carry, data, static_cast<size_t>(n) * 512);
    carryCount = static_cast<uint32_t>(n);
  }
  carryNext = a + n;
}

void CExt2SearchController::TestSuperBlockWindow(uint64_t s, const uint8_t* w) {
  if (HasMagic(w)) {
    CExt2SuperBlock sb(w);
    sb.Normalize();
    uint64_t start = 0;
    if (sb.IsValid() && CExt2SearchedPartitionInfo::StartOfCopy(sb, s, &start)) {
      current.reset(new (std::nothrow) CExt2SearchedPartitionInfo(w, s, nDeviceSectorSize));
      if (current) ++stats.superBlocks;
      return;
    }
  }
  if (!current || current->IsComplete() || !current->IsAtDescriptors(s)) return;
  current->AbsorbDescriptors(w, s);
  if (current->IsComplete()) Confirm();
}

bool CExt2SearchController::GroupOneBackupAgrees(const CExt2SearchedPartitionInfo& c) {
  const CExt2SuperBlock sb = c.Normalized();
  // Only a group-0 copy of a file system that keeps a copy in group 1 can be contradicted.
  if (sb.BlockGroupNr() != 0 || sb.GetGroupCount() < 2 || (sb.FeatureCompat() & kExt2CompatSparseSuper2) != 0) {
    return true;
  }
  CExt2SuperBlock one(sb);
  one.raw[90] = 1;
  one.raw[91] = 0;
  const uint64_t at = c.GetFoundSector() + one.GetCopyOffset();
  CSimulateStorageDevice view(pDevice);
  if (at + 2 > view.GetTotalSectors()) return true;
  uint8_t bytes[kExt2SuperBlockBytes] = {};
  // What cannot be read does not contradict.
  if (view.ReadSectors(bytes, static_cast<int64_t>(at), 2) == 0) return true;
  CExt2SuperBlock backup(bytes);
  backup.Normalize();
  return backup.Magic() == kExt2Magic && backup.IsSameFileSystem(sb);
}

bool CExt2SearchController::IsJournalCopy(const CExt2SearchedPartitionInfo& c) {
  const CExt2SuperBlock sb = c.Normalized();
  if (sb.BlockGroupNr() != 0) return false;
  const uint32_t blockBytes = sb.GetBlockSize();
  if (blockBytes < 1024 || blockBytes > 65536) return false;
  const uint64_t spb = blockBytes / 512;
  // The superblock lies at byte 1024: in block 1 of 1 KiB blocks, else in block 0. A journal
  // logs that whole block, so its copy's block begins this far before the superblock.
  const uint32_t superBlockBlock = blockBytes == 1024 ? 1 : 0;
  const uint64_t back = (1024 % blockBytes) / 512;
  const uint64_t found = c.GetFoundSector();
  if (found < back) return false;
  const uint64_t copyAt = found - back;
  // A transaction is its descriptor block, then the logged blocks in the order of its tags; a
  // logged block that would begin with the journal's magic is stored escaped. So the first
  // journal header before the copy is its transaction's descriptor, which holds at most one tag
  // per 8 bytes. The look back stays within kOwnReadBytes; a copy logged further on is taken
  // for a file system of its own, as before.
  const uint64_t maxTags = std::min<uint64_t>((blockBytes - kJournalHeaderBytes) / 8, kOwnReadBytes / blockBytes);
  const uint64_t reach = std::min<uint64_t>(maxTags, copyAt / spb);
  CSimulateStorageDevice view(pDevice);
  if (reach == 0 || copyAt > view.GetTotalSectors()) return false;
  // Read backwards a few blocks at a time: the descriptor is mostly just before the copy.
  constexpr uint64_t kStepBlocks = 16;
  std::vector<uint8_t> blocks(static_cast<size_t>(std::min(reach, kStepBlocks)) * blockBytes);
  for (uint64_t done = 0; done < reach;) {
    const uint64_t n = std::min(reach - done, kStepBlocks);
    const uint64_t first = copyAt - (done + n) * spb;
    // What cannot be read says nothing about the copy.
    if (view.ReadSectors(blocks.data(), static_cast<int64_t>(first), static_cast<int64_t>(n * spb)) == 0) return false;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t k = done + i + 1;  // blocks before the copy
      const uint8_t* block = blocks.data() + (n - 1 - i) * blockBytes;
      const nvk::ByteReader header(block, blockBytes);
      if (header.U32BE(0) != kJournalMagic) continue;
      return header.U32BE(4) == kJournalDescriptor &&
             DescriptorTagNames(block, blockBytes, k - 1, superBlockBlock);
    }
    done += n;
  }
  return false;
}

bool CExt2SearchController::RootFolderAtItsPlace(const CExt2SearchedPartitionInfo& c) {
  try {
    CSimulateStorageDevice view(pDevice);
    const std::vector<uint8_t>& table = c.GetTable();
    const CExt2FileSystem fs(&view, c.GetStart(), c.raw, table.data(), table.size());
    const CExt2SuperBlock& sb = fs.GetSuperBlock();
    const uint32_t blockBytes = sb.GetBlockSize();
    if (sb.GetSectorsPerBlock() == 0 || sb.InodesPerGroup() == 0 || blockBytes > 65536)
      return false;
    constexpr uint32_t kRootInode = 2;
    uint8_t raw[128];
    if (!fs.ReadInode(kRootInode, raw)) return false;
    const nvk::ByteReader inode(raw, sizeof raw);
    const bool directory = (inode.U16(0) & 0xF000) == 0x4000;
    const uint32_t first = inode.U32(40);
    if (!directory || inode.U32(20) != 0 || first == 0 || !fs.IsValidBlock(first)) return false;
    std::vector<uint8_t> block(blockBytes);
    fs.ReadBlocks(block.data(), first, 1);
    // Its first block begins with "." and "..", both naming the root itself.
    const nvk::ByteReader entries(block.data(), block.size());
    const uint32_t dotLength = entries.U16(4);
    if (dotLength < 12 || dotLength % 4 != 0 || uint64_t{dotLength} + 12 > blockBytes) return false;
    return entries.U32(0) == kRootInode && entries.U8(6) == 1 && block[8] == '.' &&
           entries.U32(dotLength) == kRootInode && entries.U8(dotLength + 6) == 2 &&
           block[dotLength + 8] == '.' && block[dotLength + 9] == '.';
  } catch (const std::exception&) {
    // A block past the device's end or unreadable: the root folder is not shown in place.
    return false;
  }
}

void CExt2SearchController::Confirm() {
  if (!current->IsTableValid()) {
    current.reset();
    return;
  }
  // A group-0 copy met anywhere (an ext3 journal logs the superblock and its descriptors, one
  // block after the other) would put the file system at the wrong start, and a later backup of
  // the true one would then lie inside it and be passed over. Where the copy in group 1 should
  // be, one of this file system must be found, unless the copy's own root folder stands where
  // its descriptors place it from that start: a copy met at the wrong start would put the inode
  // table and the root's first block at blocks that hold neither. That group-1 copy is lost where
  // the volume was formatted larger than its partition and the next volume was written over its
  // tail, or where its sectors were damaged; the volume is still that partition's, read from its
  // own superblock.
  if (pDevice != nullptr && !GroupOneBackupAgrees(*current)) {
    if (!RootFolderAtItsPlace(*current)) {
      ++stats.noGroupOneCopy;
      current.reset();
      return;
    }
    LogInfo(
        "Ext2 search: the superblock at sector %llu has no group-1 copy where it belongs; kept, "
        "its root folder stands where its tables place it",
        static_cast<unsigned long long>(current->GetFoundSector()));
  }
  const uint64_t f = current->GetFoundSector();
  // A superblock inside a listed partition is a copy of it (a backup differs from the primary in
  // its group number alone) unless it describes another file system (another UUID or geometry):
  // a volume formatted later inside the listed one's range, or an older one's superblock left in
  // its free blocks. Either is a candidate of its own: the evaluation ends the older claim where
  // the newer volume begins, and the tree build of one begun inside an accepted listed volume
  // reads its blocks there only where that volume leaves them free.
  // A copy of the listed file system also lies where that file system keeps one: where its group
  // number places it, or (older tools wrote 0 as every backup's number) at a later group's start.
  // A superblock alike in every field (the same UUID and geometry, a volume made by the same script
  // or a clone) that lies elsewhere is another volume, formatted later over an older one's tail.
  const CExt2SuperBlock found = current->Normalized();
  const auto atACopyPlace = [&](const CExt2SearchedPartitionInfo* l) {
    const uint64_t start = l->GetStart();
    if (current->GetStart() == start) return true;
    const uint64_t groupSectors = uint64_t{found.BlocksPerGroup()} * found.GetSectorsPerBlock();
    if (found.BlockGroupNr() != 0 || groupSectors == 0 || f < start) return false;
    const uint64_t group = (f - start) / groupSectors;
    if (group == 0 || group > 0xFFFF) return false;
    CExt2SuperBlock copy(found);
    copy.raw[90] = static_cast<uint8_t>(group);
    copy.raw[91] = static_cast<uint8_t>(group >> 8);
    uint64_t copyStart = 0;
    return CExt2SearchedPartitionInfo::StartOfCopy(copy, f, &copyStart) && copyStart == start;
  };
  const auto passesOver = [&](const CExt2SearchedPartitionInfo* l) {
    return f > l->GetFoundSector() && f - l->GetFoundSector() < l->GetSectors512() &&
           l->Normalized().IsSameFileSystem(found) && atACopyPlace(l);
  };
  const auto insideListed = [&] { return std::any_of(listed.begin(), listed.end(), passesOver); };
  // A volume of one group has no group-1 copy to ask: the journal's own record of the copy tells.
  // A copy inside a listed partition is passed over below without that look back.
  if (pDevice != nullptr && !insideListed() && IsJournalCopy(*current)) {
    ++stats.journalCopies;
    current.reset();
    return;
  }
  ++stats.confirmed;
  for (CExt2SearchedPartitionInfo* l : listed) {
    const uint64_t lf = l->GetFoundSector();
    // A backup copy inside a listed partition is that partition again; it stays current until
    // another superblock replaces it. A copy of that very file system (same start, superblock
    // and descriptors) confirms it, as a FAT volume's folders or an NTFS volume's index records
    // confirm theirs: without it an ext2/3 volume never earned a confirmation and lost its tree
    // place to any other volume.
    if (f > lf && f - lf < l->GetSectors512()) {
      if (!passesOver(l)) {
        ++stats.otherInsideListed;
        if (current->pFoundInside == nullptr) current->pFoundInside = l;
        continue;
      }
      ++stats.insideListed;
      if (l->IsSamePartition(*current)) {
        ++l->u64Confirmations;
        l->AddSighting(f);
        ++stats.backupsCounted;
      }
      return;
    }
  }
  if (listed.size() >= kExt2CandidateLimit) {
    if (!stats.limitReached) {
      stats.limitReached = true;
      LogInfo("Ext2 search: %zu partitions listed; later ones are left out", kExt2CandidateLimit);
    }
    current.reset();
    return;
  }
  const uint64_t t0 = NowNs();
  BuildPartitionTree(current.get(), 0);
  stats.walkBuildNanoseconds += NowNs() - t0;
  AddOrMerge(current.release());
}

void CExt2SearchController::AddOrMerge(CExt2SearchedPartitionInfo* c) {
  for (CExt2SearchedPartitionInfo* l : listed) {
    if (l->IsSamePartition(*c)) {
      ++l->u64Confirmations;
      l->AddSighting(c->GetFoundSector());
      ++stats.merged;
      // The merged candidate's tree belongs to no partition now: the builder drops it.
      ForgetRootsOf(c);
      delete c;
      return;
    }
  }
  c->SetSearchController(this);
  listed.push_back(c);
}

void CExt2SearchController::ForgetRootsOf(const CExt2SearchedPartitionInfo* p) {
  for (auto it = roots.begin(); it != roots.end();) {
    if (it->second == p) {
      it = roots.erase(it);
    } else {
      ++it;
    }
  }
}

bool CExt2SearchController::IsListed(const CSearchedPartitionInfo* p) const {
  return p != nullptr && std::find(listed.begin(), listed.end(), p) != listed.end();
}

namespace {

// The sector tests read a listed candidate's file system through a view of the device in 512-byte
// sectors, with its descriptor table (reloaded from the disk when it was let go): test(fs, table)
// runs on it and its answer is returned. -1 where the table cannot be reloaded, the superblock
// gives no sectors per block or blocks per group, or a read throws (logged).
template <class Test>
int TestThroughView(IStorageDevice* device, CExt2SearchedPartitionInfo* p, const Test& test) {
  try {
    CSimulateStorageDevice view(device);
    if (!p->HasTable() && !p->ReloadFromDisk(&view)) return -1;
    const std::vector<uint8_t>& table = p->GetTable();
    const CExt2FileSystem fs(&view, p->GetStart(), p->raw, table.data(), table.size());
    const CExt2SuperBlock& sb = fs.GetSuperBlock();
    if (sb.GetSectorsPerBlock() == 0 || sb.BlocksPerGroup() == 0) return -1;
    return test(fs, table);
  } catch (const std::exception& e) {
    LogExt2Exception(e);
    return -1;
  }
}

// Whether a group's block bitmap marks in use the group's own block bitmap, inode bitmap and
// inode table, where they lie inside the group: mke2fs and the driver always do. A bitmap that
// leaves any of them free is not this file system's (another volume formatted over that block
// since, or damage) and tells nothing of its blocks. A bitmap the group's descriptor flags as
// never written (with group checksums) is taken as it reads.
bool MarksOwnTables(const CExt2SuperBlock& sb, const nvk::ByteReader& descriptor, uint64_t group,
                    const std::vector<uint8_t>& bitmap) {
  constexpr uint32_t kRoCompatGdtCsum = 0x10, kRoCompatMetadataCsum = 0x400;
  constexpr uint16_t kGroupBlockUninit = 0x0002;
  const uint32_t roCompat = nvk::ByteReader(sb.raw, sizeof sb.raw).U32(100);
  if ((roCompat & (kRoCompatGdtCsum | kRoCompatMetadataCsum)) != 0 &&
      (descriptor.U16(18) & kGroupBlockUninit) != 0)
    return true;
  const uint64_t first = sb.FirstDataBlock() + group * uint64_t{sb.BlocksPerGroup()};
  const uint64_t end = std::min<uint64_t>({first + sb.BlocksPerGroup(), uint64_t{sb.BlocksCount()},
                                           first + uint64_t{bitmap.size()} * 8});
  const auto marked = [&](uint64_t from, uint64_t count) {
    const uint64_t to = count > UINT64_MAX - from ? UINT64_MAX : from + count;
    for (uint64_t b = std::max(from, first); b < std::min(to, end); ++b) {
      const uint64_t bit = b - first;
      if (((bitmap[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1) == 0) return false;
    }
    return true;
  };
  return marked(descriptor.U32(0), 1) && marked(descriptor.U32(4), 1) &&
         marked(descriptor.U32(8), sb.GetInodeTableBlocks());
}

// The blocks [block, last) of the file system, read through the block bitmaps of their groups
// (each read once), handed to visit(first, end, used) in ascending stretches of one state until
// it answers false: 1 when it stopped the walk, 0 at the end, -1 where a group's bitmap cannot be
// placed (its descriptor past the table, the group wider than a bitmap block, the bitmap outside
// the volume) or where the walk reaches a block past the structures of a group whose bitmap is
// not this file system's (see MarksOwnTables). block is at least the first data block and last
// at most the block count; a read that fails throws.
template <class Visit>
int WalkBlockBitmaps(const CExt2FileSystem& fs, const std::vector<uint8_t>& table, uint64_t block,
                     uint64_t last, const Visit& visit) {
  const CExt2SuperBlock& sb = fs.GetSuperBlock();
  const uint64_t perGroup = sb.BlocksPerGroup();
  const uint64_t firstData = sb.FirstDataBlock();
  std::vector<uint8_t> bitmap(sb.GetBlockSize());
  uint64_t loaded = UINT64_MAX;
  // Of a group whose bitmap is not its own, the blocks before this one are its structures.
  uint64_t structuresEnd = 0;
  bool foreign = false;
  while (block < last) {
    const uint64_t group = (block - firstData) / perGroup;
    const uint64_t bit = (block - firstData) % perGroup;
    if ((group + 1) * 32 > table.size() || bit / 8 >= bitmap.size()) return -1;
    if (group != loaded) {
      // The block bitmap is the first word of the group's 32-byte descriptor.
      const nvk::ByteReader descriptor(table.data() + group * 32, 32);
      const uint32_t at = descriptor.U32(0);
      if (!fs.IsValidBlock(at)) return -1;
      fs.ReadBlocks(bitmap.data(), at, 1);
      // Without its bitmap, a group is known to use the blocks from its start to the end of its
      // inode table, where its descriptor places its bitmaps and table (after its superblock and
      // descriptor copies, if it keeps them): mke2fs writes them so, and they are this volume's
      // whatever was written over them since.
      foreign = !MarksOwnTables(sb, descriptor, group, bitmap);
      if (foreign) {
        const uint64_t groupFirst = firstData + group * perGroup;
        const uint64_t inodeTable = descriptor.U32(8);
        const uint64_t tablesEnd = inodeTable + sb.GetInodeTableBlocks();
        const uint64_t lowest = std::min<uint64_t>({at, descriptor.U32(4), inodeTable});
        const uint64_t highest =
            std::max<uint64_t>({uint64_t{at} + 1, uint64_t{descriptor.U32(4)} + 1, tablesEnd});
        if (lowest < groupFirst || highest > groupFirst + perGroup) return -1;
        structuresEnd = highest;
      }
      loaded = group;
    }
    // A whole byte of one state, inside the group and the range, is taken at once.
    const uint64_t groupEnd = std::min(last, block - bit + perGroup);
    if (foreign) {
      if (block >= structuresEnd) return -1;
      const uint64_t to = std::min(groupEnd, structuresEnd);
      if (!visit(block, to, true)) return 1;
      block = to;
      continue;
    }
    const uint8_t bits = bitmap[bit / 8];
    const bool used = ((bits >> (bit % 8)) & 1) != 0;
    const uint64_t n =
        bit % 8 == 0 && (bits == 0x00 || bits == 0xFF) && groupEnd - block >= 8 ? 8 : 1;
    if (!visit(block, block + n, used)) return 1;
    block += n;
  }
  return 0;
}

// The blocks that hold any of the 512-byte sectors [first, end), as [block, last) for
// WalkBlockBitmaps: the file system's blocks from its first data block (a boot block before it,
// with 1 KiB blocks, is in no bitmap).
void BlocksTouched(const CExt2FileSystem& fs, uint64_t first, uint64_t end, uint64_t* block,
                   uint64_t* last) {
  const CExt2SuperBlock& sb = fs.GetSuperBlock();
  const uint64_t spb = sb.GetSectorsPerBlock();
  const uint64_t origin = fs.BlockToSector(0);
  *block = std::max<uint64_t>(first > origin ? (first - origin) / spb : 0, sb.FirstDataBlock());
  *last = std::min<uint64_t>(
      sb.BlocksCount(),
      end > origin ? (end - origin) / spb + ((end - origin) % spb != 0 ? 1 : 0) : 0);
}

// Whether a block of the wanted state (used, or free) lies among the blocks that hold any of the
// 512-byte sectors [first, end): 1 yes, 0 no, -1 where a group's bitmap cannot be placed.
int FindBlockIn(const CExt2FileSystem& fs, const std::vector<uint8_t>& table, uint64_t first,
                uint64_t end, bool used) {
  uint64_t block = 0, last = 0;
  BlocksTouched(fs, first, end, &block, &last);
  return WalkBlockBitmaps(fs, table, block, last,
                          [&](uint64_t, uint64_t, bool state) { return state != used; });
}

}  // namespace

int CExt2SearchController::SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) {
  if (!IsListed(pPartition) || pDevice == nullptr || u64Sector == UINT64_MAX) return -1;
  auto* p = static_cast<CExt2SearchedPartitionInfo*>(pPartition);
  const uint64_t ratio = std::max<uint32_t>(pDevice->GetSectorSize(), 512) / 512;
  if (u64Sector >= UINT64_MAX / ratio) return -1;
  return TestThroughView(pDevice, p,
                         [&](const CExt2FileSystem& fs, const std::vector<uint8_t>& table) {
                           const uint64_t first = u64Sector * ratio, end = first + ratio;
                           const int used = FindBlockIn(fs, table, first, end, true);
                           if (used != 1) return used;
                           // A device sector larger than a block (4096-byte sectors, 1 KiB blocks)
                           // that the map leaves partly free tells nothing whole: its bytes in the
                           // free blocks may be another volume's, left as they were, beside the
                           // blocks this volume wrote.
                           const int free = FindBlockIn(fs, table, first, end, false);
                           return free == 0 ? 1 : -1;
                         });
}

int CExt2SearchController::UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                         uint64_t u64End) {
  if (!IsListed(pPartition) || pDevice == nullptr || u64End <= u64First) return -1;
  auto* p = static_cast<CExt2SearchedPartitionInfo*>(pPartition);
  // The evaluation counts the device's sectors; the file system is read through 512-byte ones.
  const uint64_t ratio = std::max<uint32_t>(pDevice->GetSectorSize(), 512) / 512;
  if (u64End > UINT64_MAX / ratio) u64End = UINT64_MAX / ratio;
  return TestThroughView(pDevice, p,
                         [&](const CExt2FileSystem& fs, const std::vector<uint8_t>& table) {
                           return FindBlockIn(fs, table, u64First * ratio, u64End * ratio, true);
                         });
}

int CExt2SearchController::UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                      uint64_t u64End, size_t nMaxRuns,
                                      std::vector<std::pair<uint64_t, uint64_t>>* pRuns) {
  if (!IsListed(pPartition) || pDevice == nullptr || pRuns == nullptr || u64End <= u64First)
    return -1;
  auto* p = static_cast<CExt2SearchedPartitionInfo*>(pPartition);
  // The evaluation counts the device's sectors; the file system is read through 512-byte ones.
  // A device sector any used block touches is in use (as UsesSectorsIn tells it).
  const uint64_t ratio = std::max<uint32_t>(pDevice->GetSectorSize(), 512) / 512;
  if (u64End > UINT64_MAX / ratio) u64End = UINT64_MAX / ratio;
  if (u64End <= u64First) return -1;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  const int walked = TestThroughView(
      pDevice, p, [&](const CExt2FileSystem& fs, const std::vector<uint8_t>& table) {
        const uint64_t spb = fs.GetSuperBlock().GetSectorsPerBlock();
        const uint64_t origin = fs.BlockToSector(0);
        uint64_t block = 0, last = 0;
        BlocksTouched(fs, u64First * ratio, u64End * ratio, &block, &last);
        // Every block of the file system, its superblocks, descriptors, bitmaps and inode
        // tables among them, has its bit: nothing before the first data block is in use.
        return WalkBlockBitmaps(fs, table, block, last, [&](uint64_t from, uint64_t to, bool used) {
          if (!used) return true;
          const uint64_t a = (origin + from * spb) / ratio;
          const uint64_t b = (origin + to * spb + ratio - 1) / ratio;
          return AddUsedRun(&runs, std::max(u64First, a), std::min(u64End, b), nMaxRuns);
        });
      });
  if (walked != 0) return -1;
  pRuns->insert(pRuns->end(), runs.begin(), runs.end());
  return 1;
}

std::vector<uint64_t> CExt2SearchController::CopiesSeen(CSearchedPartitionInfo* pPartition) {
  if (!IsListed(pPartition) || pDevice == nullptr) return {};
  const auto* p = static_cast<const CExt2SearchedPartitionInfo*>(pPartition);
  // Copies are found in 512-byte sectors; the evaluation counts the device's.
  const uint64_t ratio = std::max<uint32_t>(pDevice->GetSectorSize(), 512) / 512;
  std::vector<uint64_t> out;
  for (const uint64_t at : p->GetCopiesSeen()) out.push_back(at / ratio);
  return out;
}

std::vector<uint64_t> CExt2SearchController::FoldersSeenIn(CSearchedPartitionInfo* pPartition,
                                                           uint64_t u64First, uint64_t u64End,
                                                           size_t nMax) {
  std::vector<uint64_t> out;
  if (!IsListed(pPartition) || pDevice == nullptr || u64End <= u64First || nMax == 0) return out;
  auto* p = static_cast<CExt2SearchedPartitionInfo*>(pPartition);
  // Folders are read in 512-byte sectors; the evaluation counts the device's.
  const uint64_t ratio = std::max<uint32_t>(pDevice->GetSectorSize(), 512) / 512;
  // A volume in heavy use answers from the folders nearest its root: so many folders are opened
  // at most, and so many bytes of their blocks read for the folders below them.
  constexpr size_t kMaxFolders = 4096;
  constexpr uint64_t kMaxFolderBytes = uint64_t{16} << 20;
  std::vector<uint64_t> seen;
  TestThroughView(pDevice, p, [&](const CExt2FileSystem& fs, const std::vector<uint8_t>&) {
    const CExt2SuperBlock& sb = fs.GetSuperBlock();
    const uint32_t blockBytes = sb.GetBlockSize();
    if (sb.InodesPerGroup() == 0 || blockBytes > 65536) return -1;
    constexpr uint32_t kRootInode = 2;
    constexpr uint32_t kDirectBlocks = 12;
    const bool typed = (sb.FeatureIncompat() & kExt2IncompatFiletype) != 0;
    const uint64_t maxBlocks = kMaxFolderBytes / blockBytes;
    std::vector<uint8_t> block(blockBytes);
    std::set<uint32_t> opened;
    // Folders to open: the inode and its parent's.
    std::vector<std::pair<uint32_t, uint32_t>> queue{{kRootInode, kRootInode}};
    uint64_t blocksRead = 0;
    for (size_t next = 0; next < queue.size() && opened.size() < kMaxFolders; ++next) {
      const auto [folder, parent] = queue[next];
      if (!opened.insert(folder).second) continue;
      uint8_t raw[128];
      try {
        if (!fs.ReadInode(folder, raw)) continue;
      } catch (const std::exception&) {
        continue;
      }
      const nvk::ByteReader inode(raw, sizeof raw);
      // A live folder of block pointers; an extent tree or a removed inode is not followed.
      if ((inode.U16(0) & 0xF000) != 0x4000 || inode.U32(20) != 0 ||
          (inode.U32(32) & kExt2InodeExtentsFlag) != 0)
        continue;
      for (uint32_t i = 0; i < kDirectBlocks && blocksRead < maxBlocks; ++i) {
        const uint32_t at = inode.U32(40 + 4 * i);
        if (at == 0 || !fs.IsValidBlock(at)) break;
        ++blocksRead;
        try {
          fs.ReadBlocks(block.data(), at, 1);
        } catch (const std::exception&) {
          break;
        }
        const nvk::ByteReader entries(block.data(), block.size());
        if (i == 0) {
          // Its first block begins with "." naming itself and ".." naming its parent.
          const uint32_t dot = entries.U16(4);
          if (dot < 12 || dot % 4 != 0 || uint64_t{dot} + 12 > blockBytes ||
              entries.U32(0) != folder || entries.U8(6) != 1 || block[8] != '.' ||
              entries.U32(dot) != parent || entries.U8(dot + 6) != 2 || block[dot + 8] != '.' ||
              block[dot + 9] != '.')
            break;
          seen.push_back(fs.BlockToSector(at) / ratio);
        }
        // The folders it names, in the order their entries stand; a record that does not fit the
        // block ends the block's walk.
        for (uint32_t off = 0; off + 8 <= blockBytes;) {
          const uint32_t length = entries.U16(off + 4);
          const uint32_t nameLength = entries.U8(off + 6);
          if (length < 8 || length % 4 != 0 || off + length > blockBytes ||
              nameLength + 8u > length)
            break;
          const uint32_t child = entries.U32(off);
          const bool dots = (nameLength == 1 && block[off + 8] == '.') ||
                            (nameLength == 2 && block[off + 8] == '.' && block[off + 9] == '.');
          constexpr uint8_t kTypeFolder = 2;
          if (child != 0 && !dots && (!typed || entries.U8(off + 7) == kTypeFolder) &&
              child <= sb.InodesCount() && queue.size() < kMaxFolders)
            queue.emplace_back(child, folder);
          off += length;
        }
      }
    }
    return 0;
  });
  // Folders of blocks smaller than a device sector may share one: it is named once.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (const uint64_t at : seen) {
    if (out.size() >= nMax) break;
    if (at >= u64First && at < u64End) out.push_back(at);
  }
  return out;
}

int CExt2SearchController::KeepsStructureAt(CSearchedPartitionInfo* pPartition,
                                            uint64_t u64Sector) {
  if (!IsListed(pPartition) || pDevice == nullptr) return -1;
  auto* p = static_cast<CExt2SearchedPartitionInfo*>(pPartition);
  const uint64_t ratio = std::max<uint32_t>(pDevice->GetSectorSize(), 512) / 512;
  if (u64Sector >= UINT64_MAX / ratio - 1) return -1;
  return TestThroughView(
      pDevice, p, [&](const CExt2FileSystem& fs, const std::vector<uint8_t>& table) {
        const CExt2SuperBlock& sb = fs.GetSuperBlock();
        const uint64_t spb = sb.GetSectorsPerBlock();
        const uint64_t origin = fs.BlockToSector(0);
        const uint64_t first = u64Sector * ratio, end = first + ratio;
        if (end <= origin || table.size() < 32) return 0;
        const uint64_t firstBlock = first > origin ? (first - origin) / spb : 0;
        const uint64_t endBlock = (end - origin + spb - 1) / spb;
        const auto overlaps = [&](uint64_t from, uint64_t count) {
          return from < endBlock && count > 0 && from + count > firstBlock;
        };
        // The superblock's block, the descriptor blocks after it, and those reserved for them.
        const nvk::ByteReader super(sb.raw, sizeof sb.raw);
        const uint64_t descriptorBlocks =
            (sb.GetGroupCount() * 32 + sb.GetBlockSize() - 1) / sb.GetBlockSize();
        constexpr uint32_t kCompatResizeInode = 0x10;
        const uint64_t reserved =
            (sb.FeatureCompat() & kCompatResizeInode) != 0 ? super.U16(206) : 0;
        if (overlaps(sb.FirstDataBlock(), 1 + descriptorBlocks + reserved)) return 1;
        const nvk::ByteReader descriptor(table.data(), 32);
        if (overlaps(descriptor.U32(0), 1) || overlaps(descriptor.U32(4), 1)) return 1;
        // With group checksums, mke2fs may leave an inode table for the kernel to clear later.
        constexpr uint32_t kRoCompatGdtCsum = 0x10, kRoCompatMetadataCsum = 0x400;
        if ((super.U32(100) & (kRoCompatGdtCsum | kRoCompatMetadataCsum)) == 0 &&
            overlaps(descriptor.U32(8), sb.GetInodeTableBlocks()))
          return 1;
        return 0;
      });
}

int CExt2SearchController::ConfirmsExtent(CSearchedPartitionInfo* pPartition) {
  if (!IsListed(pPartition) || pDevice == nullptr) return -1;
  auto* p = static_cast<CExt2SearchedPartitionInfo*>(pPartition);
  const uint64_t ratio = std::max<uint32_t>(pDevice->GetSectorSize(), 512) / 512;
  return TestThroughView(
      pDevice, p, [&](const CExt2FileSystem& fs, const std::vector<uint8_t>& table) {
        const CExt2SuperBlock& sb = fs.GetSuperBlock();
        const uint64_t spb = sb.GetSectorsPerBlock();
        const uint64_t perGroup = sb.BlocksPerGroup();
        if (sb.BlocksCount() <= sb.FirstDataBlock()) return -1;
        const uint64_t groups = (sb.BlocksCount() - sb.FirstDataBlock() + perGroup - 1) / perGroup;
        if (groups * 32 > table.size()) return 0;
        // Every group's descriptor names a block bitmap inside the volume: mke2fs wrote them for
        // all of it.
        for (uint64_t group = 0; group < groups; ++group) {
          const nvk::ByteReader descriptor(table.data() + group * 32, 32);
          const uint32_t at = descriptor.U32(0);
          if (at == 0 || !fs.IsValidBlock(at)) return 0;
        }
        // The claim, in the device's sectors, ends where the blocks do: one the device's end cut
        // short is a volume formatted larger than its room.
        const unsigned __int128 reach = static_cast<unsigned __int128>(fs.BlockToSector(0)) +
                                        static_cast<unsigned __int128>(sb.BlocksCount()) * spb;
        const unsigned __int128 claimEnd =
            (static_cast<unsigned __int128>(p->u64AreaStart) + p->u64TotalSectors) * ratio;
        return reach + spb >= claimEnd && claimEnd + ratio > reach ? 1 : 0;
      });
}

int CExt2SearchController::BuildPartitionTree(CExt2SearchedPartitionInfo* p, uint32_t index) {
  if (p == nullptr) return -1;
  if (pDevice == nullptr) return -2;
  CSimulateStorageDevice buildView(pDevice);
  if (!p->HasTable() && !p->ReloadFromDisk(&buildView)) return -2;
  ++stats.builds;
  try {
    const std::vector<uint8_t>& table = p->GetTable();
    CExt2FileSystem fs(&buildView, p->GetStart(), p->raw, table.data(), table.size());
    CExt2CompleteSearch search;
    search.SetTreeBuilder(pTreeBuilder);
    // Its blocks inside the volume it began in are that volume's where it uses them, and may
    // hold that volume's bytes where it has used and freed them since: an ext volume it was found
    // inside, or the newer volume of any kind the evaluation found this older layout's in.
    if (index != 0 && IsListed(p->pFoundInside)) {
      search.SetBeganInside(p->pFoundInside);
    } else if (index != 0 && p->pLiesIn != nullptr) {
      search.SetBeganInside(p->pLiesIn);
    }
    CFileSystemNode* root = search.SearchPartition(fs, pProgress, index != 0 ? p : nullptr);
    if (root != nullptr) roots[root] = p;
    p->SetUsedBlocks(search.TakeUsedBlocks());
  } catch (const std::exception& e) {
    LogExt2Exception(e);
  }
  return 0;
}

void CExt2SearchController::BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) {
  uint32_t index = 0;
  for (CSearchedPartitionInfo* p : partitions) {
    ++index;
    if (!IsListed(p)) continue;
    BuildPartitionTree(static_cast<CExt2SearchedPartitionInfo*>(p), index);
  }
}

CPartitionClusterUse CExt2SearchController::GetClusterUse(CSearchedPartitionInfo* base) {
  if (pRawResultStore == nullptr || pRawResultStore->GetCount() == 0 || pDevice == nullptr)
    return {};
  if (!IsListed(base)) return {};
  auto* p = static_cast<CExt2SearchedPartitionInfo*>(base);
  try {
    auto buildView = std::make_unique<CSimulateStorageDevice>(pDevice);
    const std::vector<uint8_t>& table = p->GetTable();
    const CExt2FileSystem fs(buildView.get(), p->GetStart(), p->raw, table.data(), table.size());
    std::vector<bool>& bits = p->GetUsedBlocks();
    // Blocks that lie on the device; the build sized the bits the same way.
    const uint64_t startSector = fs.BlockToSector(0);
    const uint64_t total = buildView->GetTotalSectors();
    const uint32_t spb = fs.GetSuperBlock().GetSectorsPerBlock();
    const uint64_t onDevice = total > startSector ? (total - startSector) / spb : 0;
    const uint64_t blocks = std::min<uint64_t>(fs.GetSuperBlock().BlocksCount(), onDevice);
    // Without a marked build nothing is known to be free.
    if (bits.size() < blocks || blocks == 0) return {};
    CPartitionClusterUse out;
    out.usedClusters =
        std::make_unique<CClusterUseBitMap>(CClusterUseInfo(&bits, startSector, spb, blocks));
    out.device = buildView.get();
    out.ownView = std::move(buildView);
    return out;
  } catch (const std::exception& e) {
    LogExt2Exception(e);
  }
  return {};
}

BOOL CExt2SearchController::OwnsNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (Ext2BuilderRefused || pNode == nullptr || pPartition == nullptr) return 0;
  if (!IsOwnFsType(pPartition->dwFileSystemType) || !IsListed(pPartition)) return 0;
  const auto* p = static_cast<const CExt2SearchedPartitionInfo*>(pPartition);
  const int64_t id = pNode->GetId();
  if (id < 0) return 0;
  const uint64_t n = static_cast<uint64_t>(id);
  // The first non-reserved inode as stored: a revision-0 superblock normally holds 0 there.
  return n <= p->InodesCount() && n >= p->FirstIno() ? 1 : 0;
}

CSearchedPartitionInfo* CExt2SearchController::GetNodePartition(CFileNode* pNode) {
  auto it = roots.find(pNode);
  if (it == roots.end() || !IsListed(it->second)) return nullptr;
  return it->second;
}

ICompleteFileSystemSearchController* CreateExt2SearchController() { return new (std::nothrow) CExt2SearchController(); }
