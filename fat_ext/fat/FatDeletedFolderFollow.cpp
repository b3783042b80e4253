// The FAT walker's follow-on search for a deleted folder's later clusters. Deletion freed the
// folder's chain, so after the last cluster read the walker probes the free clusters that follow
// (wrapping once to the volume's start) for the one that continues the folder: a cluster of
// entries that begins no folder of its own, begins as the last one ended (a cut long name
// completed) and lies after most of the files the last piece lists. The probes are bounded per
// gap and per walk.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "fat_ext/fat/FatDirectoryWalkerInner.h"
#include "fat_ext/fat/FatFolderAnalyzer.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "storage/StorageDevice.h"

namespace {

using fat_walk::FatProps;
using fat_walk::kFolderGapClusters;
using fat_walk::kMaxCarry;
using fat_walk::kNone32;

// A folder holds at most 65536 entries; a deleted one is followed no further.
constexpr uint64_t kMaxFolderBytes = 65536 * 32;
// Free clusters read in one walk to find deleted folders' next clusters.
constexpr uint64_t kFolderProbes = uint64_t{1} << 20;
// Other folders' ended clusters kept from the free clusters passed on the way to one candidate.
constexpr size_t kMaxPassedEnded = 64;

// Sorts cluster ranges [first, end) and joins those that meet or overlap, in place.
void SortAndJoin(std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t joined = 0;
  for (const auto& r : ranges) {
    if (joined != 0 && r.first <= ranges[joined - 1].second)
      ranges[joined - 1].second = std::max(ranges[joined - 1].second, r.second);
    else
      ranges[joined++] = r;
  }
  ranges.resize(joined);
}

}  // namespace

bool CFatDirectoryWalker::FollowFreeClusters(CFileNode* dir, uint32_t last, bool deletedEntriesOnly,
                                             NodeList* list, NodeList* subs, NodeList* own,
                                             uint32_t* carried, bool* endOfFolder) {
  const uint32_t clusterBytes = geo.sectorsPerCluster * sectorSize;
  std::vector<uint8_t>& buffer = folderBuffer;
  CFatFolderAnalyzer analyzer(std::min(clusterBytes, sectorSize));
  // Clusters [from, to) the folder's own entries were laid over: its files' data lie between its
  // clusters, written before the folder grew.
  std::vector<std::pair<uint64_t, uint64_t>> claimed;
  size_t ownSeen = 0;
  size_t subsSeen = 0;
  uint64_t bytes = 0;
  bool followed = false;
  uint32_t cur = last;
  while (!*endOfFolder && bytes < kMaxFolderBytes) {
    const size_t before = claimed.size();
    for (; ownSeen < own->size(); ++ownSeen) {
      IFileProperties* p = (*own)[ownSeen]->GetProperties();
      std::unique_ptr<IDataRunList> runs(p != nullptr ? p->GetDataRunList() : nullptr);
      for (CDataRun* r = runs ? runs->GetFirstRun() : nullptr; r != nullptr;
           r = runs->GetNextRun()) {
        if (r->start >= 0 && r->length > 0) {
          claimed.emplace_back(static_cast<uint64_t>(r->start) + 2,
                               static_cast<uint64_t>(r->start + r->length) + 2);
        }
      }
    }
    for (; subsSeen < subs->size(); ++subsSeen) {
      if (CFATFileProperties* p = FatProps((*subs)[subsSeen])) {
        claimed.emplace_back(p->GetFirstCluster(), uint64_t{p->GetFirstCluster()} + 1);
      }
    }
    if (claimed.size() != before) std::sort(claimed.begin(), claimed.end());
    // Free clusters that hold no entries lie between: the data of files written before the
    // folder grew, whose entries may be in the very cluster looked for.
    uint8_t* at = buffer.data() + *carried;
    uint64_t budget = kFolderGapClusters;
    uint32_t next = cur;
    bool found = false;
    if (listener != nullptr && !listener->ContinueWalk()) {
      stopped = true;
      break;
    }
    bool wrapped = false;
    // The free clusters read and refused on the way to the candidate: no entries of this folder.
    std::vector<uint32_t> passed;
    // Of those, the later clusters of other folders that end with an end mark, and the files
    // they list: a folder walked after this one (its own subfolder) that ended there.
    std::vector<EndedFolder> passedEnded;
    while (probes < kFolderProbes) {
      next = NextFreeFolderCluster(next, claimed, &budget);
      if (next == 0) {
        // A driver that takes clusters from a next-free hint wraps to the volume's start: a
        // folder grown after its files' data may continue below its last cluster.
        if (wrapped) break;
        wrapped = true;
        next = 1;
        budget = kFolderGapClusters;
        continue;
      }
      if (wrapped && next >= cur) break;
      ++probes;
      if (device->ReadSectors(at, static_cast<int64_t>(ClusterToSector(next)), 1) == 0) continue;
      // Only a cluster of entries that does not begin a folder of its own continues this one; when
      // every entry of the folder so far was deleted, its later ones were deleted too (a file's
      // tail of a few bytes and zeros also reads as one entry). Another deleted folder's later
      // cluster reads alike: it must also begin as the last one ended and come after the data of
      // the files the last one lists.
      const bool later =
          analyzer.Analyze(at, nullptr, 0) != 0 && analyzer.GetKind() == kFolderLater;
      if (later && (!deletedEntriesOnly || OnlyDeletedEntries(at, sectorSize)) &&
          EntrySetContinues(buffer.data(), *carried, sectorSize) &&
          AfterLastPieceFiles(next, *own, *subs)) {
        found = true;
        break;
      }
      if (later && passedEnded.size() < kMaxPassedEnded) NoteEndedCluster(next, at, &passedEnded);
      if (passed.size() < kFolderGapClusters) passed.push_back(next);
    }
    if (!found) break;
    if (device->ReadSectors(at, static_cast<int64_t>(ClusterToSector(next)),
                            geo.sectorsPerCluster) == 0)
      break;
    if (*carried == 0 &&
        !WithinLastPieceStretch(cur, next, at, clusterBytes, passed, *own, *subs)) {
      uint32_t lo = 0;
      uint32_t hi = 0;
      if (LastPieceSpan(*own, &lo, &hi) && refusedCandidates.size() < kMaxPassedEnded)
        refusedCandidates.push_back({next, lo, hi});
      break;
    }
    if (*carried == 0 &&
        (RefusedByTurnsPartner(next, *own) ||
         TurnsEndedBefore(cur, next, at, clusterBytes, *own, endedDeletedFolders) ||
         TurnsEndedBefore(cur, next, at, clusterBytes, *own, passedEnded) ||
         TurnsWithLostSubfolder(next, clusterBytes, *own, *subs)))
      break;
    visited.insert(next);
    NoteFreedFolderCluster(next, dir);
    // Entries from here on may be another volume's (SetExtentEnd).
    if (PastExtent(next)) pastExtentFolders.insert(dir);
    followed = true;
    bytes += clusterBytes;
    const uint32_t len = *carried + clusterBytes;
    for (uint32_t o = *carried; o + 32 <= len && !*endOfFolder; o += 32)
      *endOfFolder = buffer[o] == 0;
    carriedBytes = *carried;
    lastPieceOwn = own->size();
    lastPieceSubs = subs->size();
    const uint32_t consumed = ParseEntries(buffer.data(), len, dir, list, subs, own, false);
    carriedBytes = 0;
    if (consumed == kNone32) break;
    const uint32_t rest = len - std::min(consumed, len);
    *carried = 0;
    if (rest != 0 && rest <= kMaxCarry) {
      std::memmove(buffer.data(), buffer.data() + consumed, rest);
      *carried = rest;
    }
    cur = next;
    followedLast = next;
  }
  return followed;
}

bool CFatDirectoryWalker::EntrySetContinues(const uint8_t* bytes, uint32_t carried,
                                            uint32_t length) {
  // The first 8.3 entry of the candidate, past the long-name entries before it.
  uint32_t o = carried;
  const uint32_t end = carried + length;
  for (; o + 32 <= end; o += 32) {
    const CFATDirEntry entry(bytes + o);
    if (bytes[o] == 0 || !entry.IsValid(false)) return false;
    if (!entry.IsLongNameEntry()) break;
  }
  // A name longer than the piece read cannot be judged from it.
  if (o + 32 > end) return true;
  const uint32_t longEntries = o / 32;
  const uint8_t* shortEntry = bytes + o;
  if (carried != 0)
    return longEntries <= 20 && LongNameFitsShortEntry(bytes, longEntries, shortEntry);
  if (longEntries == 0) {
    // An 8.3 name a writer made for a long one ("~" and a digit) had its long name before it: in
    // the cluster before, which ended with no name cut, so not this folder's.
    for (int i = 1; i < 8; ++i) {
      if (shortEntry[i - 1] == '~' && shortEntry[i] >= '0' && shortEntry[i] <= '9') return false;
    }
    return true;
  }
  // A deleted long name lost its sequence byte: the first entry stored holds the name's end when
  // it ends there (a 0 unit), or when the extension the 8.3 entry keeps is the name's.
  const CFATDirEntry head(bytes);
  const bool opens = head.CanOpenLongName() || (head.IsDeleted() && shortEntry[8] != ' ');
  return opens && longEntries <= 20 && LongNameFitsShortEntry(bytes, longEntries, shortEntry);
}

bool CFatDirectoryWalker::AfterLastPieceFiles(uint32_t cluster, const NodeList& own,
                                              const NodeList& subs) const {
  uint64_t files = 0;
  uint64_t after = 0;
  auto count = [&](const NodeList& nodes, size_t from) {
    for (size_t i = std::min(from, nodes.size()); i < nodes.size(); ++i) {
      CFATFileProperties* p = FatProps(nodes[i]);
      if (p == nullptr || !InVolume(p->GetFirstCluster())) continue;
      ++files;
      if (p->GetFirstCluster() > cluster) ++after;
    }
  };
  count(own, lastPieceOwn);
  count(subs, lastPieceSubs);
  // A slot of the last cluster reused by a file written after the folder grew lies later: only
  // most of its files lying after the candidate tell that it was taken before them.
  return after * 2 <= files || files == 0;
}

bool CFatDirectoryWalker::WithinLastPieceStretch(uint32_t last, uint32_t candidateCluster,
                                                 const uint8_t* candidate, uint32_t clusterBytes,
                                                 const std::vector<uint32_t>& passed,
                                                 const NodeList& own, const NodeList& subs) const {
  // How far past the last cluster read the folder's last piece reached: its files and subfolders.
  uint64_t reach = last;
  auto extend = [&](const NodeList& nodes, size_t from, bool folders) {
    for (size_t i = std::min(from, nodes.size()); i < nodes.size(); ++i) {
      CFATFileProperties* p = FatProps(nodes[i]);
      if (p == nullptr || !InVolume(p->GetFirstCluster())) continue;
      const uint64_t clusters =
          folders ? 1 : std::max<uint64_t>(1, (p->GetSize() + clusterBytes - 1) / clusterBytes);
      reach = std::max(reach, uint64_t{p->GetFirstCluster()} + clusters - 1);
    }
  };
  extend(own, lastPieceOwn, false);
  extend(subs, lastPieceSubs, true);
  // The clusters the candidate's own entries name: a file written just before the folder grew
  // lies between.
  std::vector<std::pair<uint64_t, uint64_t>> named;
  for (uint32_t o = 0; o + 32 <= clusterBytes && candidate[o] != 0; o += 32) {
    const CFATDirEntry entry(candidate + o);
    if (entry.IsLongNameEntry() || entry.IsVolumeLabel()) continue;
    uint64_t first = entry.U16(26);
    if (geo.kind == kFatKind32) first |= uint64_t{entry.GetHighCluster()} << 16;
    if (!InVolume(first)) continue;
    const uint64_t clusters =
        entry.IsDirectory()
            ? 1
            : std::max<uint64_t>(1, (uint64_t{entry.GetSize()} + clusterBytes - 1) / clusterBytes);
    named.emplace_back(first, first + clusters);
  }
  // Counted from the end of that stretch (a candidate within it, or below the last cluster as the
  // search wrapped to the volume's start, from the stretch's or the volume's start) up to the
  // first of the candidate's own files after that point, or the candidate: a writer that goes on
  // with the folder writes its next files there, and may take the cluster itself much later.
  const uint64_t from = candidateCluster > reach ? reach : candidateCluster > last ? last : 1;
  // Of the candidate's files, only those begun at or before that point lie in between.
  uint64_t upTo = candidateCluster;
  uint64_t mineTo = 0;
  for (const auto& r : named) {
    if (r.first > from)
      upTo = std::min(upTo, r.first);
    else
      mineTo = std::max(mineTo, r.second);
  }
  uint64_t others = 0;
  for (uint32_t c : passed)
    if (c > from && c < upTo && c >= mineTo) ++others;
  return others <= reach - last;
}

bool CFatDirectoryWalker::TurnsEndedBefore(uint32_t last, uint32_t candidateCluster,
                                           const uint8_t* candidate, uint32_t clusterBytes,
                                           const NodeList& own,
                                           const std::vector<EndedFolder>& ended) const {
  if (ended.empty()) return false;
  // The span of the last piece's files, and the first of the candidate's own files.
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  for (size_t i = std::min(lastPieceOwn, own.size()); i < own.size(); ++i) {
    CFATFileProperties* p = FatProps(own[i]);
    if (p == nullptr || !InVolume(p->GetFirstCluster())) continue;
    lo = std::min(lo, p->GetFirstCluster());
    hi = std::max(hi, p->GetFirstCluster());
  }
  if (hi <= lo) return false;
  uint64_t firstNamed = UINT64_MAX;
  for (uint32_t o = 0; o + 32 <= clusterBytes && candidate[o] != 0; o += 32) {
    const CFATDirEntry entry(candidate + o);
    if (entry.IsLongNameEntry() || entry.IsVolumeLabel() || entry.IsDirectory()) continue;
    uint64_t first = entry.U16(26);
    if (geo.kind == kFatKind32) first |= uint64_t{entry.GetHighCluster()} << 16;
    if (InVolume(first)) firstNamed = std::min(firstNamed, first);
  }
  if (firstNamed == UINT64_MAX) return false;
  // The clusters this folder's own files were laid over.
  std::vector<std::pair<uint64_t, uint64_t>> ownFiles;
  for (CFileNode* n : own) {
    CFATFileProperties* p = FatProps(n);
    if (p == nullptr || !InVolume(p->GetFirstCluster())) continue;
    const uint64_t clusters =
        std::max<uint64_t>(1, (p->GetSize() + clusterBytes - 1) / clusterBytes);
    ownFiles.emplace_back(p->GetFirstCluster(), uint64_t{p->GetFirstCluster()} + clusters);
  }
  // Whether a file of the two folders holds cluster c: their ranges joined where they meet.
  std::vector<std::pair<uint64_t, uint64_t>> held;
  auto heldBy = [&held](uint64_t c) {
    auto it = std::upper_bound(held.begin(), held.end(), std::make_pair(c, UINT64_MAX));
    return it != held.begin() && std::prev(it)->second > c;
  };
  // Clusters looked at, over all the other folders.
  uint64_t steps = 0;
  return std::any_of(
      ended.begin(), ended.end(), [&](const EndedFolder& other) {
        if (other.files.empty() || other.last <= last || other.last >= candidateCluster)
          return false;
        const auto between = std::upper_bound(other.files.begin(), other.files.end(),
                                              std::make_pair(uint64_t{lo}, UINT64_MAX));
        if (between == other.files.end() || between->first >= hi ||
            other.files.back().first >= firstNamed)
          return false;
        held = ownFiles;
        held.insert(held.end(), other.files.begin(), other.files.end());
        SortAndJoin(held);
        // A free cluster no file of the two folders holds between the other's end and the
        // candidate's first file; far apart, one is taken to lie there.
        for (uint64_t c = uint64_t{other.last} + 1; c < firstNamed; ++c) {
          if (++steps > kFolderGapClusters) return true;
          if (fat->GetEntry(static_cast<uint32_t>(c)) != 0 ||
              visited.count(static_cast<uint32_t>(c)) != 0)
            continue;
          if (!heldBy(c)) return true;
        }
        return false;
      });
}

bool CFatDirectoryWalker::TurnsWithLostSubfolder(uint32_t candidateCluster, uint32_t clusterBytes,
                                                 const NodeList& own, const NodeList& subs) const {
  // A subfolder made before the candidate whose first cluster a live chain holds now.
  const bool lost = std::any_of(subs.begin(), subs.end(), [&](CFileNode* n) {
    CFATFileProperties* p = FatProps(n);
    return p != nullptr && InVolume(p->GetFirstCluster()) &&
           p->GetFirstCluster() < candidateCluster && fat->GetEntry(p->GetFirstCluster()) != 0;
  });
  if (!lost) return false;
  // The clusters [first, end) of the last piece's files, in order, and of all the folder's own
  // files joined where they meet.
  std::vector<std::pair<uint64_t, uint64_t>> piece;
  std::vector<std::pair<uint64_t, uint64_t>> held;
  for (size_t i = 0; i < own.size(); ++i) {
    CFATFileProperties* p = FatProps(own[i]);
    if (p == nullptr || !InVolume(p->GetFirstCluster())) continue;
    const uint64_t clusters =
        std::max<uint64_t>(1, (p->GetSize() + clusterBytes - 1) / clusterBytes);
    held.emplace_back(p->GetFirstCluster(), uint64_t{p->GetFirstCluster()} + clusters);
    if (i >= lastPieceOwn) piece.push_back(held.back());
  }
  if (piece.size() < 2) return false;
  std::sort(piece.begin(), piece.end());
  SortAndJoin(held);
  // Clusters in [from, to) that are neither the folder's files nor its clusters: other folders'
  // files written in turn with its own. Bounded per walk step.
  uint64_t steps = 0;
  auto others = [&](uint64_t from, uint64_t to) {
    uint64_t n = 0;
    for (uint64_t c = from; c < to && ++steps <= kFolderGapClusters; ++c) {
      auto it = std::upper_bound(held.begin(), held.end(), std::make_pair(c, UINT64_MAX));
      if (it != held.begin() && std::prev(it)->second > c) {
        c = std::prev(it)->second - 1;
        continue;
      }
      if (visited.count(static_cast<uint32_t>(c)) == 0) ++n;
    }
    return n;
  };
  // The longest turn of the others between two of the last piece's files.
  uint64_t turn = 0;
  uint64_t reach = piece.front().second;
  for (size_t i = 1; i < piece.size(); ++i) {
    if (piece[i].first > reach) turn = std::max(turn, others(reach, piece[i].first));
    reach = std::max(reach, piece[i].second);
  }
  if (turn == 0 || candidateCluster <= reach) return false;
  // A writer going on in turns takes the folder's next cluster within about a turn of its last
  // file; much further on, the turns had stopped (or the cluster is not this folder's).
  return others(reach, candidateCluster) > 2 * turn;
}

bool CFatDirectoryWalker::LastPieceSpan(const NodeList& own, uint32_t* lo, uint32_t* hi) const {
  *lo = UINT32_MAX;
  *hi = 0;
  for (size_t i = std::min(lastPieceOwn, own.size()); i < own.size(); ++i) {
    CFATFileProperties* p = FatProps(own[i]);
    if (p == nullptr || !InVolume(p->GetFirstCluster())) continue;
    *lo = std::min(*lo, p->GetFirstCluster());
    *hi = std::max(*hi, p->GetFirstCluster());
  }
  return *lo <= *hi;
}

bool CFatDirectoryWalker::RefusedByTurnsPartner(uint32_t candidateCluster,
                                                const NodeList& own) const {
  uint32_t lo = 0;
  uint32_t hi = 0;
  if (!LastPieceSpan(own, &lo, &hi)) return false;
  return std::any_of(refusedCandidates.begin(), refusedCandidates.end(),
                     [&](const RefusedCandidate& r) {
                       return r.cluster == candidateCluster && r.lo < hi && lo < r.hi;
                     });
}

void CFatDirectoryWalker::NoteEndedCluster(uint32_t cluster, const uint8_t* bytes,
                                           std::vector<EndedFolder>* out) const {
  EndedFolder ended{cluster, {}};
  const uint64_t clusterBytes = uint64_t{geo.sectorsPerCluster} * sectorSize;
  bool endMark = false;
  for (uint32_t o = 0; o + 32 <= sectorSize; o += 32) {
    if (bytes[o] == 0) {
      endMark = true;
      break;
    }
    const CFATDirEntry entry(bytes + o);
    if (!entry.IsValid(false) || entry.IsLongNameEntry() || entry.IsVolumeLabel() ||
        entry.IsDirectory())
      continue;
    uint64_t first = entry.U16(26);
    if (geo.kind == kFatKind32) first |= uint64_t{entry.GetHighCluster()} << 16;
    if (!InVolume(first)) continue;
    const uint64_t clusters =
        std::max<uint64_t>(1, (uint64_t{entry.GetSize()} + clusterBytes - 1) / clusterBytes);
    ended.files.emplace_back(first, first + clusters);
  }
  if (!endMark || ended.files.empty()) return;
  std::sort(ended.files.begin(), ended.files.end());
  out->push_back(std::move(ended));
}

bool CFatDirectoryWalker::OnlyDeletedEntries(const uint8_t* bytes, uint32_t length) {
  for (uint32_t at = 0; at + 32 <= length && bytes[at] != 0; at += 32) {
    if (bytes[at] != 0xE5) return false;
  }
  return true;
}

uint32_t CFatDirectoryWalker::NextFreeFolderCluster(
    uint32_t c, const std::vector<std::pair<uint64_t, uint64_t>>& claimed, uint64_t* budget) {
  const uint64_t last = uint64_t{geo.clusterCount} + 1;
  for (uint64_t k = uint64_t{c} + 1; k <= last && *budget > 0; ++k, --*budget) {
    auto it = std::upper_bound(claimed.begin(), claimed.end(), std::make_pair(k, UINT64_MAX));
    if (it != claimed.begin() && std::prev(it)->second > k) {
      k = std::prev(it)->second - 1;
      continue;
    }
    if (visited.count(static_cast<uint32_t>(k)) != 0 ||
        fat->GetEntry(static_cast<uint32_t>(k)) != 0)
      continue;
    --*budget;
    return static_cast<uint32_t>(k);
  }
  return 0;
}
