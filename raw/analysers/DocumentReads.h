// Byte access shared by the document analysers: copies of a carved file's bytes through the
// block reader's spans, so that a field crossing a block edge is read from the device rather
// than from stale buffer bytes; and the narrowing of a prefilter's first bytes. Fields are read
// with the checked reader (base/ByteReader.h).
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "base/ByteReader.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawBlockReader.h"

namespace nvk::raw::doc {

// Narrows a prefilter's accepted first bytes to exactly these.
inline void AcceptOnly(std::bitset<256>& accepted, std::initializer_list<uint8_t> bytes) {
  accepted.reset();
  for (uint8_t b : bytes) accepted.set(b);
}

inline uint8_t FoldAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// The scan options' limit on every carved size.
inline uint64_t SizeLimit() { return GetScanOptions()->u64MaxCarvedFileSize; }
inline uint64_t ClipToLimit(uint64_t size) { return std::min(size, SizeLimit()); }

// Copies up to `count` bytes of the file from `offset` into out; returns how many the device
// holds there (fewer at the device end or a failed read). Any span the caller held before is
// invalid afterwards.
inline size_t CopyBytes(CRawBlockReader& reader, uint64_t offset, uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    if (offset > UINT64_MAX - done) break;
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset + done, &valid);
    if (p == nullptr || valid == 0) break;
    const size_t take = std::min(count - done, valid);
    std::memcpy(out + done, p, take);
    done += take;
  }
  return done;
}

}  // namespace nvk::raw::doc
