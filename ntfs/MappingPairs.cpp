/*
 * Turns NTFS mapping pairs into extents and answers lookups between VCN and LCN on them. ReadPair
 * splits one pair; ValidateMappingPairs walks the whole run list without output, and
 * DecodeMappingPairs walks it again to append extents. Each offset is relative to the previous run
 * that has one, so both walks carry a running LCN and must start at the first pair. The list's own
 * Decode and AppendDecoded validate first, so a bad run list adds no extents. Lookups scan in list
 * order and the first match wins.
 */
#include "ntfs/MappingPairs.h"

#include <algorithm>

#include "model/store/RSData.h"
#include "base/ByteReader.h"

using nvk::ByteReader;

namespace {

// One pair as it lies at pos: header nibbles, decoded length and offset.
struct Pair {
  unsigned lengthBytes = 0;
  // 0 marks a sparse run, which differs from an offset field that holds the value 0.
  unsigned offsetBytes = 0;
  uint64_t length = 0;
  int64_t offset = 0;
  size_t next = 0;  // position of the next header
};

// Reads the pair at pos; false when its header announces a field over 8 bytes or the pair does
// not lie inside the span. The caller has checked that the header byte itself is not 0.
bool ReadPair(const ByteReader& r, size_t pos, Pair* out) {
  const uint8_t h = r.U8(pos);
  // Example: the bytes 21 18 34 56 give a 1-byte length of 0x18 (24) and a 2-byte offset of 0x5634
  // (22068); the next header is 4 bytes on.
  out->lengthBytes = h & 0x0F;
  out->offsetBytes = h >> 4;
  if (out->lengthBytes > 8 || out->offsetBytes > 8) return false;
  const uint64_t size = 1ull + out->lengthBytes + out->offsetBytes;
  if (!r.Has(pos, size)) return false;
  out->length = r.Unsigned(pos + 1, out->lengthBytes);
  // The offset is signed, since a run may lie before the previous one on the volume.
  out->offset = out->offsetBytes ? r.Signed(pos + 1 + out->lengthBytes, out->offsetBytes) : 0;
  out->next = pos + static_cast<size_t>(size);
  return true;
}

}  // namespace

bool ValidateMappingPairs(const uint8_t* pPairs, size_t nLength, int64_t nVolumeClusters) {
  if (!pPairs) return false;
  ByteReader r(pPairs, nLength);
  size_t pos = 0;
  int64_t vcn = 0;
  int64_t lcn = 0;
  while (true) {
    // The terminator must lie inside the given bytes.
    if (pos >= nLength) return false;
    if (r.U8(pos) == 0) return true;
    Pair pr;
    if (!ReadPair(r, pos, &pr)) return false;
    if (pr.next >= nLength) return false;
    if (pr.length > static_cast<uint64_t>(INT64_MAX)) return false;
    const int64_t length = static_cast<int64_t>(pr.length);
    if (__builtin_add_overflow(vcn, length, &vcn)) return false;
    // A sparse run leaves the LCN alone: offsets +100, sparse, +20 put the third run at 120.
    if (pr.offsetBytes) {
      if (__builtin_add_overflow(lcn, pr.offset, &lcn)) return false;
      // Comparing with the room left avoids overflow in lcn + length. On 1000 clusters, a run at
      // 990 may have 10 clusters but not 11.
      if (nVolumeClusters > 0 && (lcn < 0 || lcn > nVolumeClusters || length > nVolumeClusters - lcn)) return false;
    }
    pos = pr.next;
  }
}

// Extents appended before a stop stay in the list, and a missing terminator simply ends the walk.
// Callers that want all or nothing validate first.
void DecodeMappingPairs(const uint8_t* pPairs, size_t nLength, CNTFSExtentList* pList) {
  if (!pPairs || !pList) return;
  ByteReader r(pPairs, nLength);
  size_t pos = 0;
  int64_t lcn = 0;
  int64_t vcn = 0;
  while (pos < nLength && r.U8(pos) != 0) {
    Pair pr;
    if (!ReadPair(r, pos, &pr)) return;
    if (pr.length > static_cast<uint64_t>(INT64_MAX)) return;
    const int64_t length = static_cast<int64_t>(pr.length);
    int64_t start = -1;
    if (pr.offsetBytes) {
      if (__builtin_add_overflow(lcn, pr.offset, &lcn)) return;
      start = lcn;
    }
    pList->Append(NTFSExtent{start, vcn, length});
    if (__builtin_add_overflow(vcn, length, &vcn)) return;
    pos = pr.next;
  }
}

// Sparse runs count too, so this is the span of VCNs and not the clusters occupied on disk.
int64_t GetMappingPairsClusterCount(const uint8_t* pPairs, size_t nLength) {
  if (!ValidateMappingPairs(pPairs, nLength)) return -1;
  ByteReader r(pPairs, nLength);
  int64_t total = 0;
  // Needs no length test, because validation has found the terminator inside the bytes.
  for (size_t pos = 0; r.U8(pos) != 0;) {
    Pair pr;
    if (!ReadPair(r, pos, &pr)) return -1;
    total += static_cast<int64_t>(pr.length);  // validated: no overflow
    pos = pr.next;
  }
  return total;
}

void CNTFSExtentList::Append(NTFSExtent* pExtent) {
  if (pExtent) m_extents.emplace_back(pExtent);
}

// The old extents are dropped before validation, so a failure leaves the list empty.
bool CNTFSExtentList::Decode(const uint8_t* pPairs, size_t nLength) {
  Clear();
  if (!ValidateMappingPairs(pPairs, nLength)) return false;
  DecodeMappingPairs(pPairs, nLength, this);
  return true;
}

// Adds a further piece of an attribute behind the extents already held. Decoding numbers each
// piece from VCN 0, so it goes through a temporary list and is shifted: with a starting VCN of
// 500, a run decoded at 24 lands at 524. Invalid pairs add nothing.
void CNTFSExtentList::AppendDecoded(const uint8_t* pPairs, size_t nLength, uint64_t nStartVCN) {
  if (!ValidateMappingPairs(pPairs, nLength)) return;
  CNTFSExtentList decoded;
  DecodeMappingPairs(pPairs, nLength, &decoded);
  for (const auto& e : decoded.m_extents) {
    NTFSExtent copy = *e;
    // Wraps rather than overflows on a hostile starting VCN; such extents never match a lookup
    // of a real cluster.
    copy.virtualStart = static_cast<int64_t>(static_cast<uint64_t>(copy.virtualStart) + nStartVCN);
    Append(copy);
  }
}

int64_t CNTFSExtentList::GetTotalLength() const {
  int64_t total = 0;
  for (const auto& e : m_extents) {
    // A sum too large for 64 bits is reported as INT64_MAX.
    if (__builtin_add_overflow(total, e->length, &total)) return INT64_MAX;
  }
  return total;
}

namespace {
// start <= x < start + length, without overflow for any stored values.
bool Inside(int64_t x, int64_t start, int64_t length) {
  // The difference of two 64-bit values can need 65 bits. A length of 0 or less contains nothing.
  const __int128 d = static_cast<__int128>(x) - start;
  return d >= 0 && d < length;
}
}  // namespace

// Returns -1 both for a VCN no extent covers and for one in a sparse run. Example: with an extent
// at LCN 1000, VCN 24, length 8, VCN 26 gives 1002.
int64_t CNTFSExtentList::GetLCNOfVCN(uint64_t vcn) const {
  const int64_t v = static_cast<int64_t>(vcn);
  for (const auto& e : m_extents) {
    if (Inside(v, e->virtualStart, e->length)) {
      if (e->physicalStart < 0) return -1;
      const __int128 lcn = static_cast<__int128>(v) - e->virtualStart + e->physicalStart;
      // Only the upper bound needs a test, as the start is not negative here and the distance into
      // the run is not either.
      return lcn > INT64_MAX ? -1 : static_cast<int64_t>(lcn);
    }
  }
  return -1;
}

int64_t CNTFSExtentList::GetVCNOfLCN(uint64_t lcn) const {
  const int64_t l = static_cast<int64_t>(lcn);
  for (const auto& e : m_extents) {
    // Without the sign test a sparse run of length 10, stored at -1, would claim clusters 0 to 8.
    if (e->physicalStart >= 0 && Inside(l, e->physicalStart, e->length)) {
      const __int128 vcn = static_cast<__int128>(l) - e->physicalStart + e->virtualStart;
      // Both bounds are tested because a shifted virtualStart may be negative.
      return (vcn > INT64_MAX || vcn < INT64_MIN) ? -1 : static_cast<int64_t>(vcn);
    }
  }
  return -1;
}

bool CNTFSExtentList::ContainsLCN(uint64_t lcn) const {
  const int64_t l = static_cast<int64_t>(lcn);
  return std::any_of(m_extents.begin(), m_extents.end(),
                     [l](const auto& e) { return e->physicalStart >= 0 && Inside(l, e->physicalStart, e->length); });
}

void CNTFSExtentList::CopyTo(CNTFSExtentList* pOther) const {
  // Appending a list to itself would grow the vector while it is being iterated.
  if (!pOther || pOther == this) return;
  for (const auto& e : m_extents) pOther->Append(*e);
}

// Order counts: the same extents in a different sequence compare as unequal.
bool CNTFSExtentList::IsEqual(const CNTFSExtentList* pOther) const {
  if (!pOther || pOther->m_extents.size() != m_extents.size()) return false;
  for (size_t i = 0; i < m_extents.size(); ++i) {
    const NTFSExtent& a = *m_extents[i];
    const NTFSExtent& b = *pOther->m_extents[i];
    if (a.virtualStart != b.virtualStart || a.physicalStart != b.physicalStart || a.length != b.length) return false;
  }
  return true;
}

void CNTFSExtentList::SortByVCN() {
  // Stable, so extents with the same VCN keep the order they were appended in, and with it which
  // of them a lookup finds first.
  std::stable_sort(m_extents.begin(), m_extents.end(),
                   [](const auto& a, const auto& b) { return a->virtualStart < b->virtualStart; });
}

void CNTFSExtentList::Save(IRSData* pStream) const {
  if (!pStream) return;
  uint8_t buf[24];
  nvk::PutLE(buf, m_extents.size(), 8);
  pStream->Write(buf, 8);
  for (const auto& e : m_extents) {
    nvk::PutLE(buf, static_cast<uint64_t>(e->physicalStart), 8);
    nvk::PutLE(buf + 8, static_cast<uint64_t>(e->length), 8);
    nvk::PutLE(buf + 16, static_cast<uint64_t>(e->virtualStart), 8);
    pStream->Write(buf, 24);
  }
}

// The list is not cleared first, and extents read before an exception remain in it.
void CNTFSExtentList::Load(IRSData* pStream) {
  if (!pStream) return;
  uint8_t buf[24];
  pStream->Read(buf, 8);  // the store throws when its data end
  const uint64_t count = ByteReader(buf, 8).U64(0);
  for (uint64_t i = 0; i < count; ++i) {
    pStream->Read(buf, 24);
    ByteReader r(buf, 24);
    // The stored order is physical, length, virtual, but the struct's is physical, virtual,
    // length; hence offsets 0, 16, 8.
    Append(NTFSExtent{r.I64(0), r.I64(16), r.I64(8)});
  }
}
