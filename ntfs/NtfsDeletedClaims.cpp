#include "ntfs/NtfsDeletedClaims.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileProperties.h"
#include "ntfs/FileRecord.h"
#include "ntfs/MappingPairs.h"
#include "ntfs/NTFSFileProperties.h"

namespace {

// The attribute types that may own clusters: the attribute list, a security descriptor (ntfs-3g
// moves a folder's out of the record when its index root grows), every $DATA stream, a folder's
// index blocks and their bitmap, reparse data, extended attributes and logged utility streams.
constexpr uint32_t kClusterTypes[] = {0x20, 0x50, 0x80, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0x100};
// Attributes of one type looked at per record (a base record and its extension records).
constexpr uint32_t kMaxAttributesOfType = 1024;
constexpr uint32_t kMaxNames = 64;
constexpr int64_t kNoOther = INT64_MIN;
// A compression unit is 2^shift clusters: 16 wherever the attribute gives no shift the unit
// readers know; a larger one is not believed (it would let one record claim a stretch of the
// volume as its shadow).
constexpr uint32_t kDefaultUnitShift = 4;
constexpr uint32_t kMaxUnitShift = 8;
// Shadows noted per record: enough for a file of a few thousand compressed units.
constexpr size_t kMaxShadowsPerRecord = 4096;

struct Stretch {
  uint64_t first;
  uint64_t length;
};

// The shadows of a compressed attribute's units: a unit stored in fewer clusters than its data
// needs was written plain first into the clusters after the ones it keeps (as many as its holes
// inside the data), then compressed and the rest freed. dataEnd is the data's end in clusters.
void AppendShadows(const uint8_t* a, uint64_t dataEnd, std::vector<Stretch>* out) {
  const uint8_t* pairs = GetMappingPairs(a);
  const int64_t startVcn = GetStartingVCN(a);
  if (pairs == nullptr || startVcn < 0) return;
  uint32_t shift = GetCompressionUnit(a);
  if (shift == 0 || shift > kMaxUnitShift) shift = kDefaultUnitShift;
  const uint64_t unit = uint64_t{1} << shift;
  CNTFSExtentList extents;
  extents.AppendDecoded(pairs, GetMappingPairsLength(a), static_cast<uint64_t>(startVcn));

  uint64_t unitIndex = UINT64_MAX;  // the unit being looked at (none yet)
  bool kept = false;                // it keeps a cluster
  uint64_t keptEnd = 0;             // the cluster after the last one it keeps
  uint64_t holes = 0;               // its holes inside the data
  auto close = [&] {
    if (kept && holes > 0 && out->size() < kMaxShadowsPerRecord)
      out->push_back(Stretch{keptEnd, holes});
    kept = false;
    holes = 0;
  };
  for (uint32_t k = 0; k < extents.GetCount(); ++k) {
    const NTFSExtent* e = extents.GetAt(k);
    if (e->length <= 0) continue;
    uint64_t vcn = static_cast<uint64_t>(e->virtualStart);
    uint64_t left = static_cast<uint64_t>(e->length);
    while (left > 0) {
      const uint64_t offset = vcn & (unit - 1);
      if (offset == 0 && left >= unit) {
        // Whole units kept in full or wholly holes have no shadow: they are stepped over at once
        // (a hostile run of 2^60 clusters costs one step).
        close();
        unitIndex = UINT64_MAX;
        const uint64_t whole = left & ~(unit - 1);
        vcn += whole;
        left -= whole;
        continue;
      }
      if (vcn >> shift != unitIndex) {
        close();
        unitIndex = vcn >> shift;
      }
      const uint64_t take = std::min(left, unit - offset);
      if (e->physicalStart >= 0) {
        kept = true;
        keptEnd = static_cast<uint64_t>(e->physicalStart) +
                  (vcn - static_cast<uint64_t>(e->virtualStart)) + take;
      } else if (vcn < dataEnd) {
        holes += std::min(take, dataEnd - vcn);
      }
      vcn += take;
      left -= take;
    }
  }
  close();
}

}  // namespace

void CNtfsDeletedClaims::Note(CNTFSFileRecordSet* pSet, uint64_t owner, uint64_t clusterBytes) {
  if (pSet == nullptr || !pSet->IsValid() || sealed) return;
  const bool deleted = !pSet->IsInUse();
  std::vector<Stretch> stretches;
  // A record in use has its clusters in the $Bitmap; of it only the shadows count.
  for (uint32_t type : kClusterTypes) {
    if (!deleted && type != kNtfsAttrData) continue;
    for (uint32_t i = 0; i < kMaxAttributesOfType; ++i) {
      const uint8_t* a = pSet->FindAttribute(type, i, nullptr, nullptr);
      if (a == nullptr) break;
      if (IsResidentAttribute(a) || !IsValidAttribute(a, GetAttributeLength(a))) continue;
      if (type == kNtfsAttrData && IsCompressedAttribute(a)) {
        uint64_t dataEnd = UINT64_MAX;
        const int64_t size = GetDataSize(a);
        // Only the attribute's first piece carries the data's size.
        if (GetStartingVCN(a) == 0 && clusterBytes != 0 && size >= 0) {
          dataEnd = static_cast<uint64_t>(size) / clusterBytes +
                    (static_cast<uint64_t>(size) % clusterBytes != 0);
        }
        AppendShadows(a, dataEnd, &stretches);
      }
      if (!deleted) continue;
      const uint8_t* pairs = GetMappingPairs(a);
      if (pairs == nullptr) continue;
      CNTFSExtentList extents;
      extents.Decode(pairs, GetMappingPairsLength(a));
      for (uint32_t k = 0; k < extents.GetCount(); ++k) {
        const NTFSExtent* e = extents.GetAt(k);
        if (e->physicalStart < 0 || e->length <= 0) continue;
        stretches.push_back(
            Stretch{static_cast<uint64_t>(e->physicalStart), static_cast<uint64_t>(e->length)});
      }
    }
  }

  // The times: a record's bytes were written no earlier than its creation and no later than its
  // last change. Without a whole $STANDARD_INFORMATION nothing is known, and the record can be
  // proven neither older nor newer than another.
  int64_t born = INT64_MIN;
  int64_t last = INT64_MAX;
  const uint8_t* si = pSet->FindAttribute(kNtfsAttrStandardInformation, 0, nullptr, nullptr);
  if (si != nullptr && IsResidentAttribute(si) &&
      HasFullStandardInformation(si, GetAttributeLength(si))) {
    const int64_t created = GetSICreationTime(si);
    const int64_t written = GetSIWriteTime(si);
    const int64_t changed = GetSIChangeTime(si);
    if (created > 0 && changed > 0) {
      born = created;
      last = std::max({created, written, changed});
      // A creation time set forward by a tool is not believed beyond the one the driver gave
      // the name.
      for (uint32_t i = 0; i < kMaxNames; ++i) {
        const uint8_t* name = pSet->FindAttribute(kNtfsAttrFileName, i, nullptr, nullptr);
        if (name == nullptr) break;
        const int64_t nameCreated = GetFNCreationTime(name);
        if (nameCreated > 0) born = std::min(born, nameCreated);
        last = std::max({last, nameCreated, GetFNWriteTime(name)});
      }
    }
  }

  // The lives before the one the record shows (a deleted record's sequence was raised when it was
  // freed), past its first. A record that names no file (the format's reserved records count their
  // own numbers there) tells of no file's life.
  const uint16_t sequence = GetSequenceNumber(pSet->GetRecord(), pSet->GetRecordSize());
  const uint32_t shown = deleted ? sequence - 1u : sequence;
  if (sequence != 0 && shown >= 3 &&
      pSet->FindAttribute(kNtfsAttrFileName, 0, nullptr, nullptr) != nullptr) {
    // Such a life's clusters no record names now: a file's data, or a folder's index blocks (a
    // folder that other records still name as theirs wrote its blocks wherever clusters were
    // free, and no record tells where). The latest two owners' times are kept: a record's own
    // earlier lives ended before it was given to its file, and tell that file nothing.
    if (forgottenOwner == owner) {
      forgotten = std::max(forgotten, last);
    } else if (last > forgotten) {
      forgottenSecond = forgotten;
      forgotten = last;
      forgottenOwner = owner;
    } else {
      forgottenSecond = std::max(forgottenSecond, last);
    }
  }
  if (!deleted && stretches.empty()) return;

  uint32_t index;
  if (auto it = ownerIndex.find(owner); it != ownerIndex.end()) {
    index = it->second;
    owners[index].born = std::min(owners[index].born, born);
    owners[index].last = std::max(owners[index].last, last);
  } else {
    if (owners.size() >= kNone) return;
    index = static_cast<uint32_t>(owners.size());
    owners.push_back(Owner{born, last});
    ownerIndex.emplace(owner, index);
  }

  for (const Stretch& st : stretches) {
    claims.push_back(Claim{
        st.first, st.length > UINT64_MAX - st.first ? UINT64_MAX : st.first + st.length, index});
  }
}

void CNtfsDeletedClaims::Seal() {
  if (sealed) return;
  sealed = true;
  // One record's own claims are merged, so that it stands at most once over any cluster.
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    return a.owner != b.owner ? a.owner < b.owner : a.first < b.first;
  });
  std::vector<Claim> merged;
  for (const Claim& c : claims) {
    if (!merged.empty() && merged.back().owner == c.owner && c.first <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, c.end);
    } else {
      merged.push_back(c);
    }
  }
  claims.swap(merged);
  merged.clear();
  merged.shrink_to_fit();

  // A sweep over the claims' ends cuts the clusters into stretches claimed by the same records.
  struct Event {
    uint64_t at;
    bool open;
    uint32_t claim;
  };
  std::vector<Event> events;
  events.reserve(claims.size() * 2);
  for (uint32_t i = 0; i < claims.size(); ++i) {
    events.push_back(Event{claims[i].first, true, i});
    events.push_back(Event{claims[i].end, false, i});
  }
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at < b.at; });
  std::multiset<std::pair<int64_t, uint32_t>> active;  // (last change, owner)
  size_t i = 0;
  while (i < events.size()) {
    const uint64_t at = events[i].at;
    for (; i < events.size() && events[i].at == at; ++i) {
      const Claim& c = claims[events[i].claim];
      const std::pair<int64_t, uint32_t> key{owners[c.owner].last, c.owner};
      if (events[i].open) {
        active.insert(key);
      } else if (auto found = active.find(key); found != active.end()) {
        active.erase(found);
      }
    }
    if (active.empty() || i == events.size()) continue;
    const auto top = active.rbegin();
    const int64_t second = active.size() > 1 ? std::next(top)->first : kNoOther;
    segments.push_back(Segment{at, events[i].at, top->second, top->first, second});
  }
}

bool CNtfsDeletedClaims::Revise(CNTFSFileProperties* pProperties, uint64_t owner) {
  if (!sealed || pProperties == nullptr || segments.empty()) return false;
  const auto found = ownerIndex.find(owner);
  if (found == ownerIndex.end()) return false;
  const uint32_t me = found->second;
  const int64_t born = owners[me].born;
  // Whether no forgotten life can have written the file's free clusters after it.
  const int64_t lastForgotten = forgottenOwner == owner ? forgottenSecond : forgotten;
  const bool proven =
      lastForgotten == kNoneForgotten || (born != INT64_MIN && born > lastForgotten);
  std::unique_ptr<IDataRunList> list(pProperties->GetDataRunList());
  if (!list || list->IsResident() || list->GetKind() != kRunListNonResidentNTFS) return false;
  // Compressed and encrypted data are read in whole units that know only clusters and holes.
  const bool units =
      (pProperties->GetAttributes() & (kAttrCompressed | kAttrNtfsEncryptedStream)) != 0;
  // The encrypted reader knows no past-cut runs: its data end where they would begin.
  const bool encrypted = (pProperties->GetAttributes() & kAttrNtfsEncryptedStream) != 0;

  std::vector<CDataRun> out;
  bool ended = false;
  uint64_t cut = 0;
  uint64_t unproven = 0;
  const auto most = static_cast<uint64_t>(kMaxPastCutCluster);
  auto add = [&](int64_t place, uint64_t length) {
    out.push_back(CDataRun{place, static_cast<int64_t>(length)});
  };
  auto lose = [&](uint64_t length) {
    cut += length;
    if (units) {
      ended = true;
    } else if (!out.empty() && out.back().start == kRunUnknownPlace) {
      out.back().length += static_cast<int64_t>(length);
    } else {
      add(kRunUnknownPlace, length);
    }
  };
  auto emit = [&](uint64_t start, uint64_t length, bool keep) {
    if (length == 0) return;
    if (!keep) {
      lose(length);
      return;
    }
    if (proven) {
      if (!out.empty() && out.back().start >= 0 &&
          static_cast<uint64_t>(out.back().start + out.back().length) == start) {
        out.back().length += static_cast<int64_t>(length);
      } else {
        add(static_cast<int64_t>(start), length);
      }
      return;
    }
    // Read, but counted missing: a forgotten life may have written there.
    if (encrypted || start > most || length - 1 > most - start) {
      lose(length);
      return;
    }
    unproven += length;
    if (!out.empty() && IsPastCutRun(out.back().start) &&
        static_cast<uint64_t>(PastCutCluster(out.back().start)) +
                static_cast<uint64_t>(out.back().length) ==
            start) {
      out.back().length += static_cast<int64_t>(length);
    } else {
      add(PastCutRunStart(static_cast<int64_t>(start)), length);
    }
  };
  for (CDataRun* r = list->GetFirstRun(); r != nullptr && !ended; r = list->GetNextRun()) {
    if (r->start < 0 || r->length <= 0) {
      out.push_back(*r);
      continue;
    }
    uint64_t at = static_cast<uint64_t>(r->start);
    const uint64_t end = at + static_cast<uint64_t>(r->length);
    auto k = static_cast<size_t>(
        std::upper_bound(segments.begin(), segments.end(), at,
                         [](uint64_t v, const Segment& s) { return v < s.end; }) -
        segments.begin());
    while (at < end && !ended) {
      if (visits >= kVisitBudget) {
        emit(at, end - at, false);
        break;
      }
      if (k >= segments.size() || segments[k].first >= end) {
        emit(at, end - at, true);
        break;
      }
      const Segment& s = segments[k];
      if (s.first > at) {
        emit(at, s.first - at, true);
        at = s.first;
        continue;
      }
      ++visits;
      const uint64_t stop = std::min(s.end, end);
      const int64_t other = s.owner1 == me ? s.last2 : s.last1;
      // Kept only where every other record naming the clusters was changed last before this
      // file was created.
      emit(at, stop - at, other == kNoOther || (born != INT64_MIN && born > other));
      at = stop;
      if (stop == s.end) ++k;
    }
  }
  if (cut == 0 && unproven == 0) return false;
  auto runs = std::make_unique<CNoneResidentNTFSDataRunList>();
  for (const CDataRun& r : out) runs->AddRun(r);
  pProperties->SetDataRuns(runs.release());
  if (cut != 0) ++filesCut;
  clustersCut += cut;
  if (unproven != 0) ++filesUnproven;
  clustersUnproven += unproven;
  return true;
}
