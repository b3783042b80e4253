#include "raw/analysers/FileTIFAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {
constexpr uint32_t kMaxEntries = 512;
// Strip tables longer than this are not followed (a million strips is far beyond any real image).
constexpr uint64_t kMaxStripValues = 1u << 20;
// Multi-page files: the pages followed, and the strip and tile values read over all of them.
constexpr int kMaxPages = 4096;
constexpr uint64_t kPageValueBudget = 1u << 22;
}  // namespace

uint32_t TiffTypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

uint16_t FileTIFAnalyser::Get16(const nvk::ByteReader& bytes, uint64_t at) const {
  return bigEndian ? bytes.U16BE(at) : bytes.U16(at);
}
uint32_t FileTIFAnalyser::Get32(const nvk::ByteReader& bytes, uint64_t at) const {
  return bigEndian ? bytes.U32BE(at) : bytes.U32(at);
}

FileTIFAnalyser::Entry FileTIFAnalyser::EntryAt(const nvk::ByteReader& table,
                                                uint32_t index) const {
  const uint64_t at = 12 * uint64_t{index};
  return Entry{Get16(table, at),
               Get16(table, at + 2),
               Get32(table, at + 4),
               Get32(table, at + 8),
               {table.U8(at + 8), table.U8(at + 9), table.U8(at + 10), table.U8(at + 11)}};
}

BOOL FileTIFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "MM\0*", 4) != 0 && std::memcmp(p, "II*\0", 4) != 0) return 0;
  pInfo->SetTypeId(kTypeTIF);
  return 1;
}

template <typename F>
bool FileTIFAnalyser::ForEachValue(CRawBlockReader& reader, const Entry& e, F use) {
  const uint32_t width = e.type == 3 ? 2 : (e.type == 4 ? 4 : 0);
  if (width == 0) return false;
  if (uint64_t{e.count} > kMaxStripValues) return false;
  const uint64_t bytes = uint64_t{e.count} * width;
  std::vector<uint8_t> values(static_cast<size_t>(bytes));
  if (bytes <= 4) {
    std::memcpy(values.data(), e.raw, static_cast<size_t>(bytes));
  } else if (!ReadExact(reader, e.value, values.data(), values.size())) {
    return false;
  }
  const nvk::ByteReader bytesRead(values.data(), values.size());
  for (uint32_t i = 0; i < e.count; ++i) {
    use(width == 2 ? uint64_t{Get16(bytesRead, 2 * uint64_t{i})}
                   : uint64_t{Get32(bytesRead, 4 * uint64_t{i})});
  }
  return true;
}

namespace {

// The strips checked for their coder's first bytes: enough for any page, bounded for a hostile one.
constexpr size_t kMostStripsChecked = 4096;

// Every strip of the first page begins as its coder's data does (LZW with its clear code in
// either bit order, Deflate with a zlib header, JPEG with a start of image) and does not end in
// zeros. A strip that does
// not lies where the file's bytes no longer are: zeros of free space, another file. Raw and
// run-length coded pixels begin with anything.
bool StripsBeginAsCoded(CRawBlockReader& reader, uint16_t compression,
                        const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& counts) {
  const bool lzw = compression == 5;
  const bool deflate = compression == 8 || compression == 32946;
  const bool jpeg = compression == 7;
  if (!lzw && !deflate && !jpeg) return true;
  const size_t strips = std::min({offsets.size(), counts.size(), kMostStripsChecked});
  for (size_t i = 0; i < strips; ++i) {
    if (counts[i] < 2) continue;
    uint8_t b[2];
    if (!ReadExact(reader, offsets[i], b, 2)) return false;
    if (lzw && b[0] != 0x80 && !(b[0] == 0 && (b[1] & 1) != 0)) return false;
    if (deflate && ((b[0] & 0x0F) != 8 || ((b[0] << 8) | b[1]) % 31 != 0)) return false;
    if (jpeg && (b[0] != 0xFF || b[1] != 0xD8)) return false;
    // Coded data ends with its end code, checksum or end of image, never with zeros.
    uint8_t tail[16];
    if (counts[i] >= sizeof tail) {
      if (!ReadExact(reader, offsets[i] + counts[i] - sizeof tail, tail, sizeof tail)) return false;
      if (std::all_of(tail, tail + sizeof tail, [](uint8_t c) { return c == 0; })) return false;
    }
  }
  return true;
}

}  // namespace

uint64_t FileTIFAnalyser::WalkSubIFD(CRawBlockReader reader, uint32_t offset) {
  reader.Reset();
  uint8_t c[2];
  if (!ReadExact(reader, offset, c, 2)) return 0;
  const uint32_t n = Get16(nvk::ByteReader(c, sizeof c), 0);
  if (n > kMaxEntries) return 0;
  std::vector<uint8_t> table(12 * size_t{n});
  if (!ReadExact(reader, uint64_t{offset} + 2, table.data(), table.size())) return 0;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> counts;
  for (uint32_t i = 0; i < n; ++i) {
    const Entry e = EntryAt(nvk::ByteReader(table.data(), table.size()), i);
    if (e.tag == 0x111) {
      offsets.clear();
      ForEachValue(reader, e, [&](uint64_t v) { offsets.push_back(v); });
    } else if (e.tag == 0x117) {
      counts.clear();
      ForEachValue(reader, e, [&](uint64_t v) { counts.push_back(v); });
    }
  }
  uint64_t end = 0;
  for (size_t i = 0; i < std::min(offsets.size(), counts.size()); ++i) {
    if (offsets[i] + counts[i] <= SizeLimit()) end = std::max(end, offsets[i] + counts[i]);
  }
  return end;
}

uint64_t FileTIFAnalyser::DirectoryEnd(CRawBlockReader& reader, uint32_t offset, uint32_t* next, uint64_t* budget,
                                       bool needImage) {
  *next = 0;
  uint8_t c[2];
  if (!ReadExact(reader, offset, c, 2)) return 0;
  const uint32_t n = Get16(nvk::ByteReader(c, sizeof c), 0);
  if (n > kMaxEntries) return 0;
  std::vector<uint8_t> table(12 * size_t{n} + 4);
  if (!ReadExact(reader, uint64_t{offset} + 2, table.data(), table.size())) return 0;
  const uint64_t limit = SizeLimit();
  uint64_t end = uint64_t{offset} + table.size() + 2;
  if (end > limit) return 0;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> counts;
  uint64_t jpegAt = 0;
  uint64_t jpegBytes = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Entry e = EntryAt(nvk::ByteReader(table.data(), table.size()), i);
    if (e.tag == 0x201 && e.count == 1) jpegAt = e.value;
    if (e.tag == 0x202 && e.count == 1) jpegBytes = e.value;
    const uint64_t bytes = uint64_t{TiffTypeSize(e.type)} * e.count;
    if (bytes > 4 && uint64_t{e.value} + bytes <= limit) end = std::max(end, uint64_t{e.value} + bytes);
    const bool places = e.tag == 0x111 || e.tag == 0x144;
    const bool sizes = e.tag == 0x117 || e.tag == 0x145;
    if ((places || sizes) && e.count <= *budget) {
      *budget -= e.count;
      std::vector<uint64_t>& out = places ? offsets : counts;
      out.clear();
      ForEachValue(reader, e, [&](uint64_t v) { out.push_back(v); });
    }
  }
  const size_t pieces = std::min(offsets.size(), counts.size());
  for (size_t i = 0; i < pieces; ++i) {
    if (offsets[i] + counts[i] <= limit) end = std::max(end, offsets[i] + counts[i]);
  }
  const bool jpeg = jpegAt != 0 && jpegBytes != 0;
  if (jpeg && jpegAt + jpegBytes <= limit) end = std::max(end, jpegAt + jpegBytes);
  // A later page is believed only when it holds a picture: bytes that merely parse as a
  // directory must not stretch the file to the limit.
  if (needImage && pieces == 0 && !jpeg) return 0;
  *next = Get32(nvk::ByteReader(table.data(), table.size()), 12 * uint64_t{n});
  return end;
}

uint64_t FileTIFAnalyser::WalkIFD(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  largestStripEnd = 0;
  uint8_t h[8];
  if (!ReadExact(reader, 0, h, 8)) return 0;
  bigEndian = std::memcmp(h, "MM\0*", 4) == 0;
  char make[64] = {};
  char model[64] = {};
  const uint32_t ifd = Get32(nvk::ByteReader(h, sizeof h), 4);
  if (ifd > SizeLimit()) return 0;
  uint8_t c[2];
  if (!ReadExact(reader, ifd, c, 2)) return 0;
  const uint32_t n = Get16(nvk::ByteReader(c, sizeof c), 0);
  if (n > kMaxEntries) return 0;
  std::vector<uint8_t> table(12 * size_t{n});
  if (!ReadExact(reader, uint64_t{ifd} + 2, table.data(), table.size())) return 0;
  std::vector<Entry> entries;
  uint64_t estimate = uint64_t{ifd} + 2;
  for (uint32_t i = 0; i < n; ++i) {
    const Entry e = EntryAt(nvk::ByteReader(table.data(), table.size()), i);
    estimate += 12 + uint64_t{TiffTypeSize(e.type)} * e.count;
    entries.push_back(e);
  }
  estimate = estimate >= 18 ? estimate - 18 : 0;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> counts;
  uint64_t subEnd = 0;
  uint16_t compression = 1;
  for (const Entry& e : entries) {
    if (e.tag == 0x103 && e.count == 1)
      compression = Get16(nvk::ByteReader(e.raw, sizeof e.raw), 0);
    if (e.tag == 0x10F || e.tag == 0x110) {
      char* out = e.tag == 0x10F ? make : model;
      uint8_t text[64] = {};
      if (e.count <= 4) {
        std::memcpy(text, e.raw, 4);
      } else if (ReadUpTo(reader, e.value, text, 64) == 0) {
        return 0;
      }
      std::memcpy(out, text, 63);
      out[63] = 0;
    } else if (e.tag == 0x111) {
      offsets.clear();
      ForEachValue(reader, e, [&](uint64_t v) { offsets.push_back(v); });
    } else if (e.tag == 0x117) {
      counts.clear();
      ForEachValue(reader, e, [&](uint64_t v) { counts.push_back(v); });
    } else if (e.tag == 0x14A && e.count == 2) {
      uint8_t two[8];
      if (ReadExact(reader, e.value, two, 8)) {
        subEnd = std::max(subEnd, WalkSubIFD(reader, Get32(nvk::ByteReader(two, sizeof two), 4)));
        reader.Reset();
      }
    }
  }
  // Whichever of the image data and the directory lies last ends the file. An end past the size
  // limit is not trusted.
  const uint64_t limit = SizeLimit();
  auto take = [this, limit](uint64_t end) {
    if (end <= limit) largestStripEnd = std::max(largestStripEnd, end);
  };
  for (size_t i = 0; i < std::min(offsets.size(), counts.size()); ++i) take(offsets[i] + counts[i]);
  // The first page places its picture (strips, tiles or a JPEG stream), each strip beginning as
  // its coder's data does: a directory of zeros (a file whose last part, directory included, is
  // gone) or strips that lie in other bytes make the file partial.
  bool placesImage = !offsets.empty();
  for (const Entry& e : entries)
    placesImage = placesImage || e.tag == 0x144 || e.tag == 0x201 || e.tag == 0x14A;
  if (!placesImage || !StripsBeginAsCoded(reader, compression, offsets, counts))
    pInfo->SetEndUnconfirmed(true);
  take(subEnd);
  take(estimate);
  // The first directory's own fields, and every page after it: a multi-page file (a scanned
  // document, a fax) keeps its later pages' directories and data past the first page's.
  uint64_t budget = kPageValueBudget;
  uint32_t next = 0;
  take(DirectoryEnd(reader, ifd, &next, &budget, false));
  std::vector<uint32_t> seen{ifd};
  for (int page = 1; page < kMaxPages && next != 0 && next <= limit; ++page) {
    if (std::find(seen.begin(), seen.end(), next) != seen.end()) break;
    seen.push_back(next);
    const uint32_t at = next;
    const uint64_t end = DirectoryEnd(reader, at, &next, &budget, true);
    if (end == 0) break;
    take(end);
  }
  if (std::strncmp(model, "NIKON", 5) == 0) {
    pInfo->SetTypeId(kTypeNEF);
    namePrefix = model;
    pInfo->SetNamePrefix(namePrefix);
    pInfo->SetMetadataText(metadataText);
  }
  return largestStripEnd;
}

BOOL FileTIFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  namePrefix.clear();
  metadataText.clear();
  try {
    const uint32_t ss = pDevice->GetSectorSize();
    std::vector<uint8_t> first(ss == 0 ? 512 : ss);
    if (ss == 0 || pDevice->ReadSectors(first.data(), static_cast<int64_t>(pInfo->GetStart()), 1) == 0) return 0;
    pInfo->SetSize(WalkIFD(pInfo, pDevice));
    return 1;
  } catch (...) {
    return 0;
  }
}
