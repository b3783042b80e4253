#include "fat_ext/exfat/ExFatDirectoryCollector.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/ByteReader.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "platform/Log.h"

namespace {

// Bytes of a tail kept for joining a split entry set: 18 entries, the most a set can have.
constexpr size_t kTailBytes = 576;

uint32_t CountTrailingZeros32(uint32_t v) {
  if (v == 0) return 32;
  uint32_t n = 0;
  while ((v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

void CExFatDirectoryCollector::Init(uint32_t shift, uint32_t cShift, uint64_t limit) {
  Clear();
  sectorShift = shift;
  clusterShift = cShift;
  sectorLimit = limit;
  entriesPerSector = 1u << (shift - 5);
}

void CExFatDirectoryCollector::NoteVolume(uint64_t start, uint64_t sectors, uint64_t heapOffset,
                                          uint32_t clusterSectors) {
  // As many as the candidate store takes boot sectors for.
  if (sectors == 0 || start > UINT64_MAX - sectors || volumes.size() >= kExFatBootLimit) return;
  StatedVolume v;
  v.from = start;
  v.end = start + sectors;
  // A heap past the volume's end or a cluster of no sectors tells no clusters.
  if (heapOffset < sectors && clusterSectors != 0) {
    v.heapOffset = heapOffset;
    v.clusterSectors = clusterSectors;
  }
  for (StatedVolume& main : volumes) {
    if (start >= 12 && main.from == start - 12 && main.end - main.from == sectors &&
        main.heapOffset == v.heapOffset && main.clusterSectors == v.clusterSectors) {
      main.confirmed = true;
      v.backup = true;
    }
  }
  volumes.push_back(v);
}

bool CExFatDirectoryCollector::ApartByVolumes(uint64_t a, uint64_t b) const {
  bool aStated = false;
  bool bStated = false;
  for (const StatedVolume& v : volumes) {
    const bool hasA = a >= v.from && a < v.end;
    const bool hasB = b >= v.from && b < v.end;
    if (hasA && hasB) return false;
    aStated = aStated || hasA;
    bStated = bStated || hasB;
  }
  return aStated && bStated;
}

template <typename F>
bool CExFatDirectoryCollector::ForEachHeap(uint64_t a, uint64_t b, F what) const {
  bool known = false;
  for (const StatedVolume& v : volumes) {
    if (v.backup || v.clusterSectors == 0 || a < v.from || a >= v.end || b < v.from || b >= v.end)
      continue;
    known = true;
    what(v.from + v.heapOffset, v.clusterSectors);
    // Read as a backup boot sector: the volume began twelve sectors before it.
    if (!v.confirmed && v.from >= 12) what(v.from - 12 + v.heapOffset, v.clusterSectors);
  }
  return known;
}

bool CExFatDirectoryCollector::OpensNoCluster(uint64_t head, uint64_t rest) const {
  bool opens = false;
  const bool known = ForEachHeap(head, rest, [&](uint64_t heap, uint32_t clusterSectors) {
    opens = opens || (rest >= heap && (rest - heap) % clusterSectors == 0);
  });
  return known && !opens;
}

bool CExFatDirectoryCollector::RestBeforeFile(uint64_t head, uint64_t rest,
                                              uint64_t fileCluster) const {
  // Data clusters are numbered from 2: the one before the file's first is at least cluster 2.
  if (fileCluster < 3 || fileCluster >= kExFatClusterEnd) return false;
  bool before = false;
  ForEachHeap(head, rest, [&](uint64_t heap, uint32_t clusterSectors) {
    before = before || (rest >= heap && (rest - heap) / clusterSectors == fileCluster - 3 &&
                        (rest - heap) % clusterSectors == 0);
  });
  return before;
}

void CExFatDirectoryCollector::Clear() {
  volumes.clear();
  heads.clear();
  headlessTails.clear();
  tails.clear();
  links.clear();
  backLinks.clear();
  record.reset();
  acc.Clear();
}

void CExFatDirectoryCollector::NoteLimit(const char* what) {
  if ((limitsLogged & 1) == 0) {
    limitsLogged |= 1;
    LogError("exFAT search: the limit of kept %s was reached; further ones are dropped", what);
  }
}

CExFatDirectoryRecord& CExFatDirectoryCollector::Current() {
  if (!record) record = std::make_unique<CExFatDirectoryRecord>();
  return *record;
}

uint64_t CExFatDirectoryCollector::TailOf(uint64_t head) const {
  auto it = links.find(head);
  return it == links.end() ? UINT64_MAX : it->second;
}

uint64_t CExFatDirectoryCollector::HeadOf(uint64_t tail) const {
  auto it = backLinks.find(tail);
  return it == backLinks.end() ? UINT64_MAX : it->second;
}

std::vector<ExFatCutHead> CExFatDirectoryCollector::UnjoinedFileHeads() const {
  std::vector<ExFatCutHead> out;
  for (const auto& [recordSector, head] : heads) {
    if (head.bytes.size() < 2 * kExFatEntrySize) continue;
    const uint8_t* e = head.bytes.data();
    const uint8_t* stream = e + kExFatEntrySize;
    if (e[0] != (kExFatEntryFile & 0x7F) || stream[0] != (kExFatEntryStream & 0x7F) ||
        !IsValidExFatFileEntry(e + 1) ||
        !IsValidExFatStreamEntry(stream + 1, sectorShift, clusterShift, sectorLimit))
      continue;
    ExFatCutHead h;
    h.recordSector = recordSector;
    ExFatFileRecord& r = h.record;
    r.inUse = 0;
    ReadExFatFileEntry(e, &r);
    ReadExFatStreamEntry(stream, &r);
    r.location = head.entrySector;
    if ((r.attributes & kExFatAttrDirectory) != 0 || r.dataLength == 0 || r.firstCluster < 2 ||
        r.firstCluster >= kExFatClusterEnd)
      continue;
    out.push_back(std::move(h));
  }
  out.insert(out.end(), headlessTails.begin(), headlessTails.end());
  return out;
}

void CExFatDirectoryCollector::EndWithoutEntries() {
  if (record && !record->HasFiles()) record.reset();
}

uint32_t CExFatDirectoryCollector::WholeSetAt(const uint8_t* e, size_t availAfter) const {
  return ExFatWholeEntrySetAt(e, availAfter, sectorShift, clusterShift, sectorLimit);
}

bool CExFatDirectoryCollector::CutSetAt(const uint8_t* e, uint32_t entriesLeft) const {
  if ((e[0] != 0x85 && e[0] != 0x05) || !IsValidExFatFileEntry(e + 1)) return false;
  const uint32_t n = uint32_t{e[1]} + 1;
  if (n < 3 || n > 19 || n <= entriesLeft) return false;
  if (entriesLeft >= 2) {
    const uint8_t* stream = e + kExFatEntrySize;
    if ((stream[0] != 0xC0 && stream[0] != 0x40) ||
        !IsValidExFatStreamEntry(stream + 1, sectorShift, clusterShift, sectorLimit) ||
        uint32_t{stream[3]} > (n - 2) * kExFatNameUnitsPerEntry)
      return false;
  }
  for (uint32_t j = 2; j < entriesLeft; ++j) {
    const uint8_t* name = e + size_t{j} * kExFatEntrySize;
    if ((name[0] != 0xC1 && name[0] != 0x41) || !IsValidExFatNameEntry(name + 1)) return false;
  }
  return true;
}

bool CExFatDirectoryCollector::TakeLateSets(uint64_t sector, const uint8_t* bytes, size_t avail) {
  if (record || avail < (size_t{1} << sectorShift)) return false;
  acc.Clear();
  bool took = false;
  for (uint32_t i = 1; i < entriesPerSector;) {
    const uint8_t* e = bytes + size_t{i} * kExFatEntrySize;
    const uint32_t n = WholeSetAt(e, avail - size_t{i} * kExFatEntrySize);
    if (n == 0) {
      // A set the sector's end cuts, its entries up to there sound, whose rest is not in the
      // sectors after (the folder's next cluster lies elsewhere): kept as a split head, like one
      // a parse meets, so that the cluster holding its rest completes it by its checksum. Its file
      // takes its clusters from the deleted files that held them before.
      if (CutSetAt(e, entriesPerSector - i) &&
          JoinSplitHead(e, entriesPerSector - i, sector, avail - size_t{i} * kExFatEntrySize))
        break;
      ++i;
      continue;
    }
    // The first whole set may follow the rest of one a later file's bytes cut at its head: that
    // set's stream entry still names its clusters, which it contests as a cut tail does.
    const uint32_t headless =
        took ? UINT32_MAX
             : ExFatHeadlessSetBefore(bytes, 1, i, sectorShift, clusterShift, sectorLimit);
    if (headless != UINT32_MAX)
      NoteCutTail(bytes + size_t{headless} * kExFatEntrySize,
                  avail - size_t{headless} * kExFatEntrySize);
    StartEntrySet(e, sector);
    AddStream(e + kExFatEntrySize, false);
    for (uint32_t j = 2; j < n; ++j) AddName(e + size_t{j} * kExFatEntrySize, false);
    acc.Clear();
    took = true;
    i += n;
  }
  // With no whole set after it, the rest of a set whose head the later file's bytes cut may end
  // at the sector's end (the removed folder's cluster ends there, or the sector after it is
  // parsed on its own), or run on past it, the folder's next set beginning in the sector after
  // (parsed on its own, from the rest's last name entries on): its stream entry still names the
  // clusters it held.
  if (!took) {
    uint32_t headless =
        ExFatHeadlessSetBefore(bytes, 1, entriesPerSector, sectorShift, clusterShift, sectorLimit);
    if (headless == UINT32_MAX) {
      const uint32_t slots = static_cast<uint32_t>(
          std::min<size_t>(avail / kExFatEntrySize, size_t{3} * entriesPerSector));
      headless = ExFatHeadlessSetPast(bytes, 1, entriesPerSector, slots, sectorShift, clusterShift,
                                      sectorLimit);
    }
    if (headless != UINT32_MAX)
      NoteHeadlessTail(sector, bytes + size_t{headless} * kExFatEntrySize);
  }
  // A cut set joined at once to a rest seen before is taken too.
  if (!took && !(record && record->HasFiles())) {
    record.reset();
    return false;
  }
  CExFatDirectoryRecord& r = Current();
  r.firstSector = sector;
  r.sectorCount = 1;
  r.flags |= kExFatRecLateStart;
  return true;
}

void CExFatDirectoryCollector::StartEntrySet(const uint8_t* e, uint64_t sector) {
  acc.Clear();
  acc.count = 1;
  acc.expected = e[1];
  const nvk::ByteReader b(e, kExFatEntrySize);
  acc.record.inUse = (e[0] & kExFatInUse) != 0 ? 1 : 0;
  acc.record.attributes = b.U16(4);
  acc.record.createTime = b.U32(8);
  acc.record.modifiedTime = b.U32(12);
  acc.record.accessTime = b.U32(16);
  acc.record.create10ms = b.U8(20);
  acc.record.modified10ms = b.U8(21);
  acc.record.location = sector;
}

void CExFatDirectoryCollector::AddStream(const uint8_t* e, bool firstInSector) {
  if (acc.count == 1 && acc.expected > 0) {
    const nvk::ByteReader b(e, kExFatEntrySize);
    acc.record.dataLength = b.U64(24);
    acc.record.firstCluster = b.U32(20);
    acc.record.noFatChain = (e[1] & 0x02) != 0 ? 1 : 0;
    acc.nameLength = e[3];
    --acc.expected;
    acc.count = 2;
    return;
  }
  acc.Clear();
  if (firstInSector && !Current().HasFiles()) Current().flags |= kExFatRecContinuation;
}

void CExFatDirectoryCollector::AddName(const uint8_t* e, bool firstInSector) {
  if (acc.count >= 2 && acc.expected > 0) {
    const nvk::ByteReader b(e, kExFatEntrySize);
    for (uint32_t i = 0; i < kExFatNameUnitsPerEntry; ++i)
      acc.units.push_back(static_cast<char16_t>(b.U16(2 + 2 * i)));
    ++acc.count;
    --acc.expected;
    if (acc.expected == 0) {
      CommitEntrySet();
      acc.Clear();
    }
    return;
  }
  acc.Clear();
  if (firstInSector && !Current().HasFiles()) Current().flags |= kExFatRecContinuation;
}

void CExFatDirectoryCollector::CommitEntrySet() {
  committed = true;
  if (filesHanded >= fileBudget) {
    ++droppedFiles;
    NoteLimit("file entries");
    return;
  }
  ++filesHanded;
  CExFatDirectoryRecord& r = Current();
  ExFatFileRecord f = std::move(acc.record);
  std::u16string units = std::move(acc.units);
  if (units.size() > acc.nameLength) units.resize(acc.nameLength);
  f.name = ExFatNameToUtf8(units.data(), units.size());
  // An empty file has no cluster: it bounds nothing.
  if (f.firstCluster != 0) {
    r.lowestFirst = std::min(r.lowestFirst, f.firstCluster);
    r.highestFirst = std::max(r.highestFirst, f.firstCluster);
  }
  if ((f.attributes & kExFatAttrDirectory) != 0) {
    const uint32_t low = static_cast<uint32_t>(f.dataLength);
    const uint32_t bound =
        low == 0
            ? 0
            : (CountTrailingZeros32(low) >= 31 ? 0x80000000u : 1u << CountTrailingZeros32(low));
    r.upperBound = std::min(r.upperBound, bound);
  }
  if (f.inUse == 0) {
    r.deleted.push_back(std::move(f));
    return;
  }
  if ((f.attributes & kExFatAttrDirectory) != 0) r.subdirectories.insert(f.firstCluster);
  auto at =
      std::upper_bound(r.live.begin(), r.live.end(), f.firstCluster,
                       [](uint32_t c, const ExFatFileRecord& x) { return c < x.firstCluster; });
  r.live.insert(at, std::move(f));
}

void CExFatDirectoryCollector::SetLabel(const uint8_t* e) {
  CExFatDirectoryRecord& r = Current();
  // A label entry of count 0 is what a volume without a label holds: still the root's entry.
  r.flags |= kExFatRecLabel;
  const uint32_t count = std::min<uint32_t>(e[1], 11);
  if (count != 0 && (e[2] | e[3]) != 0) {
    r.label.clear();
    const nvk::ByteReader b(e, kExFatEntrySize);
    for (uint32_t i = 0; i < count; ++i) r.label.push_back(static_cast<char16_t>(b.U16(2 + 2 * i)));
  }
}

void CExFatDirectoryCollector::SetBitmap(const uint8_t* e, bool lengthHolds) {
  CExFatDirectoryRecord& r = Current();
  r.flags |= kExFatRecBitmap;
  const nvk::ByteReader b(e, kExFatEntrySize);
  const uint32_t first = b.U32(20);
  r.lowestRoot =
      std::max<uint32_t>(r.lowestRoot, first < kExFatClusterEnd ? first + 1 : r.lowestRoot);
  // A length that lies tells no cluster count (0: not known); the bitmap is then read as long as
  // the volume's cluster count needs.
  const uint64_t length = lengthHolds ? b.U64(24) : 0;
  r.bitmapClusters = static_cast<uint32_t>(std::min<uint64_t>(length * 8, kExFatClusterEnd - 2));
  r.bitmapFirst = first;
  r.bitmapLength = length;
}

void CExFatDirectoryCollector::SetUpcase(const uint8_t* e) {
  CExFatDirectoryRecord& r = Current();
  r.flags |= kExFatRecUpcase;
  const nvk::ByteReader b(e, kExFatEntrySize);
  const uint32_t first = b.U32(20);
  r.lowestRoot =
      std::max<uint32_t>(r.lowestRoot, first < kExFatClusterEnd ? first + 1 : r.lowestRoot);
  r.upcaseFirst = first;
  r.upcaseLength = b.U64(24);
}

bool CExFatDirectoryCollector::ParseSector(uint64_t sector, const uint8_t* bytes, size_t avail) {
  CExFatDirectoryRecord& r = Current();
  uint32_t taken = 0;
  bool ended = false;
  bool sawBitmap = false;
  bool sawUpcase = false;
  bool sawLabel = false;
  // Inside a directory (an entry of this sector taken, or the record open from the sectors
  // before), a file, stream or name entry that fails its checks costs its own set only.
  auto skipOrEnd = [&]() {
    if (taken == 0 && r.firstSector == UINT64_MAX) {
      ended = true;
      return;
    }
    acc.Clear();
    ++skippedEntries;
  };
  for (uint32_t i = 0; i < entriesPerSector && !ended; ++i) {
    const uint8_t* e = bytes + size_t{i} * kExFatEntrySize;
    const bool first = i == 0;
    switch (e[0]) {
      case 0x03:
        if (IsValidExFatLabelEntry(e + 1)) {
          ++taken;
          SetLabel(e);
        } else {
          ended = true;
        }
        break;
      case 0x85:
      case 0x05:
        if (!IsValidExFatFileEntry(e + 1)) {
          skipOrEnd();
          break;
        }
        ++taken;
        if (JoinSplitHead(e, entriesPerSector - i, sector, avail - size_t{i} * kExFatEntrySize)) {
          ended = true;
        } else {
          StartEntrySet(e, sector);
        }
        break;
      case 0xC0:
      case 0x40:
        if (IsValidExFatStreamEntry(e + 1, sectorShift, clusterShift, sectorLimit)) {
          ++taken;
          AddStream(e, first);
        } else {
          skipOrEnd();
        }
        break;
      case 0xC1:
      case 0x41:
        if (IsValidExFatNameEntry(e + 1)) {
          ++taken;
          AddName(e, first);
        } else {
          skipOrEnd();
        }
        break;
      case 0x81:
        if (!sawBitmap && IsValidExFatBitmapEntry(e + 1, sectorShift, clusterShift, sectorLimit) &&
            nvk::ByteReader(e, kExFatEntrySize).U64(24) <= ExFatBitmapBytesLimit(sectorLimit)) {
          sawBitmap = true;
          ++taken;
          SetBitmap(e, true);
        } else if (!sawBitmap &&
                   IsExFatBitmapEntryWithLyingLength(e + 1, sectorShift, sectorLimit)) {
          // One lying field does not make the root a stray sector: its files stay in it.
          sawBitmap = true;
          ++taken;
          SetBitmap(e, false);
        } else {
          ended = true;
        }
        break;
      case 0x82:
        if (!sawUpcase && IsValidExFatUpcaseEntry(e + 1, sectorShift, clusterShift, sectorLimit)) {
          sawUpcase = true;
          ++taken;
          SetUpcase(e);
        } else {
          ended = true;
        }
        break;
      case 0x83:
        if (!sawLabel && IsValidExFatLabelEntry(e + 1)) {
          sawLabel = true;
          ++taken;
          SetLabel(e);
        } else {
          ended = true;
        }
        break;
      default:
        if (e[0] == kExFatEntryEnd) r.flags |= kExFatRecEndMark;
        ended = true;
        break;
    }
  }
  lastTookNothing = taken == 0;
  if (taken != 0) {
    if (r.firstSector == UINT64_MAX) {
      r.firstSector = sector;
      r.sectorCount = 1;
    } else if (sector >= r.firstSector) {
      r.sectorCount =
          static_cast<uint32_t>(std::min<uint64_t>(sector - r.firstSector + 1, 0xFFFFFFFFull));
    }
    if ((r.flags & kExFatRecContinuation) != 0 && r.sectorCount == 1) {
      NoteCutTail(bytes, avail);
      JoinSplitTail(sector, bytes, avail);
    }
  } else if (!r.HasFiles()) {
    record.reset();
    return true;
  }
  if (ended) return true;
  return (uint64_t{r.sectorCount} << sectorShift) == r.upperBound;
}

namespace {

// Whether the tail's first entries complete the head's set by its checksum.
bool CompletesSet(const std::vector<uint8_t>& head, const uint8_t* tail, size_t tailBytes) {
  if (head.size() < kExFatEntrySize) return false;
  const uint32_t n = uint32_t{head[1]} + 1;
  if (n > 19) return false;
  const uint32_t headEntries = static_cast<uint32_t>(head.size() / kExFatEntrySize);
  const uint16_t expected = nvk::ByteReader(head.data(), head.size()).U16(2);
  uint8_t set[19 * kExFatEntrySize];
  for (uint32_t k = std::min(n - 1, headEntries); k >= 1; --k) {
    const size_t fromTail = size_t{n - k} * kExFatEntrySize;
    if (fromTail <= tailBytes) {
      std::memcpy(set, head.data(), size_t{k} * kExFatEntrySize);
      std::memcpy(set + size_t{k} * kExFatEntrySize, tail, fromTail);
      if (ExFatEntrySetChecksumMatches(set, size_t{n} * kExFatEntrySize, expected)) return true;
    }
    if (k == 1) break;
  }
  return false;
}

// The first cluster the stream entry of a cut set names; UINT64_MAX when the head holds none.
uint64_t CutFileCluster(const std::vector<uint8_t>& head) {
  if (head.size() < 2 * kExFatEntrySize ||
      (head[kExFatEntrySize] & 0x7F) != (kExFatEntryStream & 0x7F))
    return UINT64_MAX;
  const uint32_t first = nvk::ByteReader(head.data(), head.size()).U32(kExFatEntrySize + 20);
  return first >= 2 ? first : UINT64_MAX;
}

}  // namespace

bool CExFatDirectoryCollector::JoinSplitHead(const uint8_t* e, uint32_t entriesLeft,
                                             uint64_t sector, size_t availAfter) {
  const uint32_t n = uint32_t{e[1]} + 1;
  if (n <= entriesLeft) return false;
  CExFatDirectoryRecord& r = Current();
  const uint64_t soFar = r.firstSector == UINT64_MAX ? 1 : sector - r.firstSector + 1;
  const uint64_t fullSectors = uint64_t{r.upperBound} >> sectorShift;
  if (soFar != fullSectors && size_t{n} * kExFatEntrySize <= availAfter &&
      ExFatEntrySetChecksumMatches(e, size_t{n} * kExFatEntrySize,
                                   nvk::ByteReader(e, kExFatEntrySize).U16(2))) {
    return false;
  }
  r.flags |= kExFatRecSplitHead;
  const uint64_t headSector = r.firstSector == UINT64_MAX ? sector : r.firstSector;
  std::vector<uint8_t> head(e, e + size_t{std::min(n, entriesLeft)} * kExFatEntrySize);
  // The rests that complete the set and can continue its folder, the one that opens the cluster
  // right before the set's file first, then in the order met.
  std::vector<std::map<uint64_t, std::vector<uint8_t>>::iterator> matching;
  for (auto it = tails.begin(); it != tails.end(); ++it) {
    if (it->first == r.firstSector || !CompletesSet(head, it->second.data(), it->second.size()) ||
        ApartByVolumes(sector, it->first) || OpensNoCluster(sector, it->first))
      continue;
    matching.push_back(it);
  }
  const uint64_t file = CutFileCluster(head);
  std::stable_partition(matching.begin(), matching.end(),
                        [&](const auto& it) { return RestBeforeFile(sector, it->first, file); });
  for (auto it : matching) {
    if (TryJoin(sector, head, it->second.data(), it->second.size())) {
      links[headSector] = it->first;
      backLinks[it->first] = headSector;
      tails.erase(it);
      return true;
    }
  }
  if (heads.size() >= kExFatSplitLimit) {
    ++droppedSplits;
    NoteLimit("split entry sets");
  } else {
    heads[headSector] = SplitHead{sector, std::move(head)};
  }
  return true;
}

bool CExFatDirectoryCollector::OpensRestOfEarlierHead(uint64_t sector, const uint8_t* bytes,
                                                      size_t avail) const {
  if (!record || record->firstSector == UINT64_MAX || sector <= record->firstSector ||
      acc.count != 0 || avail < kExFatEntrySize)
    return false;
  const uint8_t type = bytes[0] | 0x80;
  if (type != kExFatEntryStream && type != kExFatEntryName) return false;
  const size_t tailBytes = std::min(avail, kTailBytes);
  for (const auto& [headSector, head] : heads) {
    if (CompletesSet(head.bytes, bytes, tailBytes) && !ApartByVolumes(head.entrySector, sector) &&
        !OpensNoCluster(head.entrySector, sector))
      return true;
  }
  return false;
}

void CExFatDirectoryCollector::JoinSplitTail(uint64_t sector, const uint8_t* bytes, size_t avail) {
  const size_t tailBytes = std::min(avail, kTailBytes);
  // The entries that complete a set may complete several (names alike past their first 15
  // letters, cut at the same entry): the folder that filled first grew first, into the first of
  // such tails, and it filled with the file its cut set names first (the driver takes the lowest
  // free cluster for each new file).
  // A set whose file's first cluster follows this one is this rest's own, before them all. A rest
  // that opens no cluster (OpensNoCluster) completes none: it is kept, its head not taken.
  std::vector<std::map<uint64_t, SplitHead>::iterator> matching;
  for (auto it = heads.begin(); it != heads.end(); ++it) {
    if (it->first != sector && CompletesSet(it->second.bytes, bytes, tailBytes) &&
        !ApartByVolumes(it->second.entrySector, sector) &&
        !OpensNoCluster(it->second.entrySector, sector))
      matching.push_back(it);
  }
  std::stable_sort(matching.begin(), matching.end(), [](const auto& a, const auto& b) {
    return CutFileCluster(a->second.bytes) < CutFileCluster(b->second.bytes);
  });
  std::stable_partition(matching.begin(), matching.end(), [&](const auto& it) {
    return RestBeforeFile(it->second.entrySector, sector, CutFileCluster(it->second.bytes));
  });
  for (auto it : matching) {
    if (TryJoin(it->second.entrySector, it->second.bytes, bytes, tailBytes)) {
      links[it->first] = Current().firstSector;
      backLinks[Current().firstSector] = it->first;
      heads.erase(it);
      return;
    }
  }
  if (tails.size() >= kExFatSplitLimit) {
    ++droppedSplits;
    NoteLimit("split entry sets");
    return;
  }
  tails[Current().firstSector].assign(bytes, bytes + tailBytes);
}

void CExFatDirectoryCollector::NoteHeadlessTail(uint64_t sector, const uint8_t* stream) {
  constexpr size_t kMostHeadlessTails = size_t{1} << 16;
  if (headlessTails.size() >= kMostHeadlessTails) {
    NoteLimit("headless entry set rests");
    return;
  }
  const nvk::ByteReader st(stream, kExFatEntrySize);
  ExFatCutHead h;
  h.recordSector = sector;
  h.headless = true;
  ExFatFileRecord& r = h.record;
  r.inUse = 0;
  // Its file entry, with the times, is gone: it is taken as written after every file, so that
  // no file it contests is written done with what may be its bytes.
  r.createTime = UINT32_MAX;
  r.modifiedTime = UINT32_MAX;
  r.firstCluster = st.U32(20);
  r.dataLength = st.U64(24);
  r.noFatChain = (stream[1] & 0x02) != 0 ? 1 : 0;
  if (r.dataLength == 0 || r.firstCluster < 2 || r.firstCluster >= kExFatClusterEnd) return;
  headlessTails.push_back(std::move(h));
}

void CExFatDirectoryCollector::NoteCutTail(const uint8_t* bytes, size_t avail) {
  if (avail < kExFatEntrySize || bytes[0] != (kExFatEntryStream & 0x7F) ||
      !IsValidExFatStreamEntry(bytes + 1, sectorShift, clusterShift, sectorLimit))
    return;
  const uint32_t names =
      (uint32_t{bytes[3]} + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
  if (names == 0 || size_t{names + 1} * kExFatEntrySize > avail) return;
  for (uint32_t j = 1; j <= names; ++j) {
    const uint8_t* name = bytes + size_t{j} * kExFatEntrySize;
    if (name[0] != (kExFatEntryName & 0x7F) || !IsValidExFatNameEntry(name + 1)) return;
  }
  const nvk::ByteReader st(bytes, kExFatEntrySize);
  const uint32_t first = st.U32(20);
  const uint64_t length = st.U64(24);
  if (length == 0 || first < 2 || first >= kExFatClusterEnd) return;
  CExFatDirectoryRecord& r = Current();
  r.cutTailFirst = first;
  r.cutTailLength = length;
  r.cutTailNoFatChain = (bytes[1] & 0x02) != 0 ? 1 : 0;
}

bool CExFatDirectoryCollector::TryJoin(uint64_t location, const std::vector<uint8_t>& head,
                                       const uint8_t* tail, size_t tailBytes) {
  if (head.size() < kExFatEntrySize) return false;
  const uint32_t n = uint32_t{head[1]} + 1;
  const uint32_t headEntries = static_cast<uint32_t>(head.size() / kExFatEntrySize);
  const uint16_t expected = nvk::ByteReader(head.data(), head.size()).U16(2);
  const Accumulator saved = acc;
  bool joined = false;
  uint8_t set[19 * kExFatEntrySize];
  if (n > 19) return false;
  for (uint32_t k = std::min(n - 1, headEntries); k >= 1 && !joined; --k) {
    const size_t fromTail = size_t{n - k} * kExFatEntrySize;
    if (fromTail > tailBytes) continue;
    std::memcpy(set, head.data(), size_t{k} * kExFatEntrySize);
    std::memcpy(set + size_t{k} * kExFatEntrySize, tail, fromTail);
    if (!ExFatEntrySetChecksumMatches(set, size_t{n} * kExFatEntrySize, expected)) continue;
    committed = false;
    bool ok = true;
    for (uint32_t j = 0; j < n && ok; ++j) {
      const uint8_t* e = set + size_t{j} * kExFatEntrySize;
      switch (e[0]) {
        case 0x85:
        case 0x05:
          ok = j == 0 && IsValidExFatFileEntry(e + 1);
          if (ok) StartEntrySet(e, location);
          break;
        case 0xC0:
        case 0x40:
          ok = j == 1 && acc.count == 1 &&
               IsValidExFatStreamEntry(e + 1, sectorShift, clusterShift, sectorLimit);
          if (ok) AddStream(e, false);
          break;
        case 0xC1:
        case 0x41:
          ok = j >= 2 && acc.count == j && IsValidExFatNameEntry(e + 1);
          if (ok) AddName(e, false);
          break;
        default:
          ok = false;
          break;
      }
    }
    joined = ok && committed;
    if (k == 1) break;
  }
  acc = saved;
  return joined;
}

std::unique_ptr<CExFatDirectoryRecord> CExFatDirectoryCollector::Flush() {
  if (!record) return nullptr;
  // A tail seen before its head holds no file yet; it is kept so that the head, when it comes,
  // is linked to it.
  const bool waitingTail = (record->flags & kExFatRecContinuation) != 0 &&
                           record->firstSector != UINT64_MAX &&
                           tails.count(record->firstSector) != 0;
  if (!record->HasFiles() && !record->IsRoot() && !waitingTail) {
    // Nothing in it to keep, and its run of sectors is over: the next sector of entries opens a
    // record of its own. Kept open, the record would swallow that sector as one of its own after
    // the gap (a file's last piece whose first byte reads as an empty label entry, zero sectors,
    // then a folder cluster): the folder cluster's first sector would no longer open a record,
    // and a set whose file entry ends the folder's previous cluster would not be completed there.
    record.reset();
    return nullptr;
  }
  std::unique_ptr<CExFatDirectoryRecord> out = std::move(record);
  if (recordsHanded >= recordBudget) {
    ++droppedRecords;
    filesHanded -= std::min<uint64_t>(filesHanded, out->FileCount());
    NoteLimit("directory records");
    return nullptr;
  }
  ++recordsHanded;
  out->Finalize(sectorShift);
  return out;
}
