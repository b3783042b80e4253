/*
 * Turns the extents of a dynamic volume into a readable device, with one class per layout: simple,
 * spanned, striped, RAID-5 and mirror. A read enters through IDynamicDevice, which checks and
 * clips the range, and passes to the layout's ReadCollecting. That maps volume sectors to member
 * sectors, mostly through ReadExtent, and a mirror asks its plexes in turn. Sectors that could not
 * be obtained are zeroed and noted in a report in volume numbering; the base class then decides
 * whether such a read counts as success. The factories at the end refuse sets of members that
 * cannot be mapped.
 */
#include "storage/DynamicVolume.h"

#include <algorithm>
#include <cstring>

#include "platform/Log.h"

using nvk::storage::SectorBytes;

// Two extents on absent disks both have a null device, so the disk identifier text is what still
// tells them apart. The comparison is bounded by the field size and stops at the terminator.
bool DynamicVolumeExtent::operator==(const DynamicVolumeExtent& o) const {
  return length == o.length && startSector == o.startSector && volumeOffset == o.volumeOffset &&
         device == o.device && std::strncmp(diskIdText, o.diskIdText, sizeof diskIdText) == 0;
}

IDynamicDevice::IDynamicDevice(DynamicVolumeType type, const DynamicVolumeDesc& desc,
                               uint32_t sectorSize)
    : m_type(type), m_desc(desc) {
  m_nSectorSize = sectorSize;
}

// With skipping on, a caller of this form gets 1 even when sectors were zero-filled, and has no
// way to learn which ones.
BOOL IDynamicDevice::ReadSectors(void* buffer, int64_t first, int64_t count) {
  return ReadSectorsWithReport(buffer, first, count, nullptr);
}

BOOL IDynamicDevice::ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                           CZeroFillReport* report) {
  // Cleared before any check, so a failed read does not leave the ranges of an earlier one in the
  // caller's report.
  if (report) report->Clear();
  size_t bytes = 0;
  // The buffer stays untouched here, because without a valid byte count there is no known length
  // to clear.
  if (!buffer || !SectorBytes(count, m_nSectorSize, &bytes)) return 0;
  const uint64_t total = m_desc.size;
  // A start equal to the total passes and ends as a successful read of zeros; a start beyond it,
  // or a count larger than the whole volume, fails.
  if (first < 0 || static_cast<uint64_t>(first) > total || static_cast<uint64_t>(count) > total) {
    std::memset(buffer, 0, bytes);
    return 0;
  }
  // Volume sizes come from the database and may exceed any signed sector number.
  const int64_t len = static_cast<int64_t>(
      std::min<uint64_t>(static_cast<uint64_t>(count), total - static_cast<uint64_t>(first)));
  int64_t end;
  // The sum itself is not used further. The check guarantees that the layouts can compute first +
  // count in signed arithmetic.
  if (__builtin_add_overflow(first, len, &end)) {
    std::memset(buffer, 0, bytes);
    return 0;
  }
  // Sectors past the end stay zero; every sector inside is either read or zeroed by the kinds,
  // so the buffer is not cleared twice on the common path.
  const size_t inside = static_cast<size_t>(len) * m_nSectorSize;
  // With 1000 sectors of 512 bytes, a read of 20 from 990 gives len 10: the last 5120 bytes are
  // cleared here, and the call can still return 1 without reporting them.
  std::memset(static_cast<uint8_t*>(buffer) + inside, 0, bytes - inside);
  if (len == 0) return 1;
  CZeroFillReport zeroed;
  if (!ReadCollecting(static_cast<uint8_t*>(buffer), first, len, &zeroed)) return 0;
  if (zeroed.Empty()) return 1;
  // With skipping off, a single zero-filled sector fails the request. The report stays empty then,
  // although the buffer may already hold the sectors that were read.
  if (!nvk::storage::GetSkipUnreadableSectors()) return 0;
  if (report) *report = zeroed;
  return 1;
}

// Extents are matched by value and in any order, so two devices built separately can be recognised
// as the same volume. The type is compared first because different layouts can rest on equal
// extents.
bool IDynamicDevice::IsSameVolume(IDynamicDevice* other) {
  if (!other || other->GetVolumeType() != m_type) return false;
  std::list<const DynamicVolumeExtent*> mine, theirs;
  GetExtents(mine);
  other->GetExtents(theirs);
  for (const DynamicVolumeExtent* e : mine) {
    const bool found = std::any_of(theirs.begin(), theirs.end(),
                                   [&](const DynamicVolumeExtent* t) { return *t == *e; });
    if (!found) return false;
  }
  return true;
}

// The default adds nothing; layouts that hold extents override it.
void IDynamicDevice::GetExtents(std::list<const DynamicVolumeExtent*>&) const {}

namespace {

// The sector size of the first present member, or 0 when the present members differ (such a
// volume cannot be mapped sector for sector); 512 when none is present.
uint32_t MemberSectorSize(const std::vector<DynamicVolumeExtent>& extents, const char* what) {
  uint32_t size = 0;
  for (const DynamicVolumeExtent& e : extents) {
    // Absent members have no sector size to compare, so they do not prevent assembly.
    if (!e.device) continue;
    const uint32_t s = e.device->GetSectorSize();
    if (size == 0) {
      size = s;
    } else if (s != size) {
      LogError("Dynamic volume (%s): members have sectors of %u and %u bytes; not assembled", what,
               size, s);
      return 0;
    }
  }
  // The layouts rely on this range: they divide by the size, and the RAID-5 rebuild works in
  // 8-byte words, which divide a multiple of 512 evenly.
  if (size != 0 && (size < 512 || size % 512 != 0 || size > 1024 * 1024)) {
    LogError("Dynamic volume (%s): member sector size %u not usable", what, size);
    return 0;
  }
  return size == 0 ? 512 : size;
}

// A device over extents (every kind but the mirror).
class CExtentVolumeDevice : public IDynamicDevice {
 public:
  CExtentVolumeDevice(DynamicVolumeType type, const DynamicVolumeDesc& desc, uint32_t sectorSize,
                      const std::vector<DynamicVolumeExtent>& extents)
      : IDynamicDevice(type, desc, sectorSize), m_extents(extents) {
    m_stripe = static_cast<int64_t>(kStripeBytes / sectorSize);
    // A sector larger than the stripe would give 0 here, and the striped and RAID-5 mappings
    // divide by this value.
    if (m_stripe < 1) m_stripe = 1;
  }

  // The pointers refer to this device's own vector, so they are valid only while the device lives.
  // The extents go in front of whatever the list already holds, in their own order.
  void GetExtents(std::list<const DynamicVolumeExtent*>& out) const override {
    auto at = out.begin();
    for (const DynamicVolumeExtent& e : m_extents) out.insert(at, &e);
  }

 protected:
  // Reads n sectors at column (or volume) position colPos of extent e into out; the part outside
  // the extent, or all of it when the member is missing or fails, is zero and added to zeroed as
  // volume sectors from volFirst. True when every sector came from the member.
  bool ReadExtent(const DynamicVolumeExtent& e, uint8_t* out, uint64_t colPos, int64_t n,
                  int64_t volFirst, CZeroFillReport* zeroed) {
    const size_t ss = m_nSectorSize;
    uint64_t extEnd, reqEnd;
    // Offsets and lengths come from the database, so a sum that overflows is held at the maximum
    // instead of wrapping to a small end.
    if (__builtin_add_overflow(e.volumeOffset, e.length, &extEnd)) extEnd = UINT64_MAX;
    if (__builtin_add_overflow(colPos, static_cast<uint64_t>(n), &reqEnd)) reqEnd = UINT64_MAX;
    // Clips the request to the extent. For an extent at 100 of length 50 and 80 sectors from 90,
    // lo is 100 and hi 150: 10 sectors are skipped, 50 read, and 20 zeroed at the end. Without
    // overlap, lo equals hi and nothing is read.
    const uint64_t lo = std::min(std::max(colPos, e.volumeOffset), reqEnd);
    const uint64_t hi = std::max(std::min(reqEnd, extEnd), lo);
    // Sectors outside the extent: the member holds other data there.
    const int64_t skip = static_cast<int64_t>(lo - colPos);
    const int64_t count = static_cast<int64_t>(hi - lo);
    const int64_t vFirst = volFirst + skip;
    bool good = true;
    if (skip > 0) {
      std::memset(out, 0, static_cast<size_t>(skip) * ss);
      zeroed->Add(volFirst, vFirst);
      good = false;
    }
    if (skip + count < n) {
      std::memset(out + static_cast<size_t>(skip + count) * ss, 0, static_cast<size_t>(n - skip - count) * ss);
      zeroed->Add(vFirst + count, volFirst + n);
      good = false;
    }
    if (count == 0) return good;
    uint64_t memberFirst;
    // Besides a missing member, this catches a start that overflows or whose run would end past
    // the largest signed sector number, since mFirst + count is computed below.
    if (!e.device || __builtin_add_overflow(e.startSector, lo - e.volumeOffset, &memberFirst) ||
        memberFirst > static_cast<uint64_t>(INT64_MAX - count)) {
      std::memset(out + static_cast<size_t>(skip) * ss, 0, static_cast<size_t>(count) * ss);
      zeroed->Add(vFirst, vFirst + count);
      return false;
    }
    uint8_t* dst = out + static_cast<size_t>(skip) * ss;
    CZeroFillReport inner;
    const int64_t mFirst = static_cast<int64_t>(memberFirst);
    if (!e.device->ReadSectorsWithReport(dst, mFirst, count, &inner)) {
      // The member refused the run as a whole (skipping off, or a device that does not isolate
      // its bad sectors): sector by sector, so that only the unreadable ones are lost.
      for (int64_t i = 0; i < count; ++i) {
        uint8_t* one = dst + static_cast<size_t>(i) * ss;
        CZeroFillReport single;
        // A run of one sector has just failed, so it is not tried again. A sector the member
        // filled with zeros itself counts as lost too.
        if (count == 1 || !e.device->ReadSectorsWithReport(one, mFirst + i, 1, &single) || !single.Empty()) {
          std::memset(one, 0, ss);
          zeroed->Add(vFirst + i, vFirst + i + 1);
        }
      }
      // False even if each single read succeeded. Callers that need the exact loss must go by the
      // ranges in zeroed, not by this result.
      return false;
    }
    // The member reports in its own numbering. With mFirst 5000 and vFirst 300, its range 5004 to
    // 5006 becomes 304 to 306; anything outside the run is cut off first.
    for (const SectorRange& r : inner.Ranges()) {
      const int64_t a = std::max<int64_t>(r.first, mFirst);
      const int64_t b = std::min<int64_t>(r.end, mFirst + count);
      if (a < b) {
        zeroed->Add(vFirst + (a - mFirst), vFirst + (b - mFirst));
        good = false;
      }
    }
    return good;
  }

  // For striped and RAID-5 volumes the position in this vector is the column number, so its order
  // decides where data is found.
  std::vector<DynamicVolumeExtent> m_extents;
  // Sectors per chunk on one member; the constructor replaces this default with a value that fits
  // the sector size.
  int64_t m_stripe = 128;
};

class CSimpleVolumeDevice : public CExtentVolumeDevice {
 public:
  using CExtentVolumeDevice::CExtentVolumeDevice;
  bool ReadCollecting(uint8_t* out, int64_t first, int64_t count, CZeroFillReport* zeroed) override {
    if (m_extents.empty() || !m_extents.front().device) {
      std::memset(out, 0, static_cast<size_t>(count) * m_nSectorSize);
      return false;
    }
    const DynamicVolumeExtent& e = m_extents.front();
    // The volume offset of a simple volume's one partition does not move its data.
    DynamicVolumeExtent at = e;
    at.volumeOffset = 0;
    // The result can be ignored: lost sectors are in zeroed, and the base class judges them.
    // Sectors past the extent's length are lost in the same way.
    ReadExtent(at, out, static_cast<uint64_t>(first), count, first, zeroed);
    return true;
  }
};

class CSpannedVolumeDevice : public CExtentVolumeDevice {
 public:
  using CExtentVolumeDevice::CExtentVolumeDevice;
  // Makes one forward pass, so the extents must be in ascending order of volumeOffset. With
  // extents 0 to 1000 and 1000 to 1500, a read of 20 from 990 takes 10 sectors from each.
  bool ReadCollecting(uint8_t* out, int64_t first, int64_t count, CZeroFillReport* zeroed) override {
    const size_t ss = m_nSectorSize;
    uint64_t pos = static_cast<uint64_t>(first);
    int64_t remaining = count;
    for (const DynamicVolumeExtent& e : m_extents) {
      if (remaining <= 0) break;
      uint64_t end;
      if (__builtin_add_overflow(e.volumeOffset, e.length, &end)) end = UINT64_MAX;
      // At a gap pos stops advancing, so the later extents are skipped too and the rest of the
      // request fails below.
      if (pos < e.volumeOffset || pos >= end) continue;
      const int64_t piece = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(remaining), end - pos));
      ReadExtent(e, out, pos, piece, static_cast<int64_t>(pos), zeroed);
      out += static_cast<size_t>(piece) * ss;
      pos += static_cast<uint64_t>(piece);
      remaining -= piece;
    }
    // A gap between extents, or extents that stop short of the request.
    if (remaining > 0) std::memset(out, 0, static_cast<size_t>(remaining) * ss);
    // Unmapped sectors fail the read outright, whatever the skipping setting, while an absent
    // member's sectors are mapped and only reported as zeroed.
    return remaining <= 0;
  }
};

class CStripedVolumeDevice : public CExtentVolumeDevice {
 public:
  using CExtentVolumeDevice::CExtentVolumeDevice;
  bool ReadCollecting(uint8_t* out, int64_t first, int64_t count, CZeroFillReport* zeroed) override {
    const uint64_t m = m_extents.size();
    if (m < 1) {
      std::memset(out, 0, static_cast<size_t>(count) * m_nSectorSize);
      return false;
    }
    const uint64_t S = static_cast<uint64_t>(m_stripe);
    const size_t ss = m_nSectorSize;
    uint64_t pos = static_cast<uint64_t>(first);
    int64_t remaining = count;
    while (remaining > 0) {
      // With S 128 and three columns, sector 500 lies in row 1, column 0, 116 sectors into the
      // chunk, so it is read at column position 244. The piece ends at the chunk border, here
      // after at most 12 sectors.
      const uint64_t row = pos / (S * m);
      const uint64_t column = (pos / S) % m;
      const uint64_t inChunk = pos % S;
      const int64_t piece = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(remaining), S - inChunk));
      ReadExtent(m_extents[column], out, row * S + inChunk, piece, static_cast<int64_t>(pos), zeroed);
      out += static_cast<size_t>(piece) * ss;
      pos += static_cast<uint64_t>(piece);
      remaining -= piece;
    }
    return true;
  }
};

class CRaid5VolumeDevice : public CExtentVolumeDevice {
 public:
  using CExtentVolumeDevice::CExtentVolumeDevice;
  bool ReadCollecting(uint8_t* out, int64_t first, int64_t count, CZeroFillReport* zeroed) override {
    const uint64_t n = m_extents.size();
    // One column would make n - 1 zero, and the mapping below divides by it.
    if (n < 2) {
      std::memset(out, 0, static_cast<size_t>(count) * m_nSectorSize);
      return false;
    }
    const uint64_t S = static_cast<uint64_t>(m_stripe);
    const uint64_t W = (n - 1) * S;
    const size_t ss = m_nSectorSize;
    // Rebuild buffers, made on the first rebuild of this request and reused for the rest of it.
    std::vector<uint8_t> other, acc;
    uint64_t pos = static_cast<uint64_t>(first);
    int64_t remaining = count;
    while (remaining > 0) {
      const uint64_t row = pos / W;
      // Parity moves back one column per row, and data starts in the column after it, wrapping
      // round. With three columns and S 128, sector 300 is in row 1: parity is column 1, k is 0, d
      // is 2, and the column position is 128 + 44 = 172.
      const uint64_t parity = (n - 1) - (row % n);
      const uint64_t k = (pos / S) % (n - 1);
      const uint64_t d = (parity + 1 + k) % n;
      const uint64_t inChunk = pos % S;
      const int64_t piece = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(remaining), S - inChunk));
      const uint64_t colPos = row * S + inChunk;
      const int64_t vFirst = static_cast<int64_t>(pos);
      // Kept apart from zeroed, because a sector lost on its own column may still be rebuilt and
      // must not be reported before that has failed.
      CZeroFillReport bad;
      if (!ReadExtent(m_extents[d], out, colPos, piece, vFirst, &bad)) {
        const size_t bytes = static_cast<size_t>(piece) * ss;
        if (other.size() < static_cast<size_t>(S) * ss) {
          other.resize(static_cast<size_t>(S) * ss);
          acc.resize(static_cast<size_t>(S) * ss);
        }
        std::memset(acc.data(), 0, bytes);
        CZeroFillReport othersBad;
        // The XOR of the other columns at the same position, parity included, gives the lost
        // chunk. Their losses are recorded under the same volume sector numbers, so both reports
        // can be compared sector by sector.
        for (uint64_t j = 0; j < n; ++j) {
          if (j == d) continue;
          ReadExtent(m_extents[j], other.data(), colPos, piece, vFirst, &othersBad);
          uint64_t* a = reinterpret_cast<uint64_t*>(acc.data());
          const uint64_t* b = reinterpret_cast<const uint64_t*>(other.data());
          for (size_t w = 0; w < bytes / 8; ++w) a[w] ^= b[w];
        }
        // Only the lost sectors are replaced; those read well stay as they are. If another column
        // also lacks a sector, the XOR there is meaningless, so it is zeroed and reported.
        for (const SectorRange& r : bad.Ranges()) {
          for (int64_t s = r.first; s < r.end; ++s) {
            uint8_t* dst = out + static_cast<size_t>(s - vFirst) * ss;
            if (othersBad.Contains(s)) {
              std::memset(dst, 0, ss);
              zeroed->Add(s, s + 1);
            } else {
              std::memcpy(dst, acc.data() + static_cast<size_t>(s - vFirst) * ss, ss);
            }
          }
        }
      }
      out += static_cast<size_t>(piece) * ss;
      pos += static_cast<uint64_t>(piece);
      remaining -= piece;
    }
    return true;
  }
};

class CMirrorVolumeDevice : public IDynamicDevice {
 public:
  CMirrorVolumeDevice(DynamicVolumeType type, const DynamicVolumeDesc& desc, uint32_t sectorSize,
                      std::vector<std::unique_ptr<IDynamicDevice>> members)
      : IDynamicDevice(type, desc, sectorSize), m_members(std::move(members)) {}

  void GetExtents(std::list<const DynamicVolumeExtent*>& out) const override {
    for (const auto& member : m_members) {
      std::list<const DynamicVolumeExtent*> own;
      // Each plex fills an empty list of its own, because an extent device inserts at the front;
      // splicing then keeps the plexes in order.
      member->GetExtents(own);
      out.splice(out.end(), own);
    }
  }

  // Reads plex after plex until nothing is missing. If the first lacks sectors 10 to 20 and the
  // second 15 to 30, then 10 to 15 are copied from the second and 15 to 20 end up zeroed and
  // reported.
  bool ReadCollecting(uint8_t* out, int64_t first, int64_t count, CZeroFillReport* zeroed) override {
    const size_t ss = m_nSectorSize;
    // Which sectors of the request are still missing: all of them before the first plex.
    CZeroFillReport missing;
    missing.Add(first, first + count);
    std::vector<uint8_t> spare;
    bool firstPlex = true;
    for (const auto& member : m_members) {
      if (missing.Empty()) break;
      uint8_t* dst = out;
      // Later plexes read into a spare buffer, since reading into out would overwrite good sectors
      // with zeros wherever that plex has its own gaps.
      if (!firstPlex) {
        spare.resize(static_cast<size_t>(count) * ss);
        dst = spare.data();
      }
      CZeroFillReport gaps;
      if (!ReadMember(member.get(), dst, first, count, &gaps)) gaps.Add(first, first + count);
      if (firstPlex && gaps.Empty()) {
        missing.Clear();
        break;
      }
      CZeroFillReport still;
      for (const SectorRange& r : missing.Ranges()) {
        for (int64_t s = r.first; s < r.end; ++s) {
          if (gaps.Contains(s)) {
            still.Add(s, s + 1);
          } else if (!firstPlex) {
            std::memcpy(out + static_cast<size_t>(s - first) * ss, dst + static_cast<size_t>(s - first) * ss, ss);
          }
        }
      }
      missing = still;
      firstPlex = false;
    }
    // A plex that failed or ended early may have left these sectors unwritten, so they are cleared
    // here before being reported.
    for (const SectorRange& r : missing.Ranges()) {
      std::memset(out + static_cast<size_t>(r.first - first) * ss, 0,
                  static_cast<size_t>(r.end - r.first) * ss);
      zeroed->Add(r.first, r.end);
    }
    return true;
  }

 private:
  // A plex that cannot map the range (a spanned plex shorter than the volume) counts as failing
  // for all of it.
  static bool ReadMember(IDynamicDevice* member, uint8_t* dst, int64_t first, int64_t count,
                         CZeroFillReport* gaps) {
    const uint64_t total = member->GetTotalSectors();
    if (static_cast<uint64_t>(first) >= total) return false;
    const int64_t len = static_cast<int64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(count), total - static_cast<uint64_t>(first)));
    // Calls the layout directly, not ReadSectorsWithReport, which would reject the whole plex for
    // one bad sector when skipping is off and so hide which sectors the other plex must supply.
    if (!member->ReadCollecting(dst, first, len, gaps)) return false;
    if (len < count) gaps->Add(first + len, first + count);
    return true;
  }

  std::vector<std::unique_ptr<IDynamicDevice>> m_members;
};

template <class Device>
std::unique_ptr<IDynamicDevice> MakeExtentDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                 const std::vector<DynamicVolumeExtent>& extents,
                                                 size_t minPresent, const char* what) {
  size_t present = 0;
  for (const DynamicVolumeExtent& e : extents)
    if (e.device) ++present;
  // Absent members are tolerated down to minPresent; the device keeps their extents so that
  // columns and offsets stay in place.
  if (extents.empty() || present < minPresent) return nullptr;
  const uint32_t ss = MemberSectorSize(extents, what);
  if (ss == 0) return nullptr;
  return std::make_unique<Device>(static_cast<DynamicVolumeType>(typeCode), desc, ss, extents);
}

}  // namespace

std::unique_ptr<IDynamicDevice> CreateSimpleVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                         const std::vector<DynamicVolumeExtent>& extents) {
  // Exactly one extent, and its member present.
  if (extents.size() != 1 || !extents.front().device) return nullptr;
  return MakeExtentDevice<CSimpleVolumeDevice>(typeCode, desc, extents, 1, "simple");
}

// One present member is enough; the parts on absent ones read as zeros and are reported.
std::unique_ptr<IDynamicDevice> CreateSpannedVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                          const std::vector<DynamicVolumeExtent>& extents) {
  return MakeExtentDevice<CSpannedVolumeDevice>(typeCode, desc, extents, 1, "spanned");
}

// Also accepts a single present member, though each absent column then leaves a lost chunk in
// every full row.
std::unique_ptr<IDynamicDevice> CreateStripedVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                          const std::vector<DynamicVolumeExtent>& extents) {
  return MakeExtentDevice<CStripedVolumeDevice>(typeCode, desc, extents, 1, "striped");
}

std::unique_ptr<IDynamicDevice> CreateRaid5VolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                        const std::vector<DynamicVolumeExtent>& extents) {
  // Parity covers one lost member, never two; fewer than three members hold no parity layout.
  if (extents.size() < 3) return nullptr;
  return MakeExtentDevice<CRaid5VolumeDevice>(typeCode, desc, extents, extents.size() - 1, "RAID-5");
}

// Takes ownership of both plexes, and either may be null: one remaining plex still makes a mirror
// device. With none there is no device.
std::unique_ptr<IDynamicDevice> CreateMirrorVolumeDevice(int typeCode, const DynamicVolumeDesc& desc,
                                                         std::unique_ptr<IDynamicDevice> first,
                                                         std::unique_ptr<IDynamicDevice> second) {
  std::vector<std::unique_ptr<IDynamicDevice>> members;
  if (first) members.push_back(std::move(first));
  if (second) members.push_back(std::move(second));
  if (members.empty()) return nullptr;
  const uint32_t ss = members.front()->GetSectorSize();
  for (const auto& m : members) {
    // Sectors are copied one for one between plexes under the same number, which requires equal
    // sector sizes.
    if (m->GetSectorSize() != ss) {
      LogError("Dynamic volume (mirror): plexes have sectors of %u and %u bytes; not assembled", ss,
               m->GetSectorSize());
      return nullptr;
    }
  }
  return std::make_unique<CMirrorVolumeDevice>(static_cast<DynamicVolumeType>(typeCode), desc, ss,
                                               std::move(members));
}
