// The candidate store of the exFAT complete search: boot sectors, FAT starts, up-case sightings
// and directory records become candidate geometries, verified by walking the subdirectory trees
// they imply, and are resolved at the end into partitions that own their records.
#include <algorithm>
#include <deque>
#include <iterator>
#include <new>

#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatCandidateStore.h"
#include "platform/Log.h"

namespace {

// Zero has no set bit and would keep the loop running for ever, so it gets 64. The up-case guess
// uses the count to bound the cluster size by a distance: 96 sectors give 5, so clusters of at
// most 32 sectors.
uint32_t CountTrailingZeros64(uint64_t v) {
  if (v == 0) return 64;
  uint32_t n = 0;
  while ((v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// Both bounds are inclusive and in sectors, which holds once the record's Finalize has shifted
// them down from bytes.
bool SpcAdmitted(const CExFatDirectoryRecord& r, uint32_t spc) { return spc >= r.lowerBound && spc <= r.upperBound; }

// The record and the records its directory continues in, each once.
template <typename F>
void ForChain(CExFatDirectoryRecord* r, F&& f) {
  // The links can close into a ring: when a record t already leads on to h, a new record inserted
  // with head h and tail t points back to t. The set ends the walk there.
  std::set<CExFatDirectoryRecord*> seen;
  for (CExFatDirectoryRecord* x = r; x != nullptr && seen.insert(x).second; x = x->next) f(x);
}

// The record and the records its directory continues in that lie in p's volume, each once. A
// volume its boot sector states ends there: a set cut at the end of one of its folder's clusters
// joined, by its checksum, to a rest past that end took the rest of another volume's set, and
// the records after it are that volume's folder.
template <typename F>
void ForChainIn(const CExFatPartitionEx* p, CExFatDirectoryRecord* r, F&& f) {
  // Without a boot sector the volume length is just the rest of the device, so it is no reason to
  // end a chain.
  const bool stated = (p->flags & (kExFatCandMain | kExFatCandBackup)) != 0 && p->volumeLength != 0;
  std::set<CExFatDirectoryRecord*> seen;
  for (CExFatDirectoryRecord* x = r; x != nullptr && seen.insert(x).second; x = x->next) {
    // The starting record is visited without a test; the caller answers for it. The first later
    // record outside ends the walk, and what follows it is dropped even if it lies inside again.
    if (x != r && ((stated && x->firstSector < p->heapStart) ||
                   !p->BeforeEnd(x->firstSector, ExFatRecordReach::kFollowed)))
      break;
    f(x);
  }
}

}  // namespace

// ---- Directory record --------------------------------------------------------------------------

void CExFatDirectoryRecord::Finalize(uint32_t shift) {
  // A NoFatChain file runs contiguously up to the next file's first cluster at the latest: its
  // length over that gap is a lower bound of the cluster size.
  for (size_t i = 0; i + 1 < live.size(); ++i) {
    const ExFatFileRecord& a = live[i];
    if (a.noFatChain == 0 || a.firstCluster < 2 || a.dataLength == 0) continue;
    // A next entry without a first cluster is read as the highest cluster number, which makes the
    // gap so wide that it hardly bounds anything.
    const uint64_t nextFirst = live[i + 1].firstCluster == 0 ? 0xFFFFFFFFull : live[i + 1].firstCluster;
    // Files that are not in ascending cluster order say nothing about the space between them, so
    // the pair is skipped.
    if (nextFirst <= a.firstCluster) continue;
    const uint64_t gap = nextFirst - a.firstCluster;
    // Bytes per cluster, rounded up: 100000 bytes from cluster 10 with the next file at 13 need
    // 33334 in each of 3 clusters. The next power of two is 65536, which a shift of 9 turns into
    // 128 sectors.
    const uint64_t need = (a.dataLength + gap - 1) / gap;
    if (need > lowerBound) {
      uint64_t p = 1;
      while (p < need && p < (uint64_t{1} << 40)) p <<= 1;
      lowerBound = static_cast<uint32_t>(std::min<uint64_t>(p, 0x80000000ull));
    }
  }
  lowerBound >>= shift;
  // The searches start at this bound and double it, and they stop at zero, so a bound of 0 would
  // mean that no cluster size is tried at all.
  if (lowerBound == 0) lowerBound = 1;
  upperBound >>= shift;
}

// ---- Partition ---------------------------------------------------------------------------------

bool ExFatPrecedesInList(const CExFatPartitionEx* a, const CExFatPartitionEx* b) {
  // The flags are compared as a number, so the highest evidence bit decides and the count of
  // attached records only breaks ties. Candidates claim records in this order, which makes it
  // decide who owns a disputed one.
  if (a->flags != b->flags) return a->flags > b->flags;
  return a->attached.size() > b->attached.size();
}

// Tests a whole record, not just its start. The first two clusters of the heap are left out: with
// heap 4096 and 8 sectors per cluster, the first sector taken is 4112, cluster 4.
bool CExFatPartitionEx::Contains(const CExFatDirectoryRecord& r) const {
  if (sectorsPerCluster == 0) return false;
  const uint64_t from = heapStart + 2ull * sectorsPerCluster;
  const uint64_t last = r.firstSector + (r.sectorCount == 0 ? 0 : r.sectorCount - 1);
  // A record with a count of 0 is taken as one sector. Comparing last with the first sector
  // catches a sum that wrapped round.
  return r.firstSector >= from && last >= r.firstSector && last >= partitionStart && last - partitionStart < volumeLength;
}

// Two limits: the volume length a boot sector states, which holds for both kinds of reach, and the
// end of the area for a candidate cut by another, which does not hold for records reached by
// following links.
bool CExFatPartitionEx::BeforeEnd(uint64_t sector, ExFatRecordReach reach) const {
  const bool stated = (flags & (kExFatCandMain | kExFatCandBackup)) != 0 && volumeLength != 0;
  if (stated && (sector < partitionStart || sector - partitionStart >= volumeLength)) return false;
  return reach == ExFatRecordReach::kFollowed || pCutBy == nullptr ||
         sector < u64AreaStart + u64TotalSectors;
}

void CExFatPartitionEx::NoteDirectorySector(uint64_t sector) {
  if (sector < heapStart || sectorsPerCluster == 0) return;
  // With heap 4096 and 8 sectors per cluster, sector 4112 starts a cluster and 4113 does not. The
  // second kind is kept apart until Finalize decides which of them still belong.
  if ((sector - heapStart) % sectorsPerCluster == 0) {
    alignedSectors.insert(sector);
  } else {
    unalignedSectors.insert(sector);
  }
}

void CExFatPartitionEx::Claim(CExFatDirectoryRecord* r, uint32_t value) {
  attached.insert(r);
  // Several walks can reach the same record; the highest score stays. GroupCandidates compares
  // these values by sector when it looks for candidates that add nothing to another.
  uint32_t& v = claimed[r->firstSector];
  v = std::max(v, value);
}

void CExFatPartitionEx::Finalize(uint32_t size) {
  bytesPerSector = size;
  const bool main = (flags & kExFatCandMain) != 0;
  const bool backup = (flags & kExFatCandBackup) != 0;
  const bool fat1 = (flags & kExFatCandFat1) != 0;
  const bool fat2 = (flags & kExFatCandFat2) != 0;
  // Boot sectors and FATs give up to 50 points each: a main boot sector with one FAT found has 45
  // + 45 = 90, a candidate guessed from folders alone 10 + 10 = 20.
  const uint64_t bootScore = main && backup ? 50 : (main || backup ? 45 : 10);
  const uint64_t fatScore = fat1 && fat2 ? 50 : (fat1 || fat2 ? 45 : 10);
  u64Points = bootScore + fatScore;
  u64Confirmations = attached.size();
  // With a boot sector, unaligned folder sectors count up to the volume's end; without one, only
  // up to the last aligned one, since the length is then no evidence.
  const uint64_t limit = (main || backup) ? partitionStart + volumeLength
                                          : (alignedSectors.empty() ? 0 : *alignedSectors.rbegin());
  for (uint64_t s : unalignedSectors) {
    if (s < limit) alignedSectors.insert(s);
  }
  bytesPerCluster = bytesPerSector * sectorsPerCluster;
  if (clusterLimit == 0 && sectorsPerCluster != 0) {
    // Clusters are numbered from 2, hence the added two: 8000 sectors at 8 per cluster give a
    // limit of 1002.
    clusterLimit = static_cast<uint32_t>(std::min<uint64_t>(volumeLength / sectorsPerCluster + 2, kExFatClusterEnd));
  }
  UpdateBaseFields();
}

// ---- Store -------------------------------------------------------------------------------------

CExFatCandidateStore::CExFatCandidateStore() = default;
CExFatCandidateStore::~CExFatCandidateStore() = default;

// Must come before records and boot sectors are added: the guesses divide by the sector size, and
// the total bounds the clusters and volume lengths they accept.
void CExFatCandidateStore::SetGeometry(uint32_t size, uint64_t total) {
  sectorSize = size;
  totalSectors = total;
}

void CExFatCandidateStore::Clear() {
  working.clear();
  bySector.clear();
  cursor = 0;
  horizon = 0;
  index.clear();
  rejected.clear();
  rejectedKeys.clear();
  current.clear();
  resolved.clear();
  upcase.clear();
  fatPositions.clear();
  // The records are owned here, while the containers above hold plain pointers to them, so this
  // one is emptied last.
  all.clear();
}

CExFatDirectoryRecord* CExFatCandidateStore::FindRecordBySector(uint64_t sector) const {
  auto it = bySector.find(sector);
  return it == bySector.end() ? nullptr : it->second;
}

// Looks up the last record that starts at or before the sector and then tests its length: a record
// at 5000 with 8 sectors holds 5007 but not 5008. A count of 0 is read as 1.
const CExFatDirectoryRecord* CExFatCandidateStore::FindRecordHolding(uint64_t sector) const {
  auto it = bySector.upper_bound(sector);
  if (it == bySector.begin()) return nullptr;
  const CExFatDirectoryRecord* r = std::prev(it)->second;
  return sector - r->firstSector < std::max<uint32_t>(r->sectorCount, 1) ? r : nullptr;
}

const ExFatFileRecord* CExFatCandidateStore::FindFileRecord(uint64_t location,
                                                            uint32_t firstCluster,
                                                            uint64_t dataLength,
                                                            const std::string& name) const {
  auto it = bySector.upper_bound(location);
  if (it == bySector.begin()) return nullptr;
  const CExFatDirectoryRecord* r = std::prev(it)->second;
  if (location - r->firstSector >= std::max<uint32_t>(r->sectorCount, 1)) return nullptr;
  // All four values must match, because a sector holds several entries. The result points into the
  // record's own list and is good only while the record and that list stay unchanged.
  for (const std::vector<ExFatFileRecord>* list : {&r->live, &r->deleted}) {
    for (const ExFatFileRecord& f : *list) {
      if (f.location == location && f.firstCluster == firstCluster && f.dataLength == dataLength &&
          f.name == name) {
        return &f;
      }
    }
  }
  return nullptr;
}

// Compares addresses without reading through p, so a pointer whose candidate has since been
// removed can be asked about. Candidates already resolved are not found here.
bool CExFatCandidateStore::HoldsCandidate(const CSearchedPartitionInfo* p) const {
  return std::any_of(current.begin(), current.end(), [p](const auto& q) { return q.get() == p; });
}

// Finds entered candidates only: one that MakeCandidate has just made is still pending and not in
// the index.
CExFatPartitionEx* CExFatCandidateStore::FindCandidate(uint64_t heap, uint32_t spc) const {
  auto it = index.find({heap, spc});
  return it == index.end() ? nullptr : it->second;
}

// Starts with what a bare heap position allows: the volume begins at the heap and runs to the end
// of the device. The candidate waits in pending until Enter takes it over or it is dropped; the
// raw pointer stays good when ownership moves.
CExFatPartitionEx* CExFatCandidateStore::MakeCandidate(uint64_t heap, uint32_t spc, uint32_t flags) {
  auto p = std::make_unique<CExFatPartitionEx>();
  p->heapStart = heap;
  p->partitionStart = heap;
  p->sectorsPerCluster = spc;
  p->bytesPerSector = sectorSize;
  p->bytesPerCluster = sectorSize * spc;
  p->volumeLength = totalSectors > heap ? totalSectors - heap : 0;
  p->flags = flags;
  CExFatPartitionEx* raw = p.get();
  pending.push_back(std::move(p));
  return raw;
}

// Heap start, cluster size and FAT fields must be set before this call. They become the keys under
// which the candidate is found, and Forget computes the same keys again to take it out.
void CExFatCandidateStore::Enter(CExFatPartitionEx* p) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->get() == p) {
      index[{p->heapStart, p->sectorsPerCluster}] = p;
      if ((p->flags & (kExFatCandMain | kExFatCandBackup)) != 0) {
        fatPositions.insert(p->partitionStart + p->fatOffset);
        if (p->numberOfFats >= 2) fatPositions.insert(p->partitionStart + p->fatOffset + p->fatLength);
      }
      current.push_back(std::move(*it));
      pending.erase(it);
      return;
    }
  }
}

void CExFatCandidateStore::DropPending(CExFatPartitionEx* p) {
  std::erase_if(pending, [p](const std::unique_ptr<CExFatPartitionEx>& q) { return q.get() == p; });
}

void CExFatCandidateStore::SortCandidates() {
  std::stable_sort(current.begin(), current.end(),
                   [](const std::unique_ptr<CExFatPartitionEx>& a, const std::unique_ptr<CExFatPartitionEx>& b) {
                     return ExFatPrecedesInList(a.get(), b.get());
                   });
}

void CExFatCandidateStore::Forget(CExFatPartitionEx* p) {
  auto it = index.find({p->heapStart, p->sectorsPerCluster});
  // Another candidate may hold this key by now, or the index may have been emptied already, so the
  // entry is removed only if it is p's own.
  if (it != index.end() && it->second == p) index.erase(it);
  if ((p->flags & (kExFatCandMain | kExFatCandBackup)) != 0) {
    auto f = fatPositions.find(p->partitionStart + p->fatOffset);
    if (f != fatPositions.end()) fatPositions.erase(f);
    if (p->numberOfFats >= 2) {
      f = fatPositions.find(p->partitionStart + p->fatOffset + p->fatLength);
      if (f != fatPositions.end()) fatPositions.erase(f);
    }
  }
}

void CExFatCandidateStore::DeleteCandidate(CExFatPartitionEx* p) {
  Forget(p);
  std::erase_if(current, [p](const std::unique_ptr<CExFatPartitionEx>& q) { return q.get() == p; });
}

// Unlike DeleteCandidate this keeps the object alive, so pointers in a caller's list stay good.
// The remembered key stops the folder guesses from making the same geometry again.
void CExFatCandidateStore::Reject(CExFatPartitionEx* p) {
  Forget(p);
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (it->get() == p) {
      rejectedKeys.insert({p->heapStart, p->sectorsPerCluster});
      rejected.push_back(std::move(*it));
      current.erase(it);
      return;
    }
  }
}

void CExFatCandidateStore::ClampVolume(CExFatPartitionEx* p) const {
  // The length counts from the volume's first sector (its boot sector), as the boot sector's own
  // field does: the part of the device from there on bounds it.
  if (p->partitionStart >= totalSectors) {
    p->volumeLength = 0;
  } else if (p->volumeLength > totalSectors - p->partitionStart) {
    // Subtracting on this side avoids the sum of start and length, which could wrap with a length
    // taken from a damaged sector. With 1000000 sectors and a start of 2048, at most 997952
    // remain.
    p->volumeLength = totalSectors - p->partitionStart;
  }
}

// One boot sector has two readings, since a volume keeps a backup copy 12 sectors after the main
// one. Unless it completes a known volume, it is entered both as the main sector of a volume
// starting at s and as the backup of one starting at s - 12.
void CExFatCandidateStore::AddBootSector(uint64_t s, const uint8_t* bytes) {
  const CExFatBootSector bs(bytes);
  const uint64_t offset = bs.GetClusterHeapOffset();
  const uint32_t spc = bs.GetSectorsPerCluster();
  // Geometry that overflows is no volume.
  if (s > UINT64_MAX - offset) return;
  const uint64_t heap = s + offset;
  if (heap >= 12) {
    // A main sector at 2048 with heap offset 4096 puts the heap at 6144. Its backup at 2060
    // computes 6156, and 12 less finds the volume already known.
    if (CExFatPartitionEx* main = FindCandidate(heap - 12, spc)) {
      main->flags |= kExFatCandBackup;
      if (heap >= 24) {
        // The main sector had also left a guess of itself as a backup, with its heap at 6132,
        // which is 24 below 6156. It goes now, unless other evidence has been added to its flags.
        CExFatPartitionEx* guess = FindCandidate(heap - 24, spc);
        if (guess != nullptr && guess->flags == kExFatCandBackup) DeleteCandidate(guess);
      }
      SortCandidates();
      return;
    }
  }
  if (current.size() >= kExFatBootLimit) {
    // Logged for the first sector that is dropped; the later ones are just counted.
    if (droppedBoot++ == 0) {
      LogError("exFAT search: more than %llu candidates; further boot sectors are not taken",
               static_cast<unsigned long long>(kExFatBootLimit));
    }
    return;
  }
  // The entries the FAT has room for, at 4 bytes each: 64 sectors of 512 bytes hold 8192. The main
  // reading takes the larger of this and the stated count as its cluster limit, the backup reading
  // the stated count.
  const uint64_t fatEntries = uint64_t{bs.GetFatLength()} * sectorSize / 4;
  auto fill = [&](CExFatPartitionEx* p, uint64_t start, uint32_t limit) {
    p->volumeLength = bs.GetVolumeLength();
    p->fatLength = bs.GetFatLength();
    p->clusterLimit = limit;
    p->partitionStart = start;
    p->fatOffset = bs.GetFatOffset();
    p->numberOfFats = bs.GetNumberOfFats();
    p->rootCluster = bs.GetRootDirectoryCluster();
    ClampVolume(p);
  };
  const uint32_t mainLimit =
      static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(bs.GetClusterCount(), fatEntries), 0xFFFFFFFFull));
  if (FindCandidate(heap, spc) == nullptr) {
    CExFatPartitionEx* m = MakeCandidate(heap, spc, kExFatCandMain);
    fill(m, s, mainLimit);
    // Entered after fill, because Enter registers the FAT positions from the start and offsets
    // that fill sets.
    Enter(m);
  } else {
    FindCandidate(heap, spc)->flags |= kExFatCandMain;
  }
  // Below sector 12 no volume start is possible for the backup reading, and the subtraction would
  // wrap.
  if (s >= 12 && FindCandidate(heap - 12, spc) == nullptr) {
    CExFatPartitionEx* b = MakeCandidate(heap - 12, spc, kExFatCandBackup);
    fill(b, s - 12, bs.GetClusterCount());
    Enter(b);
  }
  SortCandidates();
}

void CExFatCandidateStore::OnFatStart(uint64_t s) {
  // The set of expected positions turns most sectors away before the walk over the candidates. The
  // walk stops at its first match, so one sighting marks one candidate.
  if (fatPositions.count(s) == 0) return;
  for (auto& q : current) {
    CExFatPartitionEx* p = q.get();
    if ((p->flags & (kExFatCandMain | kExFatCandBackup)) == 0) continue;
    if (s == p->partitionStart + p->fatOffset) {
      p->flags |= kExFatCandFat1;
      return;
    }
    if (p->numberOfFats >= 2 && s == p->partitionStart + p->fatOffset + p->fatLength) {
      p->flags |= kExFatCandFat2;
      return;
    }
  }
}

void CExFatCandidateStore::NoteUpcaseTable(uint64_t s) {
  if (upcase.size() >= kExFatUpcaseLimit) {
    if (droppedUpcase++ == 0) {
      LogError("exFAT search: more than %llu up-case table sightings; further ones are not kept",
               static_cast<unsigned long long>(kExFatUpcaseLimit));
    }
    return;
  }
  upcase.insert(s);
}

// Head and tail are the first sectors of the records this one may continue or be continued by,
// with UINT64_MAX for none. The record is dropped if another already starts at its sector.
void CExFatCandidateStore::InsertRecord(std::unique_ptr<CExFatDirectoryRecord> record, uint64_t head, uint64_t tail) {
  CExFatDirectoryRecord* r = record.get();
  if (bySector.count(r->firstSector) != 0) return;  // a sector is one record's start only
  all.push_back(std::move(record));
  working.push_back(r);
  bySector[r->firstSector] = r;
  // Follows the record inserted last rather than the highest so far; MaybeAnalyze measures the
  // scan's progress against it.
  horizon = r->firstSector + r->highestFirst;
  // Linked records are parts of one folder and so share a cluster size; the earlier record takes
  // the overlap of both ranges: 8 to 128 and 16 to 256 leave 16 to 128.
  auto narrow = [](CExFatDirectoryRecord* a, const CExFatDirectoryRecord* b) {
    a->lowerBound = std::max(a->lowerBound, b->lowerBound);
    a->upperBound = std::min(a->upperBound, b->upperBound);
  };
  if (head != UINT64_MAX) {
    CExFatDirectoryRecord* h = FindRecordBySector(head);
    // A link is made only when both ends are free, so the first one found stands and a record has
    // at most one neighbour on either side.
    if (h != nullptr && h != r && h->next == nullptr && r->previous == nullptr) {
      h->next = r;
      narrow(h, r);
      r->previous = h;
    }
  }
  if (tail != UINT64_MAX) {
    CExFatDirectoryRecord* t = FindRecordBySector(tail);
    if (t != nullptr && t != r && r->next == nullptr && t->previous == nullptr) {
      r->next = t;
      narrow(r, t);
      t->previous = r;
    }
  }
}

void CExFatCandidateStore::MaybeAnalyze(uint64_t s) {
  // Analysis lags behind the scan so that the folders a record names have had time to arrive: it
  // starts with more than 2176 records waiting, well beyond the 128 AnalyzeNext looks ahead, or
  // once the scan is 33554432 sectors past the horizon. One record is taken per call.
  if (working.size() - cursor > 2176 || s > horizon + 0x2000000ull) AnalyzeNext();
}

void CExFatCandidateStore::AnalyzeNext() {
  if (cursor >= working.size()) return;
  CExFatDirectoryRecord* r = working[cursor++];
  if (r->IsClaimed()) return;
  // A root folder describes its volume through its up-case and bitmap entries, so it is used for
  // geometry guesses; other folders are first tried on known candidates and paired with neighbours
  // only if none fits.
  if (r->IsRoot()) {
    GuessRootByUpcase(r);
    GuessRootByGeometry(r);
    return;
  }
  if (TryExistingCandidates(r) || r->subdirectories.empty()) return;
  // The cursor has already moved past r, so 100 here means r is record 99 and its partners are
  // records 68 to 227, as far as they exist.
  const size_t c = cursor;
  const size_t from = c > 32 ? c - 32 : 0;
  const size_t to = std::min(working.size(), c + 128);
  for (size_t j = from; j < to; ++j) {
    CExFatDirectoryRecord* other = working[j];
    if (other == r || other->IsRoot() || other->subdirectories.empty() || other->IsContinuation()) continue;
    PairDirectories(r, other, 7);
  }
}

// The store keeps ownership of what it hands out, and later sorting, trimming or resolving can
// remove a candidate; HoldsCandidate tells whether a pointer is still current.
void CExFatCandidateStore::CollectCandidates(std::vector<CSearchedPartitionInfo*>* out) {
  for (auto& q : current) {
    CExFatPartitionEx* p = q.get();
    p->bytesPerSector = sectorSize;
    p->UpdateBaseFields();
    out->push_back(p);
  }
}

bool CExFatCandidateStore::TryExistingCandidates(CExFatDirectoryRecord* r) {
  uint32_t counted = 0;
  // The walk may re-sort the list: iterate over a snapshot.
  std::vector<CExFatPartitionEx*> list;
  for (auto& q : current) list.push_back(q.get());
  for (CExFatPartitionEx* p : list) {
    if (!p->Contains(*r)) continue;
    // The list is sorted with the strongest evidence first, so the 16 volumes tried around a
    // record are the best supported ones.
    if (++counted > 16) break;
    const uint32_t spc = p->sectorsPerCluster;
    if (!SpcAdmitted(*r, spc) || r->firstSector <= p->heapStart || (r->firstSector - p->heapStart) % spc != 0) continue;
    if (p->attached.count(r) != 0) return true;
    if (r->subdirectories.empty()) continue;
    std::vector<CExFatDirectoryRecord*> out;
    // A candidate with evidence above a mere folder pair needs one matching subfolder; a weaker
    // one needs a score of 7, as much as a new pair does in AnalyzeNext.
    const uint32_t minimum = p->flags > kExFatCandPair ? 1 : 7;
    if (VerifyTree(r, p->heapStart, spc, &out, minimum) != 0) {
      for (CExFatDirectoryRecord* x : out) AttachChain(p, x);
      SortCandidates();
      return true;
    }
  }
  return false;
}

void CExFatCandidateStore::AttachChain(CExFatPartitionEx* p, CExFatDirectoryRecord* r) {
  ForChainIn(p, r, [p](CExFatDirectoryRecord* x) { p->attached.insert(x); });
}

// Tests a guess of heap start and cluster size by walking the folder tree from r, level by level.
// It returns 0 on a contradiction or a score below the minimum. Deeper folders weigh more: three
// known subfolders, one of which has two of its own, score 3 * 1 + 2 * 2 = 7.
uint32_t CExFatCandidateStore::VerifyTree(CExFatDirectoryRecord* r, uint64_t heap, uint32_t spc,
                                          std::vector<CExFatDirectoryRecord*>* out, uint32_t minimum) {
  if (spc == 0 || r->firstSector < heap) return 0;
  // The cluster r itself would have under this guess: sector 4112 with heap 4096 and 8 sectors per
  // cluster is cluster 4. It starts out as visited, so a folder that leads back to r fails.
  const uint64_t own = (r->firstSector - heap) / spc + 2;
  if (own >= kExFatClusterEnd) return 0;
  std::set<uint32_t> visited{static_cast<uint32_t>(own)};
  std::vector<CExFatDirectoryRecord*> found{r};
  std::deque<std::pair<CExFatDirectoryRecord*, uint32_t>> queue;
  CExFatDirectoryRecord* cur = r;
  uint32_t weight = 1;
  uint64_t score = 0;
  while (cur != nullptr) {
    std::set<uint32_t> subs;
    ForChain(cur, [&subs](CExFatDirectoryRecord* x) { subs.insert(x->subdirectories.begin(), x->subdirectories.end()); });
    uint32_t n = 0;
    for (uint32_t c : subs) {
      // A folder has one parent, so a cluster reached a second time means that the guess maps the
      // entries wrongly.
      if (!visited.insert(c).second) return 0;
      if (c < 2 || c >= kExFatClusterEnd) continue;
      const uint64_t sector = uint64_t{c - 2} * spc + heap;
      if (sector >= totalSectors) return 0;
      CExFatDirectoryRecord* d = FindRecordBySector(sector);
      // A folder that was not found earns nothing but is no contradiction: its sectors may not
      // have been read yet or may hold other data by now.
      if (d == nullptr) continue;
      if (d->IsClaimed() || d->IsContinuation()) return 0;
      // The highest cluster the subfolder names must still lie on the device under this guess.
      if (d->highestFirst >= 2 && uint64_t{d->highestFirst - 2} * spc + heap >= totalSectors) return 0;
      if (!SpcAdmitted(*d, spc)) return 0;
      found.push_back(d);
      ++n;
      if (!d->subdirectories.empty()) queue.push_back({d, weight + 1});
    }
    score += uint64_t{weight} * n;
    if (queue.empty()) break;
    cur = queue.front().first;
    weight = queue.front().second;
    queue.pop_front();
  }
  if (score < minimum) return 0;
  if (!CheckFileClusters(found, static_cast<uint32_t>(own), spc)) return 0;
  // Filled on success only, so callers look at the list just when the score is not 0.
  if (out != nullptr) *out = std::move(found);
  return static_cast<uint32_t>(std::min<uint64_t>(score, 0xFFFFFFFFull));
}

// Lays out the clusters the live files would take at this cluster size and refuses the size if any
// two overlap. The start cluster is the folder's own, which no file may use either.
bool CExFatCandidateStore::CheckFileClusters(const std::vector<CExFatDirectoryRecord*>& records, uint32_t start,
                                             uint32_t spc) {
  // Extents as [first, end): sorted, any overlap is a collision.
  std::vector<std::pair<uint64_t, uint64_t>> extents{{start, uint64_t{start} + 1}};
  const uint64_t clusterBytes = uint64_t{spc} * sectorSize;
  std::set<CExFatDirectoryRecord*> seen;
  for (CExFatDirectoryRecord* r : records) {
    ForChain(r, [&](CExFatDirectoryRecord* x) {
      if (!seen.insert(x).second) return;
      for (const ExFatFileRecord& f : x->live) {
        if (f.firstCluster < 2 || f.firstCluster >= kExFatClusterEnd) continue;
        uint64_t n = 1;
        // A contiguous file covers its whole length: 100000 bytes from cluster 10 at 65536 bytes
        // per cluster take [10, 12), so a file starting at 11 collides. For a chained file the
        // entry proves its first cluster alone.
        if (f.noFatChain != 0 && clusterBytes != 0) n = std::max<uint64_t>(1, (f.dataLength + clusterBytes - 1) / clusterBytes);
        extents.push_back({f.firstCluster, f.firstCluster + n});
      }
    });
  }
  std::sort(extents.begin(), extents.end());
  // After sorting, comparing neighbours is enough, for if any two extents overlap, some
  // neighbouring pair does. Extents that just touch pass, as the end is exclusive.
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].first < extents[i - 1].second) return false;
  }
  return true;
}

// Supposes that other is a subfolder of r. Each subfolder cluster and cluster size then fixes one
// heap start, which VerifyTree tests. Candidates with the best score are kept together on a tie.
void CExFatCandidateStore::PairDirectories(CExFatDirectoryRecord* r, CExFatDirectoryRecord* other, uint32_t minimum) {
  // A score must reach 5 to count here, so the lower minimum of 3 passed by GroupCandidates does
  // not by itself let a 3 or 4 through.
  uint32_t best = 5;
  std::vector<CExFatPartitionEx*> list;
  std::vector<CExFatPartitionEx*> made;
  std::set<uint32_t> subs;
  ForChain(r, [&subs](CExFatDirectoryRecord* x) { subs.insert(x->subdirectories.begin(), x->subdirectories.end()); });
  const uint64_t distance =
      other->firstSector > r->firstSector ? other->firstSector - r->firstSector : r->firstSector - other->firstSector;
  for (uint64_t spc = r->lowerBound; spc != 0 && spc <= r->upperBound && spc <= 0x10000; spc <<= 1) {
    const uint32_t s = static_cast<uint32_t>(spc);
    if (!SpcAdmitted(*other, s) || r->sectorCount > s) continue;
    // Both folders start on cluster boundaries. If this size does not divide their distance, no
    // doubled size will, so the loop ends.
    if (distance % s != 0) break;
    for (uint32_t c : subs) {
      // The set is in ascending order, so the clusters still to come are larger too.
      if (c > other->highestFirst) break;
      if (c < 2) continue;
      // With other at sector 4896, cluster 102 and 8 sectors per cluster, 100 * 8 = 800 sectors
      // lead back to heap 4096.
      const uint64_t back = uint64_t{c - 2} * s;
      if (back > other->firstSector) break;
      const uint64_t heap = other->firstSector - back;
      // The record's own cluster must be a data cluster at all.
      if (heap + 3 * spc > r->firstSector) continue;
      if (rejectedKeys.count({heap, s}) != 0) continue;
      if ((r->firstSector - heap) / s + 2 > r->highestFirst) continue;
      std::vector<CExFatDirectoryRecord*> out;
      const uint32_t score = VerifyTree(r, heap, s, &out, minimum);
      if (score == 0 || score < best) continue;
      if (score > best) {
        // Candidates made for a lower score are still pending, so they can be destroyed here;
        // those already entered stay in the store.
        for (CExFatPartitionEx* m : made) DropPending(m);
        made.clear();
        list.clear();
      }
      best = score;
      CExFatPartitionEx* p = FindCandidate(heap, s);
      if (p == nullptr) {
        // The index does not know pending candidates, so the ones made during this call are
        // searched by hand to avoid a second one for the same geometry.
        for (CExFatPartitionEx* m : made) {
          if (m->heapStart == heap && m->sectorsPerCluster == s) p = m;
        }
      }
      if (p == nullptr) {
        p = MakeCandidate(heap, s, kExFatCandPair);
        made.push_back(p);
      } else {
        p->flags |= kExFatCandPair;
      }
      for (CExFatDirectoryRecord* x : out) AttachChain(p, x);
      if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    }
  }
  AdoptCandidates(list, nullptr);
}

void CExFatCandidateStore::OfferGeometry(uint64_t heap, uint32_t spc, uint32_t clusterCount, uint32_t rootCluster,
                                         std::vector<CExFatPartitionEx*>* list, bool* confirmed) {
  if (CExFatPartitionEx* p = FindCandidate(heap, spc)) {
    // A candidate with another valid root is left as it is: a volume has one root, so this offer
    // does not speak for it.
    if (p->rootCluster >= 2 && p->rootCluster < kExFatClusterEnd && p->rootCluster != rootCluster) return;
    p->flags |= kExFatCandRoot;
    p->rootCluster = rootCluster;
    // The offer matches an entered candidate, which outweighs the guesses collected so far. The
    // pending ones are destroyed before the list is reduced to the match.
    for (CExFatPartitionEx* m : *list) {
      if (FindCandidate(m->heapStart, m->sectorsPerCluster) != m) DropPending(m);
    }
    list->assign(1, p);
    *confirmed = true;
    return;
  }
  for (CExFatPartitionEx* m : *list) {
    if (m->heapStart == heap && m->sectorsPerCluster == spc) return;
  }
  CExFatPartitionEx* p = MakeCandidate(heap, spc, kExFatCandRoot);
  // Clusters are numbered from 2: the limit is the count plus two.
  if (clusterCount != 0) {
    p->clusterLimit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{clusterCount} + 2, kExFatClusterEnd));
    // The count comes from the root's bitmap entry and shortens the guessed volume: 1000 clusters
    // of 8 sectors give at most 8000 sectors from the heap on.
    p->volumeLength = std::min<uint64_t>(p->volumeLength, uint64_t{clusterCount} * spc);
  }
  p->rootCluster = rootCluster;
  list->push_back(p);
}

void CExFatCandidateStore::GuessRootByUpcase(CExFatDirectoryRecord* r) {
  if (upcase.empty() || r->upcaseLength == 0 || r->upcaseFirst < 2 || r->upcaseFirst >= kExFatClusterEnd) return;
  // The table's length in whole sectors, rounded up: 5000 bytes take 10 sectors of 512.
  const uint64_t tableSectors = (r->upcaseLength + sectorSize - 1) / sectorSize;
  std::vector<CExFatPartitionEx*> list;
  bool confirmed = false;
  // The table lies before its root on every volume made by a tool; the nearest sightings are
  // tried, a bounded number of them.
  auto it = upcase.lower_bound(r->firstSector);
  for (uint32_t tried = 0; it != upcase.begin() && tried < 64 && !confirmed; ++tried) {
    --it;
    const uint64_t u = *it;
    const uint64_t d = r->firstSector - u;
    // Closer than the table's own length, the root would lie inside the table.
    if (d < tableSectors) continue;
    // Table and root both start clusters, so the cluster size divides their distance, and the
    // largest power of two in it is the upper limit: 96 sectors allow at most 32.
    const uint64_t limit = std::min<uint64_t>(uint64_t{1} << std::min<uint32_t>(CountTrailingZeros64(d), 40), r->upperBound);
    for (uint64_t spc = r->lowerBound; spc != 0 && spc <= limit && !confirmed; spc <<= 1) {
      if (d % spc != 0) continue;
      const uint64_t back = uint64_t{r->upcaseFirst - 2} * spc;
      if (back > u) break;
      // The root names the table's cluster, which fixes the heap: table at 6176, cluster 3 and 32
      // sectors per cluster give 6144. A root at 6272 is then cluster 6.
      const uint64_t heap = u - back;
      if (r->firstSector < heap) continue;
      const uint64_t root = (r->firstSector - heap) / spc + 2;
      // The root must come before the lowest cluster its entries name, or the guess is not
      // offered.
      if (root < r->lowestFirst) {
        OfferGeometry(heap, static_cast<uint32_t>(spc), r->bitmapClusters, static_cast<uint32_t>(root), &list, &confirmed);
      }
    }
  }
  AdoptCandidates(list, r);
}

void CExFatCandidateStore::GuessRootByGeometry(CExFatDirectoryRecord* r) {
  if (r->lowestFirst < 2 || r->lowestFirst >= kExFatClusterEnd) return;
  std::vector<CExFatPartitionEx*> list;
  bool confirmed = false;
  // A bounded number of root clusters: the root sits just after the bitmap and up-case table on
  // every volume made by a tool.
  uint32_t tries = 0;
  for (uint64_t c = r->lowestRoot; c < r->lowestFirst && !confirmed && tries < 64; ++c, ++tries) {
    for (uint64_t spc = r->lowerBound; spc != 0 && spc <= r->upperBound && spc <= 0x10000 && !confirmed; spc <<= 1) {
      // Cluster 5 at 8 sectors per cluster lies 24 sectors into the heap, so a root at sector 4120
      // puts the heap at 4096.
      const uint64_t back = (c - 2) * spc;
      if (back > r->firstSector) break;
      OfferGeometry(r->firstSector - back, static_cast<uint32_t>(spc), r->bitmapClusters, static_cast<uint32_t>(c), &list,
                    &confirmed);
    }
  }
  AdoptCandidates(list, r);
}

// The weakest guess, from one folder alone: it supposes that the folder lies in the cluster just
// before the lowest one its entries name. With lowest cluster 11, 8 sectors per cluster and the
// record at 4160, the folder is cluster 10 and the heap starts at 4096. A lowest cluster below 3
// would leave the folder no valid cluster.
void CExFatCandidateStore::GuessFromDirectory(CExFatDirectoryRecord* r) {
  if (r->lowestFirst < 3 || r->lowestFirst >= kExFatClusterEnd || r->highestFirst < 2) return;
  std::vector<uint32_t> geometries;
  bool existed = false;
  for (uint64_t spc = r->lowerBound; spc != 0 && spc <= r->upperBound && spc <= 0x10000 && r->sectorCount <= spc; spc <<= 1) {
    const uint64_t back = uint64_t{r->lowestFirst - 3} * spc;
    if (back > r->firstSector) break;
    const uint64_t heap = r->firstSector - back;
    // The highest named cluster must lie on the device. A larger cluster size would reach further
    // still, so the search ends.
    if (heap + uint64_t{r->highestFirst - 2} * spc >= totalSectors) break;
    if (CExFatPartitionEx* p = FindCandidate(heap, static_cast<uint32_t>(spc))) {
      AttachChain(p, r);
      p->flags |= kExFatCandSingle;
      existed = true;
    } else if (rejectedKeys.count({heap, static_cast<uint32_t>(spc)}) == 0) {
      geometries.push_back(static_cast<uint32_t>(spc));
    }
  }
  // New candidates are made only if none of the sizes met a known one; otherwise the folder
  // strengthens what is there.
  if (!existed) {
    for (uint32_t spc : geometries) {
      CExFatPartitionEx* p = MakeCandidate(r->firstSector - uint64_t{r->lowestFirst - 3} * spc, spc, kExFatCandSingle);
      AttachChain(p, r);
      Enter(p);
    }
  }
  SortCandidates();
}

// Needs ResolveCandidates to have run, as it looks at resolved candidates alone. It goes by the
// noted cluster starts rather than the attached records, which would miss folders that no walk
// reached.
bool CExFatCandidateStore::HeldByBootVolume(const CExFatDirectoryRecord* r) const {
  // Such a record is that volume's folder, reached by no walk (a removed folder's later cluster,
  // its own entry gone with its first cluster): its sets name that volume's clusters. Read as a
  // folder whose first file lies in the cluster right after it, it would make a volume of its own
  // wherever the lowest cluster its sets name puts the heap (the folder's first files' sets gone,
  // that cluster may lie far past it, the heap before the volume), and take the folder's files
  // from the volume's tree.
  return std::any_of(resolved.begin(), resolved.end(), [r](const auto& p) {
    return (p->flags & (kExFatCandMain | kExFatCandBackup)) != 0 &&
           p->alignedSectors.count(r->firstSector) != 0;
  });
}

void CExFatCandidateStore::AdoptCandidates(const std::vector<CExFatPartitionEx*>& list, CExFatDirectoryRecord* r) {
  for (CExFatPartitionEx* p : list) {
    if (r != nullptr && p->attached.count(r) == 0) {
      AttachChain(p, r);
      std::vector<CExFatDirectoryRecord*> out;
      // One matching subfolder is enough for the rest of the tree to join. If the walk fails, the
      // root's own chain stays attached all the same.
      if (VerifyTree(r, p->heapStart, p->sectorsPerCluster, &out, 1) != 0) {
        for (CExFatDirectoryRecord* x : out) AttachChain(p, x);
      }
    }
    if (FindCandidate(p->heapStart, p->sectorsPerCluster) != p) Enter(p);
  }
  // Whatever was made and not listed is dropped.
  pending.clear();
  SortCandidates();
  // Trimming can destroy candidates entered just above, so callers must not use the pointers in
  // their list after this call.
  TrimCandidates();
}

void CExFatCandidateStore::TrimCandidates() {
  if (current.size() <= kTrimAbove) return;
  // Takes from the back, so the list must be sorted or strong candidates would go. Cutting to a
  // lower mark than the one that triggers it saves trimming on each new entry. The keys are not
  // remembered as rejected, so a dropped geometry can come up again.
  while (current.size() > kTrimTo) {
    CExFatPartitionEx* p = current.back().get();
    Forget(p);
    current.pop_back();
  }
}

bool CExFatCandidateStore::IsOwnClusterBeforeFiles(CExFatDirectoryRecord* r, uint64_t heap, uint32_t spc) {
  if (r->firstSector < heap || spc == 0) return false;
  const uint64_t own = (r->firstSector - heap) / spc + 2;
  // The folder must sit exactly one cluster before its lowest file: with lowest cluster 11 it has
  // to be cluster 10. TryAttach uses this as evidence for folders without known subfolders.
  if (own + 1 != r->lowestFirst) return false;
  return CheckFileClusters({r}, static_cast<uint32_t>(own), spc);
}

// Expects a cluster size above 0, which ResolveCandidates checks first. Each record of a verified
// tree is claimed with the tree's score, a lone folder that fits before its files with 1.
void CExFatCandidateStore::TryAttach(CExFatPartitionEx* p, CExFatDirectoryRecord* r) {
  const uint32_t spc = p->sectorsPerCluster;
  if (r->firstSector < p->heapStart || (r->firstSector - p->heapStart) % spc != 0) return;
  if (r->IsContinuation() || p->attached.count(r) != 0) return;
  std::vector<CExFatDirectoryRecord*> out;
  const uint32_t score = VerifyTree(r, p->heapStart, spc, &out, 1);
  if (score != 0) {
    for (CExFatDirectoryRecord* x : out)
      ForChainIn(p, x, [&](CExFatDirectoryRecord* y) { p->Claim(y, score); });
  } else if (IsOwnClusterBeforeFiles(r, p->heapStart, spc)) {
    ForChainIn(p, r, [&](CExFatDirectoryRecord* y) { p->Claim(y, 1); });
  }
}

void CExFatCandidateStore::ClaimDeletedFolders(CExFatPartitionEx* p) {
  // The tree walk follows live folders only; the folders an owned record names, deleted ones
  // included, are the partition's too, or a deleted subtree would stand as a volume of its own.
  std::vector<CExFatDirectoryRecord*> work(p->attached.begin(), p->attached.end());
  while (!work.empty()) {
    CExFatDirectoryRecord* r = work.back();
    work.pop_back();
    auto visit = [&](const std::vector<ExFatFileRecord>& list) {
      for (const ExFatFileRecord& f : list) {
        if ((f.attributes & kExFatAttrDirectory) == 0 || f.firstCluster < 2 || f.firstCluster >= kExFatClusterEnd) continue;
        CExFatDirectoryRecord* d = FindRecordBySector(p->ClusterToSector(f.firstCluster));
        if (d == nullptr || d->IsClaimed() || d->IsContinuation() || p->attached.count(d) != 0 || !p->Contains(*d) ||
            !SpcAdmitted(*d, p->sectorsPerCluster)) {
          continue;
        }
        // Folders already attached were skipped above and these become attached now, so the work
        // list runs dry even if folders name each other. The whole chain is queued, since later
        // parts name folders too.
        ForChainIn(p, d, [&](CExFatDirectoryRecord* y) {
          p->Claim(y, 1);
          p->NoteDirectorySector(y->firstSector);
          work.push_back(y);
        });
      }
    };
    visit(r->live);
    visit(r->deleted);
  }
}

// Marks the records for good: later candidates that rest on a claimed record are rejected. Records
// outside the span of the aligned folder sectors stay free.
void CExFatCandidateStore::ClaimRecords(CExFatPartitionEx* p) {
  if (p->alignedSectors.empty()) return;
  const uint64_t lo = *p->alignedSectors.begin();
  const uint64_t hi = *p->alignedSectors.rbegin();
  for (CExFatDirectoryRecord* r : p->attached) {
    if (r->firstSector >= lo && r->firstSector <= hi && !r->IsClaimed()) r->flags |= kExFatRecClaimed;
  }
}

// Gives each record to at most one candidate, the strongest first. A candidate resting on a record
// already taken is rejected; any other has its records gathered anew from the whole store, since
// many arrived after it was made.
void CExFatCandidateStore::ResolveCandidates() {
  index.clear();
  SortCandidates();
  // A snapshot, because Reject takes candidates out of the current list during the loop. The
  // pointers stay good, as rejected ones are kept.
  std::vector<CExFatPartitionEx*> order;
  for (auto& q : current) order.push_back(q.get());
  size_t unclaimed = 0;
  for (CExFatDirectoryRecord* r : working) unclaimed += r->IsClaimed() ? 0 : 1;
  for (CExFatPartitionEx* p : order) {
    // With more records attached than are still free, at least one must be taken, so the search
    // for it can be spared.
    bool reject = p->attached.size() > unclaimed || p->sectorsPerCluster == 0;
    for (CExFatDirectoryRecord* r : p->attached) {
      if (reject) break;
      reject = r->IsClaimed();
    }
    if (!reject) {
      p->attached.clear();
      p->claimed.clear();
      p->alignedSectors.clear();
      p->unalignedSectors.clear();
      const uint64_t from = p->heapStart + 2ull * p->sectorsPerCluster;
      const bool knownRoot = p->rootCluster >= 2 && p->rootCluster < kExFatClusterEnd;
      for (auto it = bySector.lower_bound(from); it != bySector.end(); ++it) {
        CExFatDirectoryRecord* r = it->second;
        if (r->firstSector >= p->heapStart + p->volumeLength) break;
        if (r->IsClaimed() || !SpcAdmitted(*r, p->sectorsPerCluster) || !p->Contains(*r)) continue;
        // A volume has one root folder, the one holding the allocation bitmap and up-case
        // entries: another such folder inside the claim is another volume's root (the next
        // partition inside a volume formatted larger than its own, an image), whose entries name
        // that volume's clusters, not this one's.
        if (knownRoot && r->IsRoot() && p->ClusterToSector(p->rootCluster) != r->firstSector)
          continue;
        // Noted before the attempt to attach, so that a folder on a cluster boundary is known as
        // lying in this volume even when TryAttach refuses it.
        p->NoteDirectorySector(r->firstSector);
        TryAttach(p, r);
        if (r->IsRoot()) {
          const bool atRoot = p->rootCluster < 2 || p->rootCluster >= kExFatClusterEnd ||
                              p->ClusterToSector(p->rootCluster) == r->firstSector;
          // A root at the expected place is claimed even if it has no known subfolders; when no
          // valid root cluster is known, a root found here is accepted.
          if (atRoot) ForChainIn(p, r, [&](CExFatDirectoryRecord* y) { p->Claim(y, 1); });
        }
      }
      reject = p->alignedSectors.empty() || p->attached.empty();
      if (!reject) ClaimDeletedFolders(p);
    }
    if (reject) {
      Reject(p);
      continue;
    }
    ClaimRecords(p);
  }
  for (auto& q : current) resolved.push_back(std::move(q));
  current.clear();
  // Resolved candidates can no longer be found by geometry, so the second pass cannot attach
  // further records to them.
  index.clear();
  fatPositions.clear();
  // What nobody claimed is left for the second pass. The cursor is cut back because the list has
  // become shorter.
  std::erase_if(working, [](CExFatDirectoryRecord* r) { return r->IsClaimed(); });
  cursor = std::min(cursor, working.size());
}

// Counts from 0 to 4 what was really found where the boot sector puts it: first FAT, second FAT, a
// root folder at the root cluster, and an up-case table at the cluster that root names.
uint32_t CExFatCandidateStore::BootEvidence(const CExFatPartitionEx& p) const {
  uint32_t points = ((p.flags & kExFatCandFat1) != 0 ? 1 : 0) + ((p.flags & kExFatCandFat2) != 0 ? 1 : 0);
  const uint32_t spc = p.sectorsPerCluster;
  auto sectorOf = [&](uint32_t cluster, uint64_t* sector) {
    if (cluster < 2 || cluster >= kExFatClusterEnd || spc == 0) return false;
    const uint64_t offset = uint64_t{cluster - 2} * spc;
    // The positions come from unproven boot fields, so the sum is checked before it is made; a
    // position that would wrap counts as not found.
    if (p.heapStart > UINT64_MAX - offset) return false;
    *sector = p.heapStart + offset;
    return true;
  };
  uint64_t rootSector = 0;
  if (!sectorOf(p.rootCluster, &rootSector)) return points;
  const CExFatDirectoryRecord* root = FindRecordBySector(rootSector);
  if (root == nullptr || !root->IsRoot()) return points;
  ++points;
  uint64_t upcaseSector = 0;
  if (root->upcaseLength > 0 && sectorOf(root->upcaseFirst, &upcaseSector) && upcase.count(upcaseSector) != 0) ++points;
  return points;
}

// Settles which reading of a single boot sector holds. A sector at 2060 with heap offset 4096
// gives a main reading with heap 6156 and a backup reading with volume start 2048 and heap 6144;
// the main one goes only if the backup one has strictly more evidence.
void CExFatCandidateStore::RejectShiftedReadings() {
  std::vector<CExFatPartitionEx*> shifted;
  for (auto& q : current) {
    const CExFatPartitionEx* backup = q.get();
    if ((backup->flags & (kExFatCandMain | kExFatCandBackup)) != kExFatCandBackup) continue;
    if (backup->heapStart > UINT64_MAX - 12) continue;
    CExFatPartitionEx* main = FindCandidate(backup->heapStart + 12, backup->sectorsPerCluster);
    // Only the other reading of the same boot sector, with nothing but that sector behind it.
    if (main == nullptr || main->flags != kExFatCandMain || main->partitionStart != backup->partitionStart + 12 ||
        main->fatOffset != backup->fatOffset || main->rootCluster != backup->rootCluster) {
      continue;
    }
    if (BootEvidence(*backup) > BootEvidence(*main)) shifted.push_back(main);
  }
  // Rejected after the loop, since Reject removes entries from the list being walked.
  for (CExFatPartitionEx* p : shifted) Reject(p);
}

// Ends the search in order: analyse the waiting records, resolve the well-supported candidates,
// guess again from the records left over with looser rules, resolve those, and hand over the
// result sorted by evidence. The caller becomes the owner of the partitions.
void CExFatCandidateStore::GroupCandidates(std::vector<std::unique_ptr<CExFatPartitionEx>>* out) {
  while (cursor < working.size()) AnalyzeNext();
  // Before the candidates claim records: the shifted reading of a backup boot sector sorts ahead of
  // the true one and, with whole-cluster shifts, would claim the volume's records by coincidence.
  RejectShiftedReadings();
  ResolveCandidates();
  // Candidates resolved in the first pass stay resolved; the second pass looks at what is left.
  for (size_t i = 0; i < working.size(); ++i) {
    CExFatDirectoryRecord* r = working[i];
    if (!r->IsContinuation() && !HeldByBootVolume(r)) GuessFromDirectory(r);
    if (r->subdirectories.empty()) continue;
    // Record 20 is paired with records 12 to 27, a narrower window than in the first pass.
    const size_t from = i > 8 ? i - 8 : 0;
    const size_t to = std::min(working.size(), i + 8);
    for (size_t j = from; j < to; ++j) {
      if (j == i || working[j]->IsContinuation()) continue;
      PairDirectories(r, working[j], 3);
    }
  }
  TrimCandidates();
  ResolveCandidates();
  // Emission.
  std::stable_sort(resolved.begin(), resolved.end(),
                   [](const std::unique_ptr<CExFatPartitionEx>& a, const std::unique_ptr<CExFatPartitionEx>& b) {
                     return ExFatPrecedesInList(a.get(), b.get());
                   });
  while (!resolved.empty()) {
    std::unique_ptr<CExFatPartitionEx> p = std::move(resolved.front());
    // The emptied slot must go before the filter below, which reads through each entry.
    resolved.erase(resolved.begin());
    std::erase_if(resolved, [&p](const std::unique_ptr<CExFatPartitionEx>& q) {
      for (const auto& [sector, value] : q->claimed) {
        auto it = p->claimed.find(sector);
        // A candidate is dropped when p claims all its sectors with at least the same value. If it
        // claims 5000 with 1 and 5008 with 3, a p with 7 for both absorbs it; without 5008 in p it
        // stays and is emitted by itself.
        if (it == p->claimed.end() || it->second < value) return false;
      }
      return true;
    });
    // Comes after claiming is over, because points, confirmations and the final set of folder
    // sectors are computed from the attached records and noted sectors.
    p->Finalize(sectorSize);
    out->push_back(std::move(p));
  }
}
