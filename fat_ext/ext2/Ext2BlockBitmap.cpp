#include "fat_ext/ext2/Ext2BlockBitmap.h"

#include <algorithm>
#include <exception>
#include <map>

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

// ---- CExt2SharedBlocks --------------------------------------------------------------------------

namespace {
// Claims kept at most (a run of blocks each): a volume of garbage pointers must not grow them
// without bound. Those past it are not weighed: their blocks read as before.
constexpr size_t kClaimsKept = size_t{1} << 22;
// More inodes than this naming one block are garbage pointers: the block is no one's.
constexpr size_t kClaimantsWeighed = 16;
}  // namespace

void CExt2SharedBlocks::Add(uint32_t inode, uint32_t dtime, uint64_t start, uint64_t length,
                            uint32_t tail) {
  if (length == 0 || claims.size() >= kClaimsKept) return;
  if (!claims.empty() && tail == 0) {
    Claim& last = claims.back();
    if (last.inode == inode && last.end == start && last.tail == 0) {
      last.end += length;
      return;
    }
  }
  claims.push_back({start, start + length, inode, dtime, length == 1 ? tail : 0});
}

void CExt2SharedBlocks::Finish(const std::function<bool(uint64_t, std::vector<uint8_t>*)>& read) {
  segments.clear();
  if (claims.size() < 2) {
    claims.clear();
    return;
  }
  // A sweep over the claims' ends: between two ends the same claims are open.
  struct End {
    uint64_t at;
    bool opens;
    size_t claim;
  };
  std::vector<End> ends;
  ends.reserve(claims.size() * 2);
  for (size_t i = 0; i < claims.size(); ++i) {
    ends.push_back({claims[i].start, true, i});
    ends.push_back({claims[i].end, false, i});
  }
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.at < b.at; });
  struct Open {
    size_t count = 0;
    uint32_t dtime = 0;
    uint32_t tail = 0;  // of an open claim of one block that is the file's last
  };
  std::map<uint32_t, Open> open;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < ends.size();) {
    const uint64_t at = ends[i].at;
    for (; i < ends.size() && ends[i].at == at; ++i) {
      const Claim& c = claims[ends[i].claim];
      if (ends[i].opens) {
        Open& slot = open[c.inode];
        ++slot.count;
        slot.dtime = c.dtime;
        if (c.tail != 0) slot.tail = c.tail;
      } else if (auto it = open.find(c.inode); it != open.end()) {
        if (c.tail != 0) it->second.tail = 0;
        if (--it->second.count == 0) open.erase(it);
      }
    }
    if (open.size() < 2 || i == ends.size()) continue;
    const uint64_t next = ends[i].at;
    uint32_t owner = 0;
    if (open.size() <= kClaimantsWeighed) {
      uint32_t latest = 0;
      for (const auto& [inode, slot] : open) latest = std::max(latest, slot.dtime);
      std::vector<std::pair<uint32_t, uint32_t>> last;  // inode, tail
      for (const auto& [inode, slot] : open)
        if (slot.dtime == latest) last.emplace_back(inode, slot.tail);
      if (last.size() > 1 && next - at == 1) {
        // Deleted in the same second: a file whose end lies inside the block with bytes past it
        // did not write it last.
        int loaded = 0;  // 1 read, -1 unreadable
        std::erase_if(last, [&](const std::pair<uint32_t, uint32_t>& l) {
          if (l.second == 0) return false;
          if (loaded == 0) loaded = read(at, &bytes) ? 1 : -1;
          return loaded == 1 && l.second < bytes.size() &&
                 std::any_of(bytes.begin() + l.second, bytes.end(),
                             [](uint8_t b) { return b != 0; });
        });
      }
      if (last.size() == 1) owner = last.front().first;
    }
    if (!segments.empty() && segments.back().end == at && segments.back().owner == owner) {
      segments.back().end = next;
    } else {
      segments.push_back({at, next, owner});
    }
  }
  claims.clear();
  claims.shrink_to_fit();
}

bool CExt2SharedBlocks::Taken(uint64_t block, uint32_t inode) {
  auto it = std::upper_bound(segments.begin(), segments.end(), block,
                             [](uint64_t b, const Segment& s) { return b < s.start; });
  if (it == segments.begin()) return false;
  --it;
  if (block >= it->end || it->owner == inode) return false;
  ++blocksTaken;
  return true;
}

bool CExt2SharedBlocks::NamedByEarlier(uint64_t from, uint64_t to, uint32_t dtime,
                                       const std::function<bool(uint64_t)>& free,
                                       uint64_t maxAsked) const {
  uint64_t asked = 0;
  for (const Claim& c : claims) {
    if (c.dtime == 0 || c.dtime >= dtime || c.end <= from || c.start >= to) continue;
    for (uint64_t b = std::max(c.start, from); b < std::min(c.end, to); ++b) {
      if (asked++ >= maxAsked) return false;
      if (free(b)) return true;
    }
  }
  return false;
}

void CExt2SharedBlocks::Clear() {
  claims.clear();
  segments.clear();
  blocksTaken = 0;
}
