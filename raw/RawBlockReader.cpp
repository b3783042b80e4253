#include "raw/RawBlockReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/ByteReader.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "raw/EndSearchMemo.h"
#include "raw/RawSearchController.h"
#include "storage/StorageDevice.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// One buffer for every reader (one analysis at a time, on the scan worker thread), sized for
// the largest sector size seen so far; every fill, and every failed one, bumps the counter.
struct SharedBlock {
  std::vector<uint8_t> bytes;
  uint64_t fills = 1;
  uint64_t deviceReads = 0;
};

SharedBlock& Shared() {
  static SharedBlock shared;
  return shared;
}

inline uint8_t Fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

bool EqualsFolded(const uint8_t* p, const uint8_t* pattern, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (Fold(p[i]) != Fold(pattern[i])) return false;
  }
  return true;
}

constexpr size_t kPrefetchAhead = 2048;

// The first position below n where the pattern starts (its first byte as lower or upper, the
// rest compared without ASCII case), or n. Candidates are found 64 bytes at a time; the pattern
// may run past n into bytes the caller holds.

size_t FindFolded(const uint8_t* p, size_t n, uint8_t lower, uint8_t upper, const uint8_t* pattern,
                  uint32_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lo = _mm_set1_epi8(static_cast<char>(lower));
  const __m128i up = _mm_set1_epi8(static_cast<char>(upper));
  const auto firstBytes = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return _mm_or_si128(_mm_cmpeq_epi8(v, lo), _mm_cmpeq_epi8(v, up));
  };
  for (; i + 64 <= n; i += 64) {
    // During the scan the bytes come from the ring, written long ago past the caches: asking
    // for them a little ahead keeps the search from waiting on each line.
    if (i + kPrefetchAhead < n) __builtin_prefetch(p + i + kPrefetchAhead);
    const __m128i a = firstBytes(i);
    const __m128i b = firstBytes(i + 16);
    const __m128i c = firstBytes(i + 32);
    const __m128i d = firstBytes(i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    uint64_t bits = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(a))) |
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(b))) << 16 |
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(c))) << 32 |
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(d))) << 48;
    while (bits != 0) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      if (EqualsFolded(p + at, pattern, length)) return at;
    }
  }
#endif
  for (; i < n; ++i) {
    if ((p[i] == lower || p[i] == upper) && EqualsFolded(p + i, pattern, length)) return i;
  }
  return n;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// "sidx" indexes the fragments of a movie made for streaming: it sits between the "moov" and
// the first fragment (and before each fragment in some), so without it such a movie ends at
// its "moov".
const char* const kBoxTypes[] = {"mdat", "moov", "free", "moof", "mfra", "uuid", "sidx"};

bool IsKnownBox(const uint8_t* type) {
  for (const char* known : kBoxTypes) {
    if (EqualsFolded(type, reinterpret_cast<const uint8_t*>(known), 4)) return true;
  }
  return false;
}

bool IsMdat(const uint8_t* type) { return EqualsFolded(type, reinterpret_cast<const uint8_t*>("mdat"), 4); }

}  // namespace

CRawBlockReader::CRawBlockReader(IStorageDevice* pDevice, uint64_t u64StartSector)
    : device(pDevice), startSector(u64StartSector) {
  sectorSize = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  blockSize = static_cast<uint64_t>(sectorSize) * kBlockSectors;
}

uint64_t CRawBlockReader::DeviceReads() { return Shared().deviceReads; }

bool CRawBlockReader::Fill(uint64_t block) {
  SharedBlock& shared = Shared();
  if (device == nullptr || sectorSize == 0) return false;
  // Every end search reads through here: after Stop it reads nothing more and ends at once.
  if (GetScanOptions()->bStopCarving.load(std::memory_order_relaxed) != 0) return false;
  if (block > (UINT64_MAX - startSector) / kBlockSectors) return false;
  const uint64_t first = startSector + block * kBlockSectors;
  const uint64_t total = device->GetTotalSectors();
  if (total == 0 || first >= total || first > static_cast<uint64_t>(INT64_MAX)) return false;
  // During the scan the device is the ring of recent chunks: a block it holds whole is read in
  // place.
  auto* ring = total - first >= kBlockSectors + 1 ? dynamic_cast<CBufferStorageDevice*>(device) : nullptr;
  if (ring != nullptr) {
    if (const uint8_t* in = ring->PeekSectors(first, kBlockSectors + 1)) {
      base = in;
      inRing = true;
      validInBuffer = static_cast<size_t>(kBlockSectors + 1) * sectorSize;
      cachedBlock = block;
      return true;
    }
  }
  inRing = false;
  const size_t need = static_cast<size_t>(kBlockSectors + 1) * sectorSize;
  if (shared.bytes.size() < need) shared.bytes.assign(need, 0);
  // Whatever happens below, what the buffer held belongs to no reader any more.
  ++shared.fills;
  cachedBlock = ~uint64_t{0};
  uint64_t got = kBlockSectors + 1;
  ++shared.deviceReads;
  if (device->ReadSectors(shared.bytes.data(), static_cast<int64_t>(first), static_cast<int64_t>(got)) == 0) {
    got = std::min<uint64_t>(kBlockSectors, total - first);
    ++shared.deviceReads;
    if (device->ReadSectors(shared.bytes.data(), static_cast<int64_t>(first), static_cast<int64_t>(got)) == 0) {
      return false;
    }
  }
  validInBuffer = static_cast<size_t>(got) * sectorSize;
  // No earlier file's bytes behind a short read.
  std::memset(shared.bytes.data() + validInBuffer, 0, shared.bytes.size() - validInBuffer);
  cachedBlock = block;
  cachedFill = shared.fills;
  base = shared.bytes.data();
  return true;
}

const uint8_t* CRawBlockReader::GetSpan(uint64_t offset, size_t* validBytes) {
  if (validBytes != nullptr) *validBytes = 0;
  if (blockSize == 0) return nullptr;
  const uint64_t block = offset / blockSize;
  const uint64_t position = offset % blockSize;
  if (block != cachedBlock || (!inRing && cachedFill != Shared().fills)) {
    if (!Fill(block)) return nullptr;
  }
  if (position >= validInBuffer) return nullptr;
  if (validBytes != nullptr) *validBytes = validInBuffer - static_cast<size_t>(position);
  return base + position;
}

const uint8_t* CRawBlockReader::GetAt(uint64_t offset) { return GetSpan(offset, nullptr); }

CEndMarker::CEndMarker(const void* p, uint32_t n, uint64_t max) : maxLength(max) {
  length = std::min<uint32_t>(n, sizeof(pattern));
  if (p != nullptr) std::memcpy(pattern, p, length);
}

BOOL CEndMarkerFinder::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice, const CEndMarker* pMarker) {
  if (pInfo == nullptr || pMarker == nullptr || pMarker->length == 0 || pMarker->length > 64) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint64_t limit = pMarker->maxLength != 0 ? pMarker->maxLength : GetScanOptions()->u64MaxCarvedFileSize;
  const uint32_t length = pMarker->length;
  const uint8_t first = pMarker->pattern[0];
  const uint8_t lower = Fold(first);
  const uint8_t upper = (lower >= 'a' && lower <= 'z') ? static_cast<uint8_t>(lower - 32) : lower;
  const uint64_t blockSize = reader.GetBlockSize();
  const uint32_t sectorBytes = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  // Where the hit starts on the device, for what earlier searches of this scan have learnt.
  nvk::raw::MarkerStretch* known = nullptr;
  uint64_t base = 0;
  if (nvk::raw::EndMarkerMemo* memo = nvk::raw::CurrentEndMarkerMemo();
      memo != nullptr && sectorBytes != 0 && !__builtin_mul_overflow(pInfo->GetStart(), uint64_t{sectorBytes}, &base) &&
      base <= UINT64_MAX - limit - 1) {
    known = memo->Find(pDevice, sectorBytes, pMarker->pattern, length);
  }
  auto noMarkerWithinLimit = [&]() {
    pInfo->SetSize(limit == UINT64_MAX ? limit : limit + 1);
    pInfo->SetEndUnconfirmed(true);
    return BOOL{1};
  };
  uint64_t offset = pMarker->from;
  if (offset > limit) return noMarkerWithinLimit();
  const uint64_t searchFrom = base + offset;
  bool resumed = false;
  if (known != nullptr && known->to > known->from && known->from <= searchFrom && searchFrom <= known->to) {
    if (known->found && known->foundAt >= searchFrom) {
      // The next marker is known: no byte before it holds one.
      const uint64_t at = known->foundAt - base;
      if (at > limit) return noMarkerWithinLimit();
      pInfo->SetSize(at + length);
      return 1;
    }
    if (!known->found) {
      // Nothing up to where the last search stopped: go on from there.
      if (known->to - base > limit) return noMarkerWithinLimit();
      if (known->failed) return 0;
      offset = known->to - base;
      resumed = true;
    }
  }
  if (known != nullptr && !resumed) {
    known->from = searchFrom;
    known->to = searchFrom;
    known->found = false;
    known->failed = false;
  }
  auto remember = [&](uint64_t searchedTo, bool found, bool failed) {
    if (known == nullptr) return;
    known->to = base + searchedTo;
    known->found = found;
    known->foundAt = found ? base + searchedTo - 1 : 0;
    known->failed = failed;
  };
  CScanOptions* options = GetScanOptions();
  for (;;) {
    // A search may run for the size limit: Stop ends it between blocks, with no size.
    if (options->bStopCarving.load(std::memory_order_relaxed) != 0) return 0;
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset, &valid);
    if (p == nullptr) {
      remember(offset, false, true);
      return 0;
    }
    // Candidates of this block: up to its end, the limit and the bytes read. A marker that
    // starts in the block's last sector is compared whole (the buffer holds one more sector;
    // beyond the device end it holds zeros).
    const uint64_t blockEnd = (offset / blockSize + 1) * blockSize - 1;
    uint64_t last = std::min<uint64_t>({blockEnd, limit, offset + valid - 1});
    const size_t n = static_cast<size_t>(last - offset + 1);
    const size_t at = FindFolded(p, n, lower, upper, pMarker->pattern, length);
    nvk::raw::AddEndMarkerBytesSearched(at < n ? at + 1 : n);
    if (at < n) {
      remember(offset + at + 1, true, false);
      pInfo->SetSize(offset + at + length);
      return 1;
    }
    if (last >= limit) {
      remember(last + 1, false, false);
      return noMarkerWithinLimit();
    }
    offset = last + 1;
  }
}

BOOL CMP4BoxWalker::ReadBoxSize(const uint8_t* p, int32_t* size) {
  const uint32_t v = nvk::ByteReader(p, 4).U32BE(0);
  *size = static_cast<int32_t>(v);
  return *size > 0 ? 1 : 0;
}

BOOL CMP4BoxWalker::ReadLargeSize(const uint8_t* p, int64_t* size) {
  const uint64_t v = nvk::ByteReader(p, 8).U64BE(0);
  *size = static_cast<int64_t>(v);
  return *size > 0 ? 1 : 0;
}

BOOL CMP4BoxWalker::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint64_t bound = SaturatingMul(GetScanOptions()->u64MaxCarvedFileSize, 10);
  size_t valid = 0;
  const uint8_t* p = reader.GetSpan(0, &valid);
  if (p == nullptr || valid < 4) return 0;
  int32_t firstSize = 0;
  if (!ReadBoxSize(p, &firstSize)) return 0;
  // A movie is whole only with its "moov" box (the sample tables that place its media); a walk
  // that never met one stopped inside a cut or fragmented file.
  const uint8_t* moovType = reinterpret_cast<const uint8_t*>("moov");
  bool movie = EqualsFolded(p + 4, moovType, 4);
  uint64_t length = static_cast<uint64_t>(firstSize);
  if (length > bound) length = bound;
  for (int boxesLeft = kMaxBoxes; boxesLeft >= 1 && length < bound; --boxesLeft) {
    p = reader.GetSpan(length, &valid);
    if (p == nullptr || valid < 8) break;
    int32_t size32 = 0;
    if (!ReadBoxSize(p, &size32)) break;
    const bool typeAt12 = valid >= 16;
    uint64_t add = 0;
    if (size32 == 1) {
      if (!(IsMdat(p + 4) || (typeAt12 && IsMdat(p + 12)))) break;
      if (valid < 16) break;
      int64_t large = 0;
      if (!ReadLargeSize(p + 8, &large)) return 0;
      add = static_cast<uint64_t>(large);
    } else if (IsKnownBox(p + 4) || (typeAt12 && IsKnownBox(p + 12))) {
      add = static_cast<uint32_t>(size32);
      movie = movie || EqualsFolded(p + 4, moovType, 4);
    } else {
      break;
    }
    if (add > bound - length) {
      length = bound;
      break;
    }
    length += add;
  }
  if (length == 0) return 0;
  if (!movie) pInfo->SetEndUnconfirmed(true);
  pInfo->SetSize(length);
  return 1;
}
