#include "raw/analysers/FilePSDAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {

// The rows of a run-length coded image, `rows` byte counts from `counts` and the coded rows after
// them, each decode (PackBits: a count byte n, then n + 1 bytes as they are for n from 0 to 127,
// or one byte repeated 1 - n times for n from -127 to -1) to exactly `rowBytes` bytes with
// nothing left over. Rows whose bytes are gone (zeros, another file's data) do not.
bool RowsDecode(CRawBlockReader& reader, uint64_t counts, uint64_t rows, uint64_t rowBytes) {
  std::vector<uint8_t> row;
  uint64_t at = counts + 2 * rows;
  for (uint64_t r = 0; r < rows; ++r) {
    uint8_t c[2];
    if (!ReadExact(reader, counts + 2 * r, c, 2)) return false;
    const uint16_t coded = nvk::ByteReader(c, sizeof c).U16BE(0);
    row.resize(coded);
    if (coded != 0 && !ReadExact(reader, at, row.data(), coded)) return false;
    at += coded;
    uint64_t out = 0;
    size_t i = 0;
    while (i < row.size()) {
      const int n = static_cast<int8_t>(row[i++]);
      if (n >= 0) {
        out += static_cast<uint64_t>(n) + 1;
        i += static_cast<size_t>(n) + 1;
      } else if (n != -128) {
        out += static_cast<uint64_t>(1 - n);
        i += 1;
      }
    }
    if (i != row.size() || out != rowBytes) return false;
  }
  return true;
}

}  // namespace

BOOL FilePSDAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "8BPS", 4) != 0) return 0;
  pInfo->SetTypeId(kTypePSD);
  return 1;
}

BOOL FilePSDAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t h[30];
  if (!ReadExact(reader, 0, h, sizeof h)) return 0;
  static const uint8_t kZero[6] = {};
  const nvk::ByteReader fields(h, sizeof h);
  if (fields.U16BE(4) != 1 || std::memcmp(h + 6, kZero, 6) != 0) return 0;
  const uint64_t channels = fields.U16BE(12);
  const uint64_t height = fields.U32BE(14);
  const uint64_t width = fields.U32BE(18);
  const uint64_t depth = fields.U16BE(22);
  uint64_t offset = 30 + uint64_t{fields.U32BE(26)};
  uint8_t v[4];
  const nvk::ByteReader value(v, sizeof v);
  for (int section = 0; section < 2; ++section) {
    if (!ReadExact(reader, offset, v, 4)) return 0;
    offset += 4 + uint64_t{value.U32BE(0)};
  }
  if (!ReadExact(reader, offset, v, 2)) return 0;
  const uint16_t compression = value.U16BE(0);
  offset += 2;
  const uint64_t limit = SizeLimit();
  uint64_t countsAt = 0;
  if (compression == 0) {
    // In 64 bits: the 32-bit product wraps for large images. Saturates far beyond any limit.
    unsigned __int128 bits = static_cast<unsigned __int128>(channels) * height * width * depth;
    const uint64_t bytes = bits >> 3 > UINT64_MAX / 2 ? UINT64_MAX / 2 : static_cast<uint64_t>(bits >> 3);
    offset += bytes;
  } else if (compression == 1) {
    // The row byte counts are summed span by span; the walk ends when it passes the limit.
    uint64_t rows = channels * height;
    countsAt = offset;
    uint64_t at = offset;
    uint64_t sum = 0;
    while (rows > 0) {
      if (at > limit) break;
      size_t valid = 0;
      const uint8_t* p = reader.GetSpan(at, &valid);
      if (p == nullptr || valid < 2) {
        uint8_t c[2];
        if (!ReadExact(reader, at, c, 2)) return 0;
        sum += nvk::ByteReader(c, sizeof c).U16BE(0);
        at += 2;
        --rows;
        continue;
      }
      const uint64_t here = std::min<uint64_t>(rows, valid / 2);
      const nvk::ByteReader counts(p, valid);
      for (uint64_t i = 0; i < here; ++i) sum += counts.U16BE(2 * i);
      at += 2 * here;
      rows -= here;
    }
    offset = at + sum;
  } else {
    return 0;
  }
  // An end past the size limit is not trusted.
  if (offset > limit) return 0;
  pInfo->SetSize(offset);
  // A coded image is whole only when its rows decode to its width: the header and byte counts of
  // a file cut before zeroed space or split by another file's data give its length all the same.
  if (compression == 1 && !RowsDecode(reader, countsAt, channels * height, (width * depth + 7) / 8))
    pInfo->SetEndUnconfirmed(true);
  return 1;
}
