#include "raw/analysers/FileJPGAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/ExifReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {

// A stream that opens with an application segment or a comment other than the JFIF and Exif
// ones: the segment's length must be whole and, when the next marker lies in the sector, lead to it.
bool OtherSegmentStart(const uint8_t* p) {
  if (p[0] != 0xFF || p[1] != 0xD8 || p[2] != 0xFF) return false;
  if ((p[3] & 0xF0) != 0xE0 && p[3] != 0xFE) return false;
  if ((p[3] == 0xE0 || p[3] == 0xE1) && (EqualsNoCase(p + 6, "JFIF", 4) || EqualsNoCase(p + 6, "Exif", 4))) {
    return false;
  }
  const uint32_t length = MatchedSector(p).U16BE(4);
  if (length < 2) return false;
  return 4 + length >= 512 || p[4 + length] == 0xFF;
}

// The bytes that may follow an FF inside a picture's coded data or between its scans: a stuffed
// zero, restarts, fill, the end of image, and the tables, scan headers, line count, application
// segments and comments that a progressive or multi-scan picture puts between its scans.
bool MarkerInCodedData(uint8_t b) {
  return b == 0x00 || (b >= 0xD0 && b <= 0xD7) || b == 0xD9 || b == 0xFF || b == 0xC4 || b == 0xCC || b == 0xDA ||
         b == 0xDB || b == 0xDC || b == 0xDD || b == 0xFE || (b >= 0xE0 && b <= 0xEF);
}

}  // namespace

BOOL FileJPGAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const bool app0 = std::memcmp(p, "\xFF\xD8\xFF\xE0", 4) == 0;
  const bool app1 = std::memcmp(p, "\xFF\xD8\xFF\xE1", 4) == 0;
  const bool dqt = std::memcmp(p, "\xFF\xD8\xFF\xDB", 4) == 0;
  const bool known = (app0 || app1) && (EqualsNoCase(p + 6, "JFIF", 4) || EqualsNoCase(p + 6, "Exif", 4));
  if (!known && !dqt && !OtherSegmentStart(p)) return 0;
  pInfo->SetTypeId(kTypeJPG);
  return 1;
}

BOOL FileJPGAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t head[10];
  if (!ReadExact(reader, 0, head, sizeof head)) return 0;
  namePrefix.clear();
  metadataText.clear();
  if (EqualsNoCase(head + 6, "JFIF", 4)) return FindEndJfif(pInfo, &reader);
  if (EqualsNoCase(head + 6, "Exif", 4)) return FindEndExif(pInfo, &reader);
  if (head[3] != 0xDB) {
    // MatchHeader's whole test needs the sector; these bytes decide only between the walks.
    const bool segment = head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF && ((head[3] & 0xF0) == 0xE0 || head[3] == 0xFE);
    if (segment) return MarkerWalk(pInfo, reader, Walk::kOther);
  }
  return FindEndPlain(pInfo, &reader);
}

BOOL FileJPGAnalyser::FindEndJfif(CRawFileInfo* pInfo, CRawBlockReader* pReader) {
  uint8_t sig[4];
  if (!ReadExact(*pReader, 6, sig, 4) || std::memcmp(sig, "JFIF", 4) != 0) return 0;
  return MarkerWalk(pInfo, *pReader, Walk::kJfif);
}

BOOL FileJPGAnalyser::FindEndExif(CRawFileInfo* pInfo, CRawBlockReader* pReader) {
  uint8_t head[6];
  if (!ReadExact(*pReader, 0, head, 6)) return 0;
  uint8_t sig[4];
  if (!ReadExact(*pReader, 6, sig, 4) || !EqualsNoCase(sig, "Exif", 4)) return 0;
  const uint16_t L = nvk::ByteReader(head, sizeof head).U16BE(4);
  std::vector<uint8_t> segment(size_t{L} + 4);
  const size_t held = ReadUpTo(*pReader, 6, segment.data(), segment.size());
  CExifInfo info;
  if (ParseExifSegment(segment.data(), L, held, &info)) {
    namePrefix = std::strchr(info.cameraModel, '<') == nullptr ? info.cameraModel : info.cameraMake;
    metadataText = info.dateTime;
    pInfo->SetNamePrefix(namePrefix);
    pInfo->SetMetadataText(metadataText);
  }
  return MarkerWalk(pInfo, *pReader, Walk::kExif);
}

BOOL FileJPGAnalyser::FindEndPlain(CRawFileInfo* pInfo, CRawBlockReader* pReader) {
  return MarkerWalk(pInfo, *pReader, Walk::kPlain);
}

BOOL FileJPGAnalyser::MarkerWalk(CRawFileInfo* pInfo, CRawBlockReader& reader, Walk walk) {
  const uint64_t limit = walk == Walk::kExif ? SizeLimit() : SizeLimit() / 10;
  uint64_t pos = 2;
  uint8_t m[10];
  if (!ReadExact(reader, pos, m, 2) || m[0] != 0xFF) return 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t components = 0;
  bool frame = false;
  bool scan = false;
  while (!scan && pos < limit) {
    const uint8_t marker = m[1];
    uint32_t length = 0;
    if (marker != 0xFF) {
      if (!ReadExact(reader, pos + 2, m + 2, 2)) return 0;
      length = nvk::ByteReader(m, sizeof m).U16BE(2);
    }
    // Progressive frames are taken in every walk when no frame header came before. Extended
    // sequential and arithmetic-coded frames (libjpeg's -arithmetic) are read as their Huffman
    // counterparts: without them the scan would come before any frame and the image be dropped.
    const bool sequential = marker == 0xC0 || marker == 0xC1 || marker == 0xC9;
    const bool progressive = marker == 0xC2 || marker == 0xCA;
    if (sequential || (progressive && !frame)) {
      uint8_t q[6];
      if (!ReadExact(reader, pos + 4, q, 6)) return 0;
      if (q[0] != 8) return 0;
      const nvk::ByteReader fields(q, sizeof q);
      height = fields.U16BE(1);
      width = fields.U16BE(3);
      if (walk == Walk::kPlain && q[5] != 3) return 0;
      // Grey, colour or CMYK: no other count is a picture.
      if (walk == Walk::kOther && q[5] != 1 && q[5] != 3 && q[5] != 4) return 0;
      components = q[5];
      frame = true;
    } else if (marker == 0xDA) {
      if (!frame) return 0;
      uint8_t q[1];
      if (!ReadExact(reader, pos + 4, q, 1)) return 0;
      if (walk == Walk::kPlain && q[0] != 3) return 0;
      if (walk == Walk::kOther && (q[0] == 0 || q[0] > components)) return 0;
      scan = true;
    }
    pos += 2 + uint64_t{length};
    if (!ReadExact(reader, pos, m, 2)) return 0;
  }
  if (scan) {
    // The end-of-image search, span by span: FF D9 within three bytes a pixel. In the picture's
    // coded data every FF is a stuffed byte, a restart, fill, or (between the scans of a
    // progressive picture) a table, scan or comment marker; any other marker means the bytes are
    // no longer this picture's (it was cut or fragmented), and the carve ends there unconfirmed.
    // Three bytes a pixel, in 64 bits; never past the size limit.
    const uint64_t bound = std::min<uint64_t>(3ull * height * width, SizeLimit());
    uint64_t k = 0;
    bool found = false;
    bool foreign = false;
    for (;;) {
      if (k >= bound) break;
      size_t valid = 0;
      const uint8_t* p = reader.GetSpan(pos + k, &valid);
      if (p == nullptr || valid == 0) break;
      const uint64_t n = std::min<uint64_t>(valid, bound - k);
      for (uint64_t i = 0; i < n;) {
        // The marker whole inside the span, else an FF on the span's last byte.
        const size_t limitInSpan = static_cast<size_t>(std::min<uint64_t>(n + 1, valid));
        const uint64_t at = i + FindJpegMarker(p + i, limitInSpan - static_cast<size_t>(i));
        if (at >= n) break;
        uint8_t next = 0;
        bool haveNext = true;
        if (at + 1 < valid) {
          next = p[at + 1];
        } else {
          const uint8_t* q = reader.GetAt(pos + k + at + 1);
          haveNext = q != nullptr;
          if (haveNext) next = *q;
          p = reader.GetSpan(pos + k, &valid);
          if (p == nullptr) break;
        }
        if (haveNext && next == 0xD9) {
          k += at;
          found = true;
          break;
        }
        if (haveNext && !MarkerInCodedData(next)) {
          k += at;
          foreign = true;
          break;
        }
        i = at + 1;
      }
      if (found || foreign || p == nullptr) break;
      k += n;
    }
    if (!found) pInfo->SetEndUnconfirmed(true);
    // Without the end-of-image marker the length is a guess; before a foreign marker it is what
    // is left of the picture.
    pos += foreign ? k : k + 2;
  } else {
    pInfo->SetEndUnconfirmed(true);  // the headers never reached the picture's data
  }
  pInfo->SetSize(pos);
  return 1;
}
