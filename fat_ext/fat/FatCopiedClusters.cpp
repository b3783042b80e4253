#include "fat_ext/fat/FatCopiedClusters.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "storage/StorageDevice.h"

namespace {

// Clusters read in one request at most (consecutive clusters of a file are read together).
constexpr uint64_t kReadBytes = 256 * 1024;
// Bytes met in more files than this are a common pattern (padding, a format's blank block), not
// the piece of one file, and on a hostile volume the pairs of a group must stay few.
constexpr size_t kMaxGroup = 16;

// Bytes a cluster must begin with for its start to be looked up (the last cluster of a file's
// earlier copy, below).
constexpr uint32_t kHeadBytes = 64;

struct Seen {
  uint64_t hash;
  uint32_t file;
  uint32_t index;
  uint64_t head = 0;        // the hash of its first kHeadBytes bytes
  uint64_t filled = 0;      // its bytes up to the last one not zero
  bool headVaried = false;  // its first kHeadBytes bytes are not all alike
};

bool Constant(const uint8_t* bytes, size_t length) {
  for (size_t i = 1; i < length; ++i)
    if (bytes[i] != bytes[0]) return false;
  return true;
}

class ClusterHasher {
 public:
  explicit ClusterHasher(const FatClusterReader& r)
      : reader(r), clusterBytes(static_cast<uint64_t>(r.sectorsPerCluster) * r.sectorSize) {}

  // One cluster's bytes into out (clusterBytes long); false where it could not be read.
  bool Read(uint32_t cluster, uint8_t* out, uint32_t count = 1) const {
    const uint64_t sector =
        reader.origin + static_cast<uint64_t>(cluster - 2) * reader.sectorsPerCluster;
    return reader.device->ReadSectors(out, static_cast<int64_t>(sector),
                                      static_cast<int64_t>(count) * reader.sectorsPerCluster) != 0;
  }

  // The hashes of the file's clusters (those of a live file only where its bytes fill them),
  // added to seen until budget runs out. A cluster whose bytes are constant, or recur within the
  // file (a pattern, not a piece), is left out.
  void Hash(uint32_t fileIndex, const FatLaidOutFile& file, uint64_t* budget,
            std::vector<Seen>* seen) {
    const size_t perRead = static_cast<size_t>(std::max<uint64_t>(1, kReadBytes / clusterBytes));
    buffer.resize(perRead * clusterBytes);
    const size_t count = file.live ? static_cast<size_t>(std::min<uint64_t>(
                                         file.clusters.size(), file.size / clusterBytes))
                                   : file.clusters.size();
    std::unordered_map<uint64_t, int> within;
    const size_t mark = seen->size();
    for (size_t i = 0; i < count;) {
      if (file.clusters[i] < 2) {
        ++i;
        continue;
      }
      size_t n = 1;
      while (n < perRead && i + n < count && file.clusters[i + n] == file.clusters[i] + n) ++n;
      if (*budget < n * clusterBytes) break;
      *budget -= n * clusterBytes;
      if (Read(file.clusters[i], buffer.data(), static_cast<uint32_t>(n))) {
        for (size_t k = 0; k < n; ++k) {
          const uint8_t* bytes = buffer.data() + k * clusterBytes;
          if (Constant(bytes, clusterBytes)) continue;
          const uint64_t h = std::hash<std::string_view>{}(
              std::string_view(reinterpret_cast<const char*>(bytes), clusterBytes));
          if (++within[h] > 1) continue;
          uint64_t filled = clusterBytes;
          while (filled > 0 && bytes[filled - 1] == 0) --filled;
          const uint64_t head = clusterBytes >= kHeadBytes
                                    ? std::hash<std::string_view>{}(std::string_view(
                                          reinterpret_cast<const char*>(bytes), kHeadBytes))
                                    : 0;
          const bool varied = clusterBytes >= kHeadBytes && !Constant(bytes, kHeadBytes);
          seen->push_back(Seen{h, fileIndex, static_cast<uint32_t>(i + k), head, filled, varied});
        }
      }
      i += n;
    }
    // A cluster met twice in the file is dropped from all its places.
    seen->erase(std::remove_if(seen->begin() + static_cast<std::ptrdiff_t>(mark), seen->end(),
                               [&](const Seen& s) { return within[s.hash] > 1; }),
                seen->end());
  }

  // Whether the cluster's bytes from `from` on are all alike (none there counts as alike).
  bool TailConstant(uint32_t cluster, uint64_t from) {
    if (from + 1 >= clusterBytes) return true;
    left.resize(clusterBytes);
    if (!Read(cluster, left.data())) return true;
    return Constant(left.data() + from, static_cast<size_t>(clusterBytes - from));
  }

  uint64_t ClusterBytes() const { return clusterBytes; }

  // Whether two clusters' bytes are equal and not all alike (a pair of blank clusters shows
  // nothing). Unlike Equal, nothing hashed them before.
  bool EqualVaried(uint32_t a, uint32_t b) {
    return Equal(a, b) && !Constant(left.data(), static_cast<size_t>(clusterBytes));
  }

  // Whether two clusters' bytes are equal (the hashes said so; a collision must not decide).
  bool Equal(uint32_t a, uint32_t b) { return EqualPrefix(a, b, clusterBytes); }

  // Whether two clusters' first `count` bytes are equal.
  bool EqualPrefix(uint32_t a, uint32_t b, uint64_t count) {
    left.resize(clusterBytes);
    right.resize(clusterBytes);
    return count <= clusterBytes && Read(a, left.data()) && Read(b, right.data()) &&
           std::memcmp(left.data(), right.data(), static_cast<size_t>(count)) == 0;
  }

 private:
  const FatClusterReader& reader;
  uint64_t clusterBytes;
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> left;
  std::vector<uint8_t> right;
};

// Whether two places of the same bytes are a copy of one file's cluster in another: two files,
// other offsets, and other clusters (two deleted files laid over the same cluster are overlaps,
// which the walker settles by their times).
bool Copy(const std::vector<FatLaidOutFile>& files, const Seen& a, const Seen& b) {
  return a.file != b.file && a.index != b.index &&
         files[a.file].clusters[a.index] != files[b.file].clusters[b.index];
}

// Of two files holding the same bytes at the same offset in other clusters, the one whose
// cluster is a copy of the other's: the shorter file, when it ends inside that cluster, the other
// runs on past its end, and the bytes past its end are not alike. A writer leaves a short file's
// cluster zeroed past its end (or holds what the file wrote there); bytes that go on as the
// longer file's are a copy of that file's cluster (a file rewritten whole left its earlier copy
// over clusters later given to the short file). 0 for a, 1 for b, -1 for neither (same-size
// duplicates and a short file that is a true prefix of the other, zeros past its end, keep both).
int SameOffsetCopy(const std::vector<FatLaidOutFile>& files, const Seen& a, const Seen& b,
                   ClusterHasher* hasher) {
  if (a.file == b.file || a.index != b.index ||
      files[a.file].clusters[a.index] == files[b.file].clusters[b.index])
    return -1;
  const bool aShorter = files[a.file].size < files[b.file].size;
  const Seen& s = aShorter ? a : b;
  const FatLaidOutFile& shorter = files[s.file];
  const FatLaidOutFile& longer = files[aShorter ? b.file : a.file];
  if (shorter.size == longer.size || shorter.live) return -1;
  const uint64_t from = uint64_t{s.index} * hasher->ClusterBytes();
  if (shorter.size <= from || shorter.size - from >= hasher->ClusterBytes()) return -1;
  if (hasher->TailConstant(shorter.clusters[s.index], shorter.size - from)) return -1;
  return aShorter ? 0 : 1;
}

// Whether a's first cluster holds b's bytes as a copy that began before it: the cluster before
// a's first one holds b's cluster before b's place. A file's own first cluster cannot go on from
// another file's bytes in the cluster before it; a copy of b written contiguously over freed
// clusters can, where a's layout begins inside it (a file rewritten whole put its earlier copy
// over the clusters a deleted file left, starting a cluster or more before that file's first).
bool BeganBefore(const std::vector<FatLaidOutFile>& files, const Seen& a, const Seen& b,
                 ClusterHasher* hasher) {
  if (a.index != 0 || b.index == 0) return false;
  const uint32_t first = files[a.file].clusters[0];
  const uint32_t theirs = files[b.file].clusters[b.index - 1];
  return first > 2 && theirs >= 2 && theirs != first - 1 && hasher->EqualVaried(first - 1, theirs);
}

// One deleted file's place of shared bytes and what speaks for it.
struct Claim {
  const FatLaidOutFile* file;
  uint32_t index;     // offset in clusters
  uint32_t partners;  // deleted files it shares bytes with
  bool holdsLive;     // it holds a live file's piece
  bool shownCopy;     // its bytes here are shown a copy of the other's (BeganBefore)
};

// Which of two deleted files holding the same bytes keeps them: above 0 the first, below 0 the
// second, 0 neither loses.
int Keeper(const Claim& a, const Claim& b) {
  if (a.index == b.index) return 0;
  if (a.file->written != b.file->written) return a.file->written > b.file->written ? 1 : -1;
  if (a.file->created != b.file->created) return a.file->created > b.file->created ? 1 : -1;
  if (a.shownCopy != b.shownCopy) return a.shownCopy ? -1 : 1;
  if (a.holdsLive != b.holdsLive) return a.holdsLive ? -1 : 1;
  if (a.partners != b.partners) return a.partners > b.partners ? 1 : -1;
  return a.index > b.index ? 1 : -1;
}

}  // namespace

std::vector<std::vector<uint32_t>> FindCopiedClusters(const FatClusterReader& reader,
                                                      const std::vector<FatLaidOutFile>& files) {
  std::vector<std::vector<uint32_t>> lost(files.size());
  if (reader.device == nullptr || reader.sectorsPerCluster == 0 || reader.sectorSize == 0)
    return lost;
  ClusterHasher hasher(reader);
  std::vector<Seen> seen;
  // The deleted files' clusters are the ones in question; live files' ones are only looked at
  // when some deleted file is there to lose to them.
  uint64_t budget = reader.deletedBudget;
  for (uint32_t f = 0; f < files.size(); ++f)
    if (!files[f].live) hasher.Hash(f, files[f], &budget, &seen);
  if (seen.empty()) return lost;
  budget = reader.liveBudget;
  for (uint32_t f = 0; f < files.size(); ++f)
    if (files[f].live) hasher.Hash(f, files[f], &budget, &seen);
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) {
    return a.hash != b.hash   ? a.hash < b.hash
           : a.file != b.file ? a.file < b.file
                              : a.index < b.index;
  });
  std::vector<std::vector<Seen>> groups;
  for (size_t g = 0; g < seen.size();) {
    size_t end = g + 1;
    while (end < seen.size() && seen[end].hash == seen[g].hash) ++end;
    // Only groups of more than one file with a deleted one in them.
    bool deleted = false;
    bool several = false;
    for (size_t k = g; k < end; ++k) {
      deleted = deleted || !files[seen[k].file].live;
      several = several || seen[k].file != seen[g].file;
    }
    if (deleted && several && end - g <= kMaxGroup) {
      // Members whose bytes are not the first one's share only the hash.
      std::vector<Seen> group;
      for (size_t k = g; k < end; ++k) {
        const Seen& s = seen[k];
        if (k == g || hasher.Equal(files[seen[g].file].clusters[seen[g].index],
                                   files[s.file].clusters[s.index]))
          group.push_back(s);
      }
      if (group.size() > 1) groups.push_back(std::move(group));
    }
    g = end;
  }
  // The deleted files each deleted file shares bytes with at another offset: a file rewritten
  // whole leaves its earlier copies over the freed clusters of several files, each of which
  // holds only that one file's pieces.
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  for (const auto& group : groups) {
    for (const Seen& a : group) {
      for (const Seen& b : group) {
        if (Copy(files, a, b) && !files[a.file].live && !files[b.file].live)
          pairs.emplace(a.file, b.file);
      }
    }
  }
  std::vector<uint32_t> partners(files.size(), 0);
  for (const auto& [a, b] : pairs) ++partners[a];
  // Deleted files proven to hold a live file's piece: they took a rewritten file's copy, which
  // may have been of deleted files too.
  std::vector<bool> holdsLive(files.size(), false);
  for (const auto& group : groups) {
    for (const Seen& a : group) {
      for (const Seen& b : group) {
        if (Copy(files, a, b) && !files[a.file].live && files[b.file].live)
          holdsLive[a.file] = true;
      }
    }
  }
  // Pairs of deleted files where the first's bytes are shown a copy of the second's at the
  // second's offset less the first's (as BeganBefore): every cluster of the first holding the
  // second's bytes at that shift is of the same copy. Looked at only for the first clusters of
  // deleted files, each against the few files of its group.
  std::set<std::tuple<uint32_t, uint32_t, int64_t>> shownCopies;
  for (const auto& group : groups) {
    for (const Seen& a : group) {
      for (const Seen& b : group) {
        if (a.index == 0 && Copy(files, a, b) && !files[a.file].live && !files[b.file].live &&
            BeganBefore(files, a, b, &hasher))
          shownCopies.emplace(a.file, b.file, int64_t{b.index} - a.index);
      }
    }
  }
  auto shownCopy = [&](const Seen& a, const Seen& b) {
    return shownCopies.count({a.file, b.file, int64_t{b.index} - a.index}) != 0;
  };
  std::vector<bool> loses;
  for (const auto& group : groups) {
    loses.assign(group.size(), false);
    for (size_t x = 0; x < group.size(); ++x) {
      for (size_t y = x + 1; y < group.size(); ++y) {
        const Seen& a = group[x];
        const Seen& b = group[y];
        const FatLaidOutFile& fa = files[a.file];
        const FatLaidOutFile& fb = files[b.file];
        if (fa.live && fb.live) continue;
        if (!Copy(files, a, b)) {
          const int copy = SameOffsetCopy(files, a, b, &hasher);
          if (copy == 0) loses[x] = true;
          if (copy == 1) loses[y] = true;
          continue;
        }
        const int keeper =
            fa.live ? 1
            : fb.live
                ? -1
                : Keeper({&fa, a.index, partners[a.file], holdsLive[a.file], shownCopy(a, b)},
                         {&fb, b.index, partners[b.file], holdsLive[b.file], shownCopy(b, a)});
        if (keeper > 0) loses[y] = true;
        if (keeper < 0) loses[x] = true;
      }
    }
    for (size_t x = 0; x < group.size(); ++x)
      if (loses[x]) lost[group[x].file].push_back(group[x].index);
  }
  // The last cluster of a file's earlier copy: its writer wrote the file's bytes up to the
  // copy's end and zeros after them, so the cluster is not equal to any of the file's, but
  // begins as the cluster at its offset in the file as it is now. Where that file is live and
  // the deleted file holds the cluster at another offset, and the live cluster runs on past the
  // zeros' start, the deleted file's bytes there are the live file's (a file rewritten whole over
  // a grown copy), not its own. Only starts of kHeadBytes and more, not alike, are looked up.
  if (hasher.ClusterBytes() > kHeadBytes) {
    std::unordered_map<uint64_t, std::vector<const Seen*>> liveHeads;
    for (const Seen& s : seen)
      if (files[s.file].live && s.headVaried) liveHeads[s.head].push_back(&s);
    for (const Seen& d : seen) {
      if (files[d.file].live || !d.headVaried || d.filled < kHeadBytes ||
          d.filled >= hasher.ClusterBytes())
        continue;
      const auto found = liveHeads.find(d.head);
      if (found == liveHeads.end() || found->second.size() > kMaxGroup) continue;
      for (const Seen* l : found->second) {
        if (l->filled <= d.filled || !Copy(files, d, *l)) continue;
        const uint32_t own = files[d.file].clusters[d.index];
        const uint32_t theirs = files[l->file].clusters[l->index];
        if (hasher.EqualPrefix(own, theirs, d.filled)) {
          lost[d.file].push_back(d.index);
          break;
        }
      }
    }
  }
  for (auto& l : lost) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  return lost;
}
