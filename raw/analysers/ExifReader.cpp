/*
 * Pulls camera make, camera model and a date string out of an Exif segment. The segment parser
 * checks the header, sets the byte order and the bounds of the TIFF data, and then walks the
 * directories recursively. Those settings must come first, since the 16-bit and 32-bit reads
 * depend on them. Offsets inside the data count from the TIFF header, not from the segment's
 * start.
 */
#include "raw/analysers/ExifReader.h"

#include <algorithm>
#include <cstring>

#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;

namespace {
// Bytes per component, indexed by format code; slot 0 is a filler, as codes outside 1 to 12 are
// refused before the lookup.
constexpr uint32_t kValueSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
}  // namespace

// The reason only names the failure where it is taken; a failed parse reports nothing more.
BOOL CExifReader::Fail(const char* /*why*/) { return 0; }

// On failure `out` keeps its old value, so callers that ignore the result rely on a bounds check
// made earlier.
bool CExifReader::ExifRead16(uint64_t at, uint32_t* out) const {
  const nvk::ByteReader bytes(tiff, length);
  if (!bytes.Has(at, 2)) return false;
  *out = bigEndian ? bytes.U16BE(at) : bytes.U16(at);
  return true;
}

bool CExifReader::ExifRead32(uint64_t at, uint32_t* out) const {
  const nvk::ByteReader bytes(tiff, length);
  if (!bytes.Has(at, 4)) return false;
  *out = bigEndian ? bytes.U32BE(at) : bytes.U32(at);
  return true;
}

BOOL CExifReader::ParseExifSegment(const uint8_t* s, uint16_t L, size_t held, CExifInfo* info) {
  underWay.clear();
  if (held < 6 || std::memcmp(s, "Exif\0\0", 6) != 0) return Fail("Incorrect Exif header");
  // The data must hold the TIFF header and the first directory's count.
  if (L < 8 + 10 || held < 6 + 10) return Fail("Illegally sized directory");
  if (s[6] == 'I' && s[7] == 'I') bigEndian = false;
  else if (s[6] == 'M' && s[7] == 'M') bigEndian = true;
  else return Fail("Invalid Exif alignment marker.");
  tiff = s + 6;
  // L counts its own two bytes and the six of the Exif mark, hence minus 8; the smaller of that
  // and the bytes really held bounds every later read.
  length = std::min<uint64_t>(uint64_t{L} - 8, held - 6);
  uint32_t v = 0;
  if (!ExifRead16(2, &v) || v != 42) return Fail("Invalid Exif start (1)");
  if (!ExifRead32(4, &v) || v < 8 || v > 16) return Fail("Suspicious offset of first IFD value");
  return ParseExifDirectory(8, info, 0);
}

BOOL CExifReader::ParseExifDirectory(uint64_t dir, CExifInfo* info, int depth) {
  if (depth > kMaxDepth) return Fail("Illegal subdirectory link");
  // underWay holds the chain of directories now being parsed, so a link back to one of them cannot
  // recurse endlessly. Each exit after the push must take the entry out again.
  if (std::find(underWay.begin(), underWay.end(), dir) != underWay.end()) return Fail("Illegal subdirectory link");
  underWay.push_back(dir);
  auto fail = [this, dir](const char* why) {
    underWay.erase(std::remove(underWay.begin(), underWay.end(), dir), underWay.end());
    return Fail(why);
  };
  uint32_t n = 0;
  if (!ExifRead16(dir, &n)) return fail("Illegally sized directory");
  // The entries and the next link must lie inside the data.
  if (dir + 2 + 12ull * n + 4 > length) return fail("Illegally sized directory");
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = dir + 2 + 12ull * i;
    uint32_t tag = 0, format = 0, components = 0;
    ExifRead16(e, &tag);
    ExifRead16(e + 2, &format);
    ExifRead32(e + 4, &components);
    if (format < 1 || format > 12) return fail("Illegal format code in EXIF dir");
    const uint64_t bytes = uint64_t{components} * kValueSizes[format];
    uint64_t value = e + 8;
    // Up to four bytes sit in the entry itself: format 2 with 4 components stays inline, while
    // format 5 with 1 component needs 8, so the field holds an offset.
    if (bytes > 4) {
      uint32_t off = 0;
      ExifRead32(e + 8, &off);
      if (uint64_t{off} + bytes > length) return fail("Illegal pointer offset value in EXIF.");
      value = off;
    }
    const uint64_t valueEnd = bytes > 4 ? value + bytes : std::min<uint64_t>(value + 4, length);
    // Writes up to `most` characters plus a terminator, so `out` needs most + 1 bytes.
    auto copyText = [&](char* out, size_t most) {
      size_t k = 0;
      while (k < most && value + k < valueEnd && value + k < length && tiff[value + k] != 0) {
        out[k] = static_cast<char>(tiff[value + k]);
        ++k;
      }
      out[k] = 0;
    };
    if (tag == 0x010F) copyText(info->cameraMake, 31);
    else if (tag == 0x0110) copyText(info->cameraModel, 39);
    else if (tag == 0x9003) copyText(info->dateTime, 19);
    else if (tag == 0x8769 || tag == 0xA005) {
      uint32_t sub = 0;
      if (!ExifRead32(value, &sub) || sub >= length) return fail("Illegal subdirectory link");
      // The result is ignored, so a broken subdirectory does not discard what the other entries
      // give.
      ParseExifDirectory(sub, info, depth + 1);
    }
  }
  uint32_t link = 0;
  ExifRead32(dir + 2 + 12ull * n, &link);
  if (link != 0) {
    if (link >= length) return fail("Illegal subdirectory link");
    ParseExifDirectory(link, info, depth + 1);
  }
  underWay.erase(std::remove(underWay.begin(), underWay.end(), dir), underWay.end());
  return 1;
}

BOOL ParseExifSegment(const uint8_t* s, uint16_t L, size_t held, CExifInfo* info) {
  CExifReader reader;
  return reader.ParseExifSegment(s, L, held, info);
}
