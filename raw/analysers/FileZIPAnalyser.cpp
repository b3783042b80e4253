#include "raw/analysers/FileZIPAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint32_t kLocal = 0x04034B50;
constexpr uint32_t kCentral = 0x02014B50;
constexpr uint32_t kEnd = 0x06054B50;
constexpr uint32_t kZip64EndLocator = 0x07064B50;
constexpr uint32_t kZip64End = 0x06064B50;

// Longest record head read at once: a central header and a name of up to 1040 bytes.
constexpr size_t kHeadBytes = 46 + 1040;

bool NameIs(const uint8_t* name, size_t held, uint16_t length, const char* text) {
  const size_t n = std::strlen(text);
  return length == n && held >= n && std::memcmp(name, text, n) == 0;
}

// The compressed size of a Zip64 extra field (id 1) of a local header whose 32-bit sizes are
// 0xFFFFFFFF: the uncompressed size comes first, then the compressed one.
bool Zip64CompressedSize(const uint8_t* extra, size_t extraHeld, uint64_t* size) {
  const nvk::ByteReader fields(extra, extraHeld);
  size_t i = 0;
  while (i + 4 <= extraHeld) {
    const uint16_t id = fields.U16(i);
    const uint16_t len = fields.U16(i + 2);
    if (id == 1) {
      if (len < 16 || i + 4 + 16 > extraHeld) return false;
      *size = fields.U64(i + 4 + 8);
      return true;
    }
    i += 4 + size_t{len};
  }
  return false;
}

struct RecordLength {
  bool ok = false;
  uint64_t length = 0;
  // The member's sizes are not in its header: the walk cannot step over its data.
  bool unknownData = false;
};

RecordLength MeasureRecord(const uint8_t* p, size_t held, bool office, uint32_t* typeId) {
  RecordLength out;
  if (held < 4) return out;
  const nvk::ByteReader record(p, held);
  const uint32_t sig = record.U32(0);
  const char* const officeNames[] = {"word/_rels/document.xml.rels", "xl/_rels/workbook.xml.rels",
                                     "ppt/_rels/presentation.xml.rels"};
  if (sig == kCentral) {
    if (held < 46) return out;
    const uint16_t name = record.U16(28);
    out.length = 46ull + name + record.U16(30) + record.U16(32);
    if (office) {
      for (uint32_t k = 0; k < 3; ++k) {
        if (NameIs(p + 46, held - 46, name, officeNames[k])) *typeId = kTypeDOCX + k;
      }
    }
    out.ok = true;
  } else if (sig == kLocal) {
    if (held < 30) return out;
    const uint16_t flags = record.U16(6);
    const uint16_t name = record.U16(26);
    const uint16_t extra = record.U16(28);
    uint64_t compressed = record.U32(18);
    if (compressed == 0xFFFFFFFFu) {
      const size_t at = 30 + size_t{name};
      uint64_t big = 0;
      if (held > at && Zip64CompressedSize(p + at, std::min<size_t>(held - at, extra), &big)) {
        compressed = big;
      } else {
        out.unknownData = true;
      }
    }
    // A streamed member leaves its sizes 0 (also in its Zip64 field) and writes them after its
    // data.
    if ((flags & 8) != 0 && compressed == 0) out.unknownData = true;
    out.length = 30ull + name + extra + compressed;
    if (office) {
      for (uint32_t k = 0; k < 3; ++k) {
        if (NameIs(p + 30, held - 30, name, officeNames[k])) *typeId = kTypeDOCX + k;
      }
    }
    out.ok = true;
  } else if (sig == kEnd) {
    if (held < 22) return out;
    out.length = 22ull + record.U16(20);
    out.ok = true;
  } else if (sig == kZip64End) {
    // Archives written with Zip64 records put these two between the directory and the end record.
    if (held < 56) return out;
    const uint64_t size = record.U64(4);
    if (size < 44 || size > 0x10000) return out;
    out.length = 12 + size;
    out.ok = true;
  } else if (sig == kZip64EndLocator) {
    if (held < 20) return out;
    out.length = 20;
    out.ok = true;
  }
  return out;
}

// The record tests below read a record's 4-byte signature and a local header's fixed 30 bytes.
uint32_t Signature(const uint8_t* p) { return nvk::ByteReader(p, 4).U32(0); }

}  // namespace

BOOL ZipIsCentralHeader(const uint8_t* p) { return Signature(p) == kCentral ? 1 : 0; }
BOOL ZipIsEndRecord(const uint8_t* p) { return Signature(p) == kEnd ? 1 : 0; }
BOOL ZipLocalHeaderIsValid(const uint8_t* p) {
  const nvk::ByteReader header(p, 30);
  return (header.U32(0) == kLocal && header.U16(8) <= 10 && header.U16(26) <= 1040) ? 1 : 0;
}
BOOL ZipRecordIsValid(const uint8_t* p) {
  return (ZipIsCentralHeader(p) || ZipIsEndRecord(p) || ZipLocalHeaderIsValid(p) ||
          Signature(p) == kZip64End || Signature(p) == kZip64EndLocator)
             ? 1
             : 0;
}

BOOL FileZIPAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "PK\x03\x04", 4) != 0) return 0;
  pInfo->SetTypeId(kTypeZIP);
  return 1;
}

void FileZIPAnalyser::CheckFirstEntryName(const uint8_t* p, uint32_t held) {
  officeFlag = 0;
  corelFlag = 0;
  const nvk::ByteReader record(p, held);
  if (held < 30 || record.U32(0) != kLocal) return;
  const uint16_t name = record.U16(26);
  // Microsoft Office writes the content-types part first; LibreOffice writes the package's
  // relationships first and the content types last. Either opens an Office Open XML package.
  if (NameIs(p + 30, held - 30, name, "[Content_Types].xml") || NameIs(p + 30, held - 30, name, "_rels/.rels")) {
    officeFlag = 1;
  }
  if (NameIs(p + 30, held - 30, name, "content/riffData.cdr")) corelFlag = 1;
}

uint64_t FileZIPAnalyser::FindEndRecord(CRawBlockReader& reader, uint64_t from, uint64_t* directoryAt) {
  const uint64_t limit = SizeLimit();
  // The signatures are found by the end-marker search, which within one scan goes on from where
  // the last search for them stopped: a disk of streamed members without an end record is read
  // once, not once per member header.
  static const uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
  uint64_t offset = from;
  while (offset <= limit) {
    CEndMarker marker(kEndSignature, 4, limit);
    marker.from = offset;
    CRawFileInfo probe;
    probe.SetStart(reader.GetStartSector());
    if (CEndMarkerFinder().FindEnd(&probe, reader.GetDevice(), &marker) == 0 || probe.IsEndUnconfirmed()) return 0;
    const uint64_t pos = probe.GetSize() - 4;
    offset = pos + 1;
    uint8_t rec[22];
    if (!ReadExact(reader, pos, rec, sizeof rec)) {
      // The device ends here; nothing further can be read either.
      return 0;
    }
    const nvk::ByteReader end(rec, sizeof rec);
    if (end.U32(0) != kEnd) continue;  // the search folds letters: "pk" matched
    const uint64_t dirSize = end.U32(12);
    const uint64_t dirOffset = end.U32(16);
    bool leadsBack = dirOffset + dirSize == pos;
    uint64_t directory = dirOffset;
    if (!leadsBack && pos >= 20 + 56) {
      // Zip64: the locator just before the end record names the Zip64 end record, which
      // holds the directory's place.
      uint8_t loc[20];
      uint8_t end64[56];
      const nvk::ByteReader locator(loc, sizeof loc);
      const nvk::ByteReader record64(end64, sizeof end64);
      if (ReadExact(reader, pos - 20, loc, sizeof loc) && locator.U32(0) == kZip64EndLocator) {
        const uint64_t at64 = locator.U64(8);
        if (at64 < pos && ReadExact(reader, at64, end64, sizeof end64) &&
            record64.U32(0) == kZip64End) {
          const uint64_t size64 = record64.U64(40);
          const uint64_t offset64 = record64.U64(48);
          leadsBack = (offset64 <= at64 && size64 == at64 - offset64) || dirOffset + dirSize == at64;
          directory = offset64 <= at64 && size64 == at64 - offset64 ? offset64 : dirOffset;
        }
      }
    }
    if (leadsBack) {
      if (directoryAt != nullptr) *directoryAt = directory;
      return pos + 22 + end.U16(20);
    }
  }
  return 0;
}

void FileZIPAnalyser::TypeFromDirectory(CRawBlockReader& reader, uint64_t directory, uint64_t end, uint32_t* typeId) {
  std::vector<uint8_t> head(kHeadBytes);
  uint64_t at = directory;
  // One central record a member: 65,535 of them at most outside Zip64, which no document nears.
  for (uint32_t n = 0; n < 0x10000 && at < end; ++n) {
    size_t held = ReadUpTo(reader, at, head.data(), head.size());
    if (held < 46 || !ZipIsCentralHeader(head.data())) return;
    if (held < head.size()) std::memset(head.data() + held, 0, head.size() - held);
    const RecordLength rec = MeasureRecord(head.data(), held, true, typeId);
    if (!rec.ok || rec.length == 0) return;
    at += rec.length;
  }
}

BOOL FileZIPAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  officeFlag = 0;
  corelFlag = 0;
  uint32_t type = kTypeZIP;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  std::vector<uint8_t> head(kHeadBytes);
  size_t held = ReadUpTo(reader, 0, head.data(), head.size());
  if (held < 30 || !ZipRecordIsValid(head.data())) return 0;
  CheckFirstEntryName(head.data(), static_cast<uint32_t>(held));
  RecordLength first = MeasureRecord(head.data(), held, officeFlag != 0, &type);
  if (!first.ok) return 0;
  uint64_t offset = 0;
  RecordLength rec = first;
  const uint64_t limit = SizeLimit();
  // The archive's end is confirmed only by its end record; a walk that stops before one ended
  // at a damaged, cut or overwritten member.
  bool endRecord = false;
  for (;;) {
    if (rec.unknownData) {
      uint64_t directory = 0;
      const uint64_t end = FindEndRecord(reader, offset + 30, &directory);
      if (end != 0) {
        // The members' names were jumped over with their data: an Office Open XML package
        // written in streamed form (LibreOffice's) is typed by its central directory.
        if (officeFlag != 0) TypeFromDirectory(reader, directory, end, &type);
        offset = end;
        endRecord = true;
      } else if (rec.length <= limit && offset <= limit - rec.length) {
        offset += rec.length;
      }
      break;
    }
    // A record that would pass the size limit is not trusted: the walk ends before it.
    if (rec.length == 0 || rec.length > limit || offset > limit - rec.length) break;
    endRecord = held >= 4 && ZipIsEndRecord(head.data());
    offset += rec.length;
    held = ReadUpTo(reader, offset, head.data(), head.size());
    if (held < head.size()) std::memset(head.data() + held, 0, head.size() - held);
    if (held < 4 || !ZipRecordIsValid(head.data())) break;
    rec = MeasureRecord(head.data(), held, officeFlag != 0, &type);
    if (!rec.ok) break;
  }
  if (corelFlag != 0 && officeFlag == 0) type = kTypeCDR;
  pInfo->SetTypeId(type);
  if (!endRecord) pInfo->SetEndUnconfirmed(true);
  pInfo->SetSize(offset);
  return 1;
}
