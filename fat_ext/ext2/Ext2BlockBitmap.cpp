#include "fat_ext/ext2/Ext2BlockBitmap.h"

#include <algorithm>
#include <exception>

#include "base/ByteReader.h"
#include "fat_ext/ext2/Ext2FileSystem.h"

namespace {

// Read-only features that let a group's bitmaps stay unwritten (flagged in the descriptor).
constexpr uint32_t kRoCompatGdtCsum = 0x0010;
constexpr uint32_t kRoCompatMetadataCsum = 0x0400;
constexpr uint16_t kGroupInodeUninit = 0x0001;
constexpr uint16_t kGroupBlockUninit = 0x0002;

}  // namespace

CExt2BlockBitmap::CExt2BlockBitmap(const CExt2FileSystem* f) : fs(f) {
  if (fs == nullptr) return;
  counts = fs->GetGroupDescriptors();
  if (fs->GetDescriptorGroup() == 0 || counts.empty()) return;
  const CExt2SuperBlock& sb = fs->GetSuperBlock();
  const uint64_t groups = sb.GetGroupCount();
  const uint64_t bs = fs->GetBlockSize();
  const uint64_t blocks = (groups * kExt2GroupDescriptorBytes + bs - 1) / bs;
  const uint64_t first = uint64_t{sb.FirstDataBlock()} + 1;
  if (groups * kExt2GroupDescriptorBytes > counts.size() || !fs->IsValidBlock(first + blocks - 1))
    return;
  std::vector<uint8_t> primary(static_cast<size_t>(blocks * bs), 0);
  try {
    fs->ReadBlocks(primary.data(), static_cast<uint32_t>(first), static_cast<uint32_t>(blocks));
  } catch (const std::exception&) {
    return;
  }
  if (IsValidExt2GroupDescriptorTable(sb, primary.data(), groups) &&
      Ext2GroupDescriptorsEqual(primary.data(), counts.data(), groups)) {
    primary.resize(static_cast<size_t>(groups * kExt2GroupDescriptorBytes));
    counts = std::move(primary);
  }
}

const CExt2BlockBitmap::Bits& CExt2BlockBitmap::GroupBits(uint64_t group, int kind) {
  const uint64_t key = group * 2 + static_cast<uint64_t>(kind);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (cache.size() >= kGroupsKept) cache.clear();
  Bits& bits = cache[key];
  const CExt2SuperBlock& sb = fs->GetSuperBlock();
  const std::vector<uint8_t>& table = counts;
  if (group >= sb.GetGroupCount() || (group + 1) * kExt2GroupDescriptorBytes > table.size())
    return bits;
  const nvk::ByteReader d(table.data() + group * kExt2GroupDescriptorBytes,
                          kExt2GroupDescriptorBytes);
  const uint32_t roCompat = nvk::ByteReader(sb.raw, sizeof sb.raw).U32(100);
  if ((roCompat & (kRoCompatGdtCsum | kRoCompatMetadataCsum)) != 0 &&
      (d.U16(18) & (kind == 0 ? kGroupBlockUninit : kGroupInodeUninit)) != 0) {
    return bits;  // never written: what the block holds says nothing
  }
  const uint32_t at = d.U32(kind == 0 ? 0 : 4);
  if (!fs->IsValidBlock(at)) return bits;
  // The bits the group has: every group has the same but the last, whose blocks end early.
  uint64_t count = kind == 0 ? sb.BlocksPerGroup() : sb.InodesPerGroup();
  if (kind == 0) {
    const uint64_t first = sb.FirstDataBlock() + group * uint64_t{sb.BlocksPerGroup()};
    count = std::min<uint64_t>(count, sb.BlocksCount() > first ? sb.BlocksCount() - first : 0);
  }
  std::vector<uint8_t> bytes(fs->GetBlockSize(), 0);
  if (count == 0 || count > bytes.size() * 8) return bits;
  try {
    fs->ReadBlocks(bytes.data(), at, 1);
  } catch (const std::exception&) {
    return bits;
  }
  uint64_t zeros = 0;
  for (uint64_t i = 0; i < count; ++i)
    zeros += (bytes[static_cast<size_t>(i / 8)] >> (i % 8) & 1) == 0 ? 1 : 0;
  // The descriptor's free count is written with the bitmap; a bitmap far from it is damaged or
  // not this volume's (an older layout's block, a wiped group), and is not believed. A volume
  // not cleanly unmounted may lag by a few blocks. The count is 16 bits wide.
  const uint64_t said = d.U16(kind == 0 ? 12 : 14);
  const uint64_t seen = zeros & 0xFFFF;
  const uint64_t slack = std::max<uint64_t>(8, count / 256);
  bits.trusted = (seen > said ? seen - said : said - seen) <= slack;
  if (bits.trusted) bits.bytes = std::move(bytes);
  return bits;
}

int CExt2BlockBitmap::BlockState(uint64_t block) {
  if (fs == nullptr) return -1;
  const CExt2SuperBlock& sb = fs->GetSuperBlock();
  const uint64_t perGroup = sb.BlocksPerGroup();
  if (perGroup == 0 || block < sb.FirstDataBlock() || block >= sb.BlocksCount()) return -1;
  const uint64_t index = block - sb.FirstDataBlock();
  const Bits& bits = GroupBits(index / perGroup, 0);
  const uint64_t bit = index % perGroup;
  if (!bits.trusted || bit / 8 >= bits.bytes.size()) return -1;
  return bits.bytes[static_cast<size_t>(bit / 8)] >> (bit % 8) & 1;
}

int CExt2BlockBitmap::InodeState(uint64_t inode) {
  if (fs == nullptr) return -1;
  const CExt2SuperBlock& sb = fs->GetSuperBlock();
  const uint64_t perGroup = sb.InodesPerGroup();
  if (perGroup == 0 || inode == 0 || inode > sb.InodesCount()) return -1;
  const Bits& bits = GroupBits((inode - 1) / perGroup, 1);
  const uint64_t bit = (inode - 1) % perGroup;
  if (!bits.trusted || bit / 8 >= bits.bytes.size()) return -1;
  return bits.bytes[static_cast<size_t>(bit / 8)] >> (bit % 8) & 1;
}
