#include "fat_ext/ext2/Ext2DirEntry.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/charset/Utf.h"

namespace {
constexpr uint32_t kHeader = 8;
constexpr size_t kRecordsKept = 8;

// The file type a directory record carries for an inode of this mode (0: none fits).
uint8_t RecordTypeOfMode(uint16_t mode) {
  switch (mode & 0xF000) {
    case 0x8000:
      return 1;
    case 0x4000:
      return 2;
    case 0x2000:
      return 3;
    case 0x6000:
      return 4;
    case 0x1000:
      return 5;
    case 0xC000:
      return 6;
    case 0xA000:
      return 7;
    default:
      return 0;
  }
}
// A wiped record's name: no NUL or '/' in it, and not "." or "..".
bool IsWipedName(const uint8_t* name, uint32_t length) {
  if (length == 0) return false;
  if ((length == 1 || length == 2) && name[0] == '.' && name[length - 1] == '.') return false;
  return std::none_of(name, name + length, [](uint8_t c) { return c == 0 || c == '/'; });
}
}  // namespace

void CExt2DeletedNames::NoteInode(uint32_t inode, uint16_t mode) {
  const uint8_t type = RecordTypeOfMode(mode);
  if (type != 0) inodeTypes[inode] = type;
}

std::vector<const CExt2DeletedNames::Record*> CExt2DeletedNames::Agreeing(uint32_t inode) const {
  std::vector<const Record*> out;
  const auto found = records.find(inode);
  if (found == records.end()) return out;
  const std::vector<Record>& all = found->second;
  if (all.size() == 1) {
    if (!MadeAfter(inode, all.front())) out.push_back(&all.front());
    return out;
  }
  // Records of file systems without the type byte carry 0 there, which agrees with any inode.
  const auto noted = inodeTypes.find(inode);
  const uint8_t type = noted != inodeTypes.end() ? noted->second : 0;
  for (const Record& r : all) {
    if (type != 0 && (r.fileType & 7) != 0 && (r.fileType & 7) != type) continue;
    if (MadeAfter(inode, r)) continue;
    out.push_back(&r);
  }
  return out;
}

bool CExt2DeletedNames::MadeAfter(uint32_t inode, const Record& record) const {
  if (record.takenLater == 0) return false;
  const auto first = firstBlocks.find(inode);
  return first != firstBlocks.end() && first->second > record.takenLater;
}

const CExt2DeletedNames::Record* CExt2DeletedNames::Pick(uint32_t inode) const {
  const std::vector<const Record*> agreeing = Agreeing(inode);
  return agreeing.size() == 1 && !MayBeWiped(inode) ? agreeing.front() : nullptr;
}

void CExt2DeletedNames::NoteStray(uint32_t inode, const std::string& name, uint8_t fileType) {
  std::vector<std::pair<std::string, uint8_t>>& all = stray[inode];
  const bool known =
      std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.first == name; });
  if (!known && all.size() < kRecordsKept) all.emplace_back(name, fileType);
}

bool CExt2DeletedNames::NamedOtherwise(uint32_t inode, const Record& record) const {
  const auto found = stray.find(inode);
  if (found == stray.end()) return false;
  const auto noted = inodeTypes.find(inode);
  const uint8_t type = noted != inodeTypes.end() ? noted->second : 0;
  return std::any_of(found->second.begin(), found->second.end(), [&](const auto& r) {
    const uint8_t t = r.second & 7;
    return (type == 0 || t == 0 || t == type) && r.first != record.name;
  });
}

void CExt2DeletedNames::EndFolder() {
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].inode != 0) continue;
    size_t before = i;
    while (before > 0 && order[before - 1].inode == 0) --before;
    size_t after = i + 1;
    while (after < order.size() && order[after].inode == 0) ++after;
    if (before == 0 || after == order.size()) continue;
    const uint32_t above = order[before - 1].inode;
    const uint32_t below = order[after].inode;
    // Numbers that do not rise say nothing of the one between them.
    if (above + 1 >= below) continue;
    wiped.push_back({above, below, static_cast<uint8_t>(order[i].fileType & 7)});
    wipedSorted = false;
  }
  if (ordered) {
    // The highest first block of the live files before each place in the order.
    std::vector<uint64_t> liveBefore(order.size() + 1, 0);
    for (size_t i = 0; i < order.size(); ++i) {
      uint64_t block = 0;
      if (order[i].live) {
        const auto found = liveFirstBlocks.find(order[i].inode);
        if (found != liveFirstBlocks.end()) block = found->second;
      }
      liveBefore[i + 1] = std::max(liveBefore[i], block);
    }
    for (const Harvested& h : harvested) {
      auto found = records.find(h.inode);
      if (found == records.end() || h.index >= found->second.size()) continue;
      uint64_t later =
          h.folderBlock + 1 < folderBlocks.size() ? folderBlocks[h.folderBlock + 1] : 0;
      const uint64_t live = h.orderAt < order.size() ? LiveTakenAfter(h.orderAt, liveBefore) : 0;
      if (live != 0 && (later == 0 || live < later)) later = live;
      found->second[h.index].takenLater = later;
    }
  }
  order.clear();
  folderBlocks.clear();
  harvested.clear();
  liveFirstBlocks.clear();
  ordered = true;
}

uint64_t CExt2DeletedNames::LiveTakenAfter(size_t at,
                                           const std::vector<uint64_t>& liveBefore) const {
  const uint64_t floor = liveBefore[at];
  // No live file before the record: nothing tells a file that went into a gap from one made in
  // its turn.
  if (floor == 0) return 0;
  // The first live file after the record that rises past the ones before it; a folder of
  // thousands of records looks a bounded way ahead.
  constexpr size_t kLookAhead = 64;
  for (size_t i = at + 1; i < order.size() && i <= at + kLookAhead; ++i) {
    if (!order[i].live) continue;
    const auto found = liveFirstBlocks.find(order[i].inode);
    if (found != liveFirstBlocks.end() && found->second > floor) return found->second;
  }
  return 0;
}

bool CExt2DeletedNames::MayBeWiped(uint32_t inode) const {
  if (wiped.empty()) return false;
  if (!wipedSorted) {
    // The bounds of each file type merged into disjoint stretches of inode numbers, so that a
    // folder walk of thousands of wiped records costs one search per inode asked about.
    for (auto& list : spans) list.clear();
    std::sort(wiped.begin(), wiped.end(),
              [](const Bounds& x, const Bounds& y) { return x.above < y.above; });
    for (const Bounds& w : wiped) {
      // Inside the bounds: above + 1 .. below - 1.
      auto& list = spans[w.fileType & 7];
      if (!list.empty() && w.above + 1 <= list.back().second) {
        list.back().second = std::max(list.back().second, w.below - 1);
      } else {
        list.emplace_back(w.above + 1, w.below - 1);
      }
    }
    wipedSorted = true;
  }
  const auto noted = inodeTypes.find(inode);
  const uint8_t type = noted != inodeTypes.end() ? noted->second : 0;
  for (uint8_t t = 0; t < spans.size(); ++t) {
    if (type != 0 && t != 0 && t != type) continue;
    const auto& list = spans[t];
    auto it = std::upper_bound(
        list.begin(), list.end(), inode,
        [](uint32_t n, const std::pair<uint32_t, uint32_t>& span) { return n < span.first; });
    if (it != list.begin() && inode <= std::prev(it)->second) return true;
  }
  return false;
}

std::string Ext2ShownName(const std::string& raw) {
  return nvk::utf::IsValidUtf8(raw) ? raw : nvk::utf::SanitizeUtf8(raw);
}

bool CExt2DirEntry::IsValid(const uint8_t* p, uint64_t room) {
  if (p == nullptr || room < kHeader) return false;
  const nvk::ByteReader r(p, room);
  const uint32_t recLen = r.U16(4);
  const uint32_t nameLen = r.U8(6);
  return recLen % 4 == 0 && recLen >= ((nameLen + 11) & ~3u);
}

void HarvestDeletedNames(const uint8_t* base, const uint8_t* p, uint32_t len, CExt2DeletedNames* out,
                         uint32_t folder) {
  if (out == nullptr || p == nullptr || p < base) return;
  const uint8_t* end = p + len;
  const uint64_t misaligned = static_cast<uint64_t>(p - base) % 4;
  if (misaligned != 0) p += 4 - misaligned;
  while (p < end && end - p >= static_cast<ptrdiff_t>(kHeader)) {
    const nvk::ByteReader r(p, static_cast<size_t>(end - p));
    const uint32_t inode = r.U32(0);
    const uint32_t nameLen = r.U8(6);
    const bool fits = nameLen != 0 && static_cast<uint64_t>(end - p) >= kHeader + nameLen;
    if (fits && inode == 0 && CExt2DirEntry::IsValid(p, static_cast<uint64_t>(end - p)) &&
        IsWipedName(p + kHeader, nameLen)) {
      // A record the ext2 driver deleted: its name stays, its number is gone.
      out->NoteOrder(0, r.U8(7));
      p += (kHeader + nameLen + 3) & ~3u;
    } else if (fits && inode != 0 && inode <= out->limit &&
               CExt2DirEntry::IsValid(p, static_cast<uint64_t>(end - p))) {
      std::string name(reinterpret_cast<const char*>(p + kHeader), nameLen);
      out->NoteOrder(inode, r.U8(7));
      out->names.emplace(inode, name);
      std::vector<CExt2DeletedNames::Record>& all = out->records[inode];
      const bool known = std::any_of(
          all.begin(), all.end(),
          [&](const CExt2DeletedNames::Record& r) { return r.folder == folder && r.name == name; });
      // A handful is enough to tell that records disagree; slack full of one inode's number must
      // not grow without bound.
      if (!known && all.size() < kRecordsKept) {
        all.push_back({std::move(name), folder, r.U8(7)});
        out->NoteHarvested(inode, all.size() - 1);
      }
      p += (kHeader + nameLen + 3) & ~3u;
    } else {
      p += 4;
    }
  }
}

bool HarvestStrayFolderBlock(const uint8_t* block, uint32_t blockSize, CExt2DeletedNames* out) {
  if (block == nullptr || out == nullptr || blockSize < kHeader) return false;
  struct Found {
    uint32_t inode;  // 0 for a wiped record and for "." and ".."
    uint32_t at;
    uint32_t nameLen;
    uint32_t recLen;
  };
  std::vector<Found> chain;
  uint32_t off = 0;
  while (off < blockSize) {
    const uint64_t room = blockSize - off;
    if (!CExt2DirEntry::IsValid(block + off, room)) return false;
    const nvk::ByteReader r(block + off, static_cast<size_t>(room));
    const uint32_t inode = r.U32(0);
    const uint32_t recLen = r.U16(4);
    const uint32_t nameLen = r.U8(6);
    // The byte after the name length is a file type (0..7), or 0 where the volume keeps none.
    if (recLen > room || r.U8(7) > 7 || inode > out->limit) return false;
    if (nameLen == 0) {
      // Only an empty record may be nameless.
      if (inode != 0) return false;
    } else {
      const uint8_t* name = block + off + kHeader;
      if (std::any_of(name, name + nameLen, [](uint8_t c) { return c == 0 || c == '/'; }))
        return false;
      const bool dots = nameLen <= 2 && name[0] == '.' && name[nameLen - 1] == '.';
      chain.push_back({dots ? 0 : inode, off, nameLen, recLen});
    }
    off += recLen;
  }
  if (off != blockSize) return false;
  // The records the chain names, then those its slack holds; a removed folder's block holds most
  // of its records in the slack of the record before them (or of a wiped first one).
  std::vector<std::tuple<uint32_t, std::string, uint8_t>> named;
  for (const Found& f : chain) {
    const uint8_t* p = block + f.at;
    if (f.inode != 0) {
      named.emplace_back(f.inode,
                         std::string(reinterpret_cast<const char*>(p + kHeader), f.nameLen), p[7]);
    }
    const uint32_t used = (kHeader + f.nameLen + 3) & ~3u;
    if (f.recLen > used + kHeader) {
      // Read apart, so that they stay out of the walked folders' records.
      CExt2DeletedNames slack;
      slack.limit = out->limit;
      slack.ordered = false;
      HarvestDeletedNames(block, p + kHeader + f.nameLen, f.recLen - kHeader - f.nameLen, &slack);
      for (const auto& [inode, records] : slack.records) {
        for (const CExt2DeletedNames::Record& r : records)
          named.emplace_back(inode, r.name, r.fileType);
      }
    }
  }
  for (const auto& [inode, name, type] : named) out->NoteStray(inode, name, type);
  return !named.empty();
}

CExt2DirIterator::CExt2DirIterator(const CExt2Inode* d, CExt2DeletedNames* h) : dir(d), harvest(h), blocks(d) {
  if (harvest != nullptr) harvest->ordered = (dir->Flags() & kExt2InodeIndexFlag) == 0;
  const CExt2FileSystem* fs = dir->GetFileSystem();
  if (fs == nullptr) return;
  end = dir->GetSizeOrBlocks();
  const uint64_t bs = fs->GetBlockSize();
  blockCount = std::min<uint64_t>({end / bs + (end % bs != 0 ? 1 : 0), dir->GetBlockCount(),
                                   fs->GetSuperBlock().BlocksCount()});
  if (end > 0 && blockCount > 0 && LoadBlock(0)) atEnd = false;
}

bool CExt2DirIterator::LoadBlock(uint64_t index) {
  // A live folder's records end where one does not hold. A removed folder's blocks were freed
  // with it, and a newer file may have taken and written any of them since: such a block holds no
  // records, and the blocks after it may still hold the folder's (each block's records begin at
  // its start), so the walk reads on past it. A run of such blocks longer than a bound ends the
  // walk: a hostile inode's map must not have the whole volume read as its folder.
  const bool readsOn = dir->IsDeleted();
  for (uint64_t skipped = 0; index < blockCount && skipped <= kBlocksSkippedMost;
       ++index, ++skipped) {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!blocks.GetBlockData(index, &data, &length) || length == 0) {
      if (readsOn) continue;
      return false;
    }
    const uint64_t bs = dir->GetFileSystem()->GetBlockSize();
    const uint64_t start = index * bs;
    if (start >= end) return false;
    const auto inside = static_cast<uint32_t>(std::min<uint64_t>(length, end - start));
    if (readsOn && !FirstRecordHolds(data, inside)) continue;
    blockIndex = index;
    blockData = data;
    blockLength = inside;
    offset = 0;
    position = start;
    if (harvest != nullptr) harvest->NoteFolderBlock(blocks.MapBlock(index));
    return true;
  }
  return false;
}

bool CExt2DirIterator::FirstRecordHolds(const uint8_t* data, uint32_t length) {
  if (!CExt2DirEntry::IsValid(data, length)) return false;
  return nvk::ByteReader(data, length).U16(4) <= length;
}

bool CExt2DirIterator::IsAtEnd() const {
  if (atEnd || blockData == nullptr || position >= end) return true;
  const uint64_t room = blockLength - offset;
  if (!CExt2DirEntry::IsValid(Current(), room)) return true;
  const nvk::ByteReader r = Record();
  const uint32_t recLen = r.U16(4);
  if (recLen > room) return true;
  // Only the directory's first record says "empty" this way. Further on, a record of inode 0 and
  // no name is an index block of a hashed directory (or a fresh block): its records follow it.
  return position == 0 && r.U32(0) == 0 && r.U8(6) == 0;
}

uint32_t CExt2DirIterator::GetEntryInode() const { return IsAtEnd() ? 0 : Record().U32(0); }

std::string CExt2DirIterator::GetEntryName() const {
  if (IsAtEnd()) return std::string();
  // IsAtEnd checked that the record, and so its name, lies inside the loaded block.
  return std::string(reinterpret_cast<const char*>(Current() + kHeader), Current()[6]);
}

void CExt2DirIterator::Next() {
  if (IsAtEnd()) {
    atEnd = true;
    return;
  }
  const nvk::ByteReader r = Record();
  const uint32_t recLen = r.U16(4);
  const uint32_t nameLen = r.U8(6);
  // The ".." record of a hashed directory's first block covers the hash index, not old records.
  const bool hashIndex = blockIndex == 0 && offset == 12 && nameLen == 2 && Current()[8] == '.' && Current()[9] == '.' &&
                         blockLength >= 32 && nvk::ByteReader(blockData, blockLength).U32(24) == 0 && blockData[29] == 8;
  // A nameless record of inode 0 covers an index block's hash entries or nothing at all.
  const bool unnamedFree = nameLen == 0 && r.U32(0) == 0;
  if (hashIndex && harvest != nullptr) harvest->ordered = false;
  if (harvest != nullptr && nameLen != 0 &&
      !(nameLen <= 2 && Current()[8] == '.' && Current()[7 + nameLen] == '.')) {
    // "." and ".." name the folder and its parent, not a file made in its turn.
    harvest->NoteOrder(r.U32(0), Current()[7], true);
  }
  if (recLen > nameLen + 16 && harvest != nullptr && !hashIndex && !unnamedFree) {
    // Every block's slack, not only the first block's.
    HarvestDeletedNames(blockData, Current() + kHeader + nameLen, recLen - kHeader - nameLen, harvest,
                        dir->GetNumber());
  }
  offset += recLen;
  position += recLen;
  if (position >= end) {
    atEnd = true;
    return;
  }
  // In a removed folder, a block whose chain breaks was written over from there on; the
  // folder's next blocks may still hold its records.
  const bool broken = offset < blockLength && dir->IsDeleted() &&
                      !FirstRecordHolds(blockData + offset, blockLength - offset);
  if (offset >= blockLength || broken) {
    if (!LoadBlock(blockIndex + 1)) atEnd = true;
  }
}

CExt2Inode CExt2DirIterator::MakeInode() const {
  const CExt2FileSystem* fs = dir->GetFileSystem();
  if (IsAtEnd()) return CExt2Inode(fs, CExt2Inode().raw, 0);
  CExt2Inode inode(fs, GetEntryInode());
  inode.SetName(Ext2ShownName(GetEntryName()));
  return inode;
}
