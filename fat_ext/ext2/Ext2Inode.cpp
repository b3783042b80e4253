/*
 * Decodes ext2/ext3 inode records and turns a file's logical block numbers into blocks of the file
 * system. The scan cursor hands out inode copies from one buffered piece of a group's table; a
 * block iterator built on an inode then answers single lookups or walks a whole range as runs.
 * Both ways read pointer blocks through Entry and its cache slots, so an iterator carries state,
 * and the inode it points to must outlive it. Bad pointers and unreadable pointer blocks come out
 * as zero, that is, as holes.
 */
#include "fat_ext/ext2/Ext2Inode.h"

#include <algorithm>
#include <exception>

#include "fat_ext/ext2/Ext2BlockBitmap.h"

namespace {
// Inode-table bytes read at once by the scan cursor: a group's table can reach megabytes.
constexpr uint64_t kPieceBytes = 256 * 1024;
}  // namespace

// ---- CExt2Inode -------------------------------------------------------------------------------

CExt2Inode::CExt2Inode(const CExt2FileSystem* f, uint32_t n) : fs(f), number(n) {
  std::memset(raw, 0, sizeof(raw));
  if (fs != nullptr) fs->ReadInode(n, raw);
}

// The record is copied, so it stays usable after the cursor refills its piece; raw128 must offer
// 128 readable bytes.
CExt2Inode::CExt2Inode(const CExt2FileSystem* f, const uint8_t* raw128, uint32_t n) : fs(f), number(n) {
  std::memcpy(raw, raw128, sizeof(raw));
}

uint64_t CExt2Inode::GetFileSize() const {
  uint64_t size = Field().U32(4);
  // In a directory ext2 keeps an ACL block number at offset 108, which would inflate the size.
  if (IsRegular()) size |= static_cast<uint64_t>(Field().U32(108)) << 32;
  return size;
}

uint64_t CExt2Inode::GetSizeOrBlocks() const {
  const uint64_t size = GetFileSize();
  return size != 0 ? size : static_cast<uint64_t>(IBlocks()) * 512;
}

bool CExt2Inode::IsSparse() const { return GetFileSize() / 512 > IBlocks(); }

uint64_t CExt2Inode::GetBlockCount() const {
  if (fs == nullptr) return 0;
  const uint64_t bs = fs->GetBlockSize();
  if (IsRegular()) return GetFileSize() / bs + (GetFileSize() % bs != 0 ? 1 : 0);
  if (IsSparse()) return GetFileSize() / bs;
  // IBlocks counts 512-byte units: with 4096-byte blocks, 16 of them make 2 blocks.
  return IBlocks() / fs->GetSuperBlock().GetSectorsPerBlock();
}

bool CExt2Inode::IsPlausible() const {
  if (fs == nullptr || Mode() == 0) return false;
  // Extent trees live in i_block on ext4: the pointers below would be garbage.
  if ((Flags() & kExt2InodeExtentsFlag) != 0) return false;
  // Only pointers of completely filled blocks are checked: 5000 bytes in 4096-byte blocks check
  // one. The cap of 13 takes in the 12 direct pointers and the single-indirect one. A zero pointer
  // passes, so holes do not disqualify a file.
  const uint64_t checked = std::min<uint64_t>(GetFileSize() / fs->GetBlockSize(), 13);
  for (uint32_t i = 0; i < checked; ++i) {
    if (!fs->IsValidBlock(BlockPointer(i))) return false;
  }
  return true;
}

// ---- CExt2InodeIterator -----------------------------------------------------------------------

CExt2InodeIterator::CExt2InodeIterator(const CExt2FileSystem* f) : fs(f) {}

CExt2Inode CExt2InodeIterator::Get(uint32_t n) {
  const CExt2SuperBlock& sb = fs->GetSuperBlock();
  // Inode numbers start at 1; zero would wrap in n - 1 below.
  if (n == 0) return CExt2Inode(fs, static_cast<const uint8_t*>(CExt2Inode().raw), n);
  const uint64_t group = (n - 1) / sb.InodesPerGroup();
  const uint64_t index = (n - 1) % sb.InodesPerGroup();
  const uint64_t isize = sb.GetInodeSize();
  const uint64_t bs = sb.GetBlockSize();
  if (group != pieceGroup || index < pieceFirst || index >= pieceFirst + pieceCount) {
    pieceGroup = group;
    const uint64_t perPiece = std::max<uint64_t>(1, kPieceBytes / isize);
    // Pieces start on block boundaries of the table.
    const uint64_t inodesPerBlock = std::max<uint64_t>(1, bs / isize);
    // With 256-byte inodes and 4096-byte blocks a piece holds 1024 inodes: index 3000 gives first
    // inode 2048, at table block 128, and 64 blocks to read.
    pieceFirst = index / perPiece * perPiece / inodesPerBlock * inodesPerBlock;
    pieceCount = std::min<uint64_t>(perPiece, sb.InodesPerGroup() - pieceFirst);
    const uint64_t firstBlock = pieceFirst * isize / bs;
    const uint64_t blocks = (pieceCount * isize + bs - 1) / bs;
    piece.assign(static_cast<size_t>(blocks * bs), 0);
    const uint64_t table = group < sb.GetGroupCount() ? fs->GetInodeTableBlock(group) : 0;
    // Checking the last block covers the whole range. When the check or the read fails, the zeroed
    // piece stays cached and is not read again for its other inodes.
    if (table != 0 && fs->IsValidBlock(table + firstBlock + blocks - 1)) {
      try {
        fs->ReadBlocks(piece.data(), static_cast<uint32_t>(table + firstBlock), static_cast<uint32_t>(blocks));
      } catch (const std::exception&) {
        // Unreadable inodes stay zero, which no search takes for an inode.
        std::fill(piece.begin(), piece.end(), 0);
      }
    }
  }
  const uint64_t at = (index - pieceFirst) * isize;
  if (at + 128 > piece.size()) return CExt2Inode(fs, CExt2Inode().raw, n);
  return CExt2Inode(fs, piece.data() + at, n);
}

// ---- CExt2BlockIterator -----------------------------------------------------------------------

CExt2BlockIterator::CExt2BlockIterator(const CExt2Inode* i)
    : inode(i), fs(i->GetFileSystem()), perBlock(fs != nullptr ? fs->GetBlockSize() / 4 : 0) {}

uint32_t CExt2BlockIterator::Entry(int level, uint32_t block, uint64_t entry) {
  Slot& slot = slots[level];
  if (block == 0 || !fs->IsValidBlock(block) || entry >= perBlock) return 0;
  // A slot is matched by block number, so MapBlock and WalkRuns may use the same slot for
  // different levels; a mismatch only costs a read. A failed read is kept as zeros and not retried
  // while the slot holds that block.
  if (!slot.loaded || slot.block != block) {
    slot.data.assign(fs->GetBlockSize(), 0);
    slot.block = block;
    slot.loaded = true;
    try {
      fs->ReadBlocks(slot.data.data(), block, 1);
    } catch (const std::exception&) {
      std::fill(slot.data.begin(), slot.data.end(), 0);
    }
  }
  return nvk::ByteReader(slot.data.data(), slot.data.size()).U32(4 * uint64_t{entry});
}

uint32_t CExt2BlockIterator::MapBlock(uint64_t i) {
  if (fs == nullptr) return 0;
  const uint64_t n = perBlock;
  uint32_t result = 0;
  if (i < 12) {
    result = inode->BlockPointer(static_cast<uint32_t>(i));
  } else if (i < n + 12) {
    result = Entry(0, inode->BlockPointer(12), i - 12);
  } else if (i < n * n + n + 12) {
    const uint64_t j = i - n - 12;
    // With 1024-byte blocks n is 256 and this range starts at 268. Index 600 gives j = 332: entry
    // 1 of the top block, then entry 76 of the block it names. A zero from the inner Entry passes
    // through the outer one as zero.
    result = Entry(1, Entry(0, inode->BlockPointer(13), j / n), j % n);
  } else if (i < n * n * n + n * n + n + 12) {
    const uint64_t j = i - (n * n + n + 12);
    result = Entry(2, Entry(1, Entry(0, inode->BlockPointer(14), j / (n * n)), (j % (n * n)) / n), j % n);
  }
  return fs->IsValidBlock(result) ? result : 0;
}

bool CExt2BlockIterator::GetBlockData(uint64_t index, const uint8_t** pData, uint32_t* pLength) {
  *pData = nullptr;
  *pLength = 0;
  const uint32_t block = MapBlock(index);
  if (block == 0) return false;
  const uint32_t bs = fs->GetBlockSize();
  if (data.size() != bs) data.assign(bs, 0);
  try {
    fs->ReadBlocks(data.data(), block, 1);
  } catch (const std::exception&) {
    return false;
  }
  uint32_t length = bs;
  const uint64_t size = inode->GetSizeOrBlocks();
  // A 5000-byte file in 4096-byte blocks yields 904 bytes for index 1.
  if (size < (uint64_t{1} << 32) && (index + 1) * bs > size && size % bs != 0) length = static_cast<uint32_t>(size % bs);
  *pData = data.data();
  *pLength = length;
  return true;
}

bool CExt2BlockIterator::Elsewhere(uint32_t block) {
  return inUse != nullptr &&
         (inUse->BlockState(block) == 1 || inUse->shared.Taken(block, inode->GetNumber()));
}

// Emits exactly count logical blocks unless the budget stops it. Here span is how many logical
// blocks one entry covers: 1 at depth 1, perBlock at depth 2.
bool CExt2BlockIterator::WalkLevel(int depth, uint32_t block, uint64_t /*first*/, uint64_t count, uint64_t span,
                                   const std::function<void(uint32_t, uint64_t)>& emit, uint64_t maxMapped) {
  if (count == 0) return true;
  if (block == 0 || !fs->IsValidBlock(block)) {
    emit(0, count);
    return true;
  }
  if (Elsewhere(block)) {
    emit(kExt2BlockElsewhere, count);
    return true;
  }
  // Told only after the Elsewhere test, so the sink never gets a pointer block that now belongs to
  // another file.
  if (pointerSink) pointerSink(block);
  // Every pointer block read counts against the budget, so that a tree of garbage pointers
  // costs no more than the file system has blocks.
  if (++mapped > maxMapped) return false;
  uint64_t left = count;
  for (uint64_t e = 0; e < perBlock && left > 0; ++e) {
    const uint64_t take = std::min(span, left);
    // Slot depth - 1 is left alone by the recursion, which uses lower slots, so the parent block
    // is not reread for each entry.
    const uint32_t pointer = Entry(depth - 1, block, e);
    if (depth == 1) {
      if (pointer != 0 && fs->IsValidBlock(pointer)) {
        if (++mapped > maxMapped) return false;
        emit(Elsewhere(pointer) ? kExt2BlockElsewhere : pointer, 1);
      } else {
        emit(0, 1);
      }
    } else if (!WalkLevel(depth - 1, pointer, 0, take, span / perBlock, emit, maxMapped)) {
      return false;
    }
    left -= take;
  }
  return true;
}

bool CExt2BlockIterator::WalkRuns(uint64_t count, uint64_t maxMapped,
                                  const std::function<void(uint32_t, uint64_t)>& emit) {
  if (fs == nullptr || count == 0) return true;
  // The budget is per walk, shared by direct, pointer and data blocks.
  mapped = 0;
  const uint64_t n = perBlock;
  for (uint32_t i = 0; i < 12 && i < count; ++i) {
    const uint32_t pointer = inode->BlockPointer(i);
    if (pointer != 0 && fs->IsValidBlock(pointer)) {
      if (++mapped > maxMapped) return false;
      emit(Elsewhere(pointer) ? kExt2BlockElsewhere : pointer, 1);
    } else {
      emit(0, 1);
    }
  }
  uint64_t done = std::min<uint64_t>(count, 12);
  const uint64_t spans[3] = {n, n * n, n * n * n};
  for (int level = 0; level < 3 && done < count; ++level) {
    const uint64_t take = std::min(spans[level], count - done);
    // Walked from the top: the slots are indexed by distance from the leaves.
    if (!WalkLevel(level + 1, inode->BlockPointer(12 + level), 0, take, spans[level] / n, emit, maxMapped)) {
      return false;
    }
    done += take;
  }
  // Whatever lies past the triple-indirect range is one final hole, so the emitted lengths still
  // add up to count.
  if (done < count) emit(0, count - done);
  return true;
}
