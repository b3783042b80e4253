#include "raw/analysers/FileOLEAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kHeaderDifatEntries = 109;
constexpr uint32_t kEntrySize = 128;
// A file whose directory cannot be read is kept as a plain compound file only up to this size.
constexpr uint64_t kUnreadDirectoryMax = 0xA00000;

// The entry's name equals `name` (ASCII, control characters allowed) as a whole: the name ends
// at its first zero code unit or after 32 units, whichever comes first.
bool NameIs(const uint8_t* entry, const char* name) {
  const nvk::ByteReader fields(entry, kEntrySize);
  const size_t n = std::strlen(name);
  if (n > 32) return false;
  for (size_t i = 0; i < n; ++i) {
    if (fields.U16(2 * i) != static_cast<uint8_t>(name[i])) return false;
  }
  return n == 32 || fields.U16(2 * n) == 0;
}

bool NameStartsWith(const uint8_t* entry, const char* prefix) {
  const nvk::ByteReader fields(entry, kEntrySize);
  const size_t n = std::strlen(prefix);
  for (size_t i = 0; i < n && i < 32; ++i) {
    if (fields.U16(2 * i) != static_cast<uint8_t>(prefix[i])) return false;
  }
  return n <= 32;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// One compound sector (of `sectorBytes`) of the file: sector n follows the header sector.
bool ReadCompoundSector(CRawBlockReader& reader, uint32_t n, uint32_t sectorBytes, uint8_t* out) {
  const uint64_t offset = (static_cast<uint64_t>(n) + 1) * sectorBytes;
  return CopyBytes(reader, offset, out, sectorBytes) == sectorBytes;
}

// The directory sectors followed, and the entries visited, when the first four entries name no
// document kind: enough for any document's top level, bounded for a hostile one.
constexpr size_t kMaxDirectorySectors = 256;
constexpr size_t kMaxVisitedEntries = 1024;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

// The document kind named by a stream directly below the root storage, wherever the directory
// keeps it: LibreOffice writes "\x01CompObj", "\x01Ole" and then "1Table" or "Current User" as
// entries 1 to 3, and "WordDocument" or "PowerPoint Document" later. Only the root's own children
// count: an embedded object's streams lie in storages below it. MOF when none is found.
uint32_t TypeFromRootChildren(CRawBlockReader& reader, const std::vector<uint32_t>& fats, uint32_t firstDirectory,
                              uint32_t sectorBytes, const uint8_t* rootEntry) {
  const uint32_t entriesPerSector = sectorBytes / 4;
  const uint32_t entriesPerDirSector = sectorBytes / kEntrySize;
  std::vector<uint8_t> fatSector(sectorBytes);
  uint32_t loadedFat = kFreeSector;
  auto following = [&](uint32_t n, uint32_t* out) {
    const uint64_t k = n / entriesPerSector;
    if (k >= fats.size()) return false;
    if (fats[k] != loadedFat) {
      if (!ReadCompoundSector(reader, fats[k], sectorBytes, fatSector.data())) return false;
      loadedFat = fats[k];
    }
    *out = nvk::ByteReader(fatSector.data(), fatSector.size()).U32(4 * (n % entriesPerSector));
    return true;
  };
  std::vector<uint32_t> directory{firstDirectory};
  auto sectorOf = [&](uint32_t id, uint32_t* out) {
    const uint64_t at = id / entriesPerDirSector;
    while (directory.size() <= at) {
      if (directory.size() >= kMaxDirectorySectors) return false;
      uint32_t n = 0;
      if (!following(directory.back(), &n) || n >= 0xFFFFFFFA) return false;
      if (std::find(directory.begin(), directory.end(), n) != directory.end()) return false;
      directory.push_back(n);
    }
    *out = directory[at];
    return true;
  };
  bool word = false;
  bool book = false;
  bool slides = false;
  std::vector<uint32_t> pending{nvk::ByteReader(rootEntry, kEntrySize).U32(0x4C)};
  std::vector<uint32_t> seen;
  uint8_t entry[kEntrySize];
  while (!pending.empty() && seen.size() < kMaxVisitedEntries) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id == kNoStream || id == 0 || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    uint32_t sector = 0;
    if (!sectorOf(id, &sector)) continue;
    const uint64_t offset = (static_cast<uint64_t>(sector) + 1) * sectorBytes + uint64_t{id % entriesPerDirSector} * kEntrySize;
    if (CopyBytes(reader, offset, entry, kEntrySize) != kEntrySize) continue;
    // Object type 2: a stream.
    if (entry[0x42] == 2) {
      word = word || NameIs(entry, "WordDocument");
      book = book || NameIs(entry, "Workbook") || NameIs(entry, "Book");
      slides = slides || NameIs(entry, "PowerPoint Document");
    }
    const nvk::ByteReader fields(entry, sizeof entry);
    pending.push_back(fields.U32(0x44));
    pending.push_back(fields.U32(0x48));
  }
  // As among the first four entries, a workbook overrides a Word stream and slides override both.
  if (slides) return kTypePPT;
  if (book) return kTypeXLS;
  if (word) return kTypeDOC;
  return kTypeMOF;
}

// Zero bytes in whole sectors the FAT gives to the file's data that no document holds: a file
// system's cluster at least (and two sectors of a version 4 file).
constexpr uint64_t kZeroRunBytes = 4096;

// The file's structure holds over its `sectors` sectors (after the header): every FAT sector it
// lists is marked as one in the FAT itself, the directory's chain ends inside the file, and no
// run of zero sectors lies where the FAT says the file keeps its streams. A file cut short and
// followed by the zeros of free space, or by another file's bytes, fails one of these even when
// its header and first sectors read well.
bool StructureHolds(CRawBlockReader& reader, const std::vector<uint32_t>& fats,
                    uint32_t firstDirectory, uint32_t sectorBytes, uint64_t sectors) {
  const uint32_t entriesPerSector = sectorBytes / 4;
  std::vector<uint8_t> fatSector(sectorBytes);
  uint64_t loaded = UINT64_MAX;
  auto entry = [&](uint64_t n, uint32_t* out) {
    const uint64_t k = n / entriesPerSector;
    if (k >= fats.size()) return false;
    if (k != loaded) {
      if (!ReadCompoundSector(reader, fats[k], sectorBytes, fatSector.data())) return false;
      loaded = k;
    }
    *out = nvk::ByteReader(fatSector.data(), fatSector.size()).U32(4 * (n % entriesPerSector));
    return true;
  };
  for (const uint32_t f : fats) {
    uint32_t v = 0;
    if (f >= sectors || !entry(f, &v) || v != kFatSector) return false;
  }
  uint64_t steps = 0;
  for (uint32_t n = firstDirectory; n != kEndOfChain;) {
    if (n >= sectors || ++steps > sectors) return false;
    if (!entry(n, &n)) return false;
  }
  const uint64_t runLimit = std::max<uint64_t>(kZeroRunBytes, 2 * uint64_t{sectorBytes});
  std::vector<uint8_t> data(sectorBytes);
  uint64_t run = 0;
  for (uint64_t n = 0; n < sectors; ++n) {
    uint32_t v = 0;
    if (!entry(n, &v)) return false;
    if (v == kFreeSector) {
      run = 0;
      continue;
    }
    if (!ReadCompoundSector(reader, static_cast<uint32_t>(n), sectorBytes, data.data()))
      return false;
    if (!AllZero(data.data(), data.size())) {
      run = 0;
      continue;
    }
    run += sectorBytes;
    if (run >= runLimit) return false;
  }
  return true;
}

}  // namespace

BOOL FileOLEAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  if (std::memcmp(pSector, kSignature, sizeof kSignature) != 0) return 0;
  pInfo->SetTypeId(kTypeOLE);
  return 1;
}

void FileOLEAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(kSignature[0]);
}

BOOL FileOLEAnalyser::ReadSectors512(uint8_t* buffer, uint64_t start, uint64_t index, uint64_t count,
                                     IStorageDevice* pDevice) {
  if (buffer == nullptr || pDevice == nullptr) return 0;
  if (count > (UINT64_MAX / 512) || index > UINT64_MAX / 512 - count) return 0;
  CRawBlockReader reader(pDevice, start);
  const uint64_t bytes = count * 512;
  return CopyBytes(reader, index * 512, buffer, static_cast<size_t>(bytes)) == bytes ? 1 : 0;
}

uint32_t FileOLEAnalyser::TypeFromEntries(const uint8_t* e, bool* visio) {
  const uint8_t* root = e;
  const uint8_t* e1 = e + kEntrySize;
  const uint8_t* e2 = e + 2 * kEntrySize;
  const uint8_t* e3 = e + 3 * kEntrySize;
  uint32_t type = kTypeMOF;
  *visio = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* entry = e + i * kEntrySize;
    if (NameIs(entry, "WordDocument") || NameIs(entry, "ObjectPool")) type = kTypeDOC;
  }
  if (NameIs(e1, "Workbook") || NameIs(e1, "Book") || NameIs(e2, "Workbook") || NameIs(e2, "Book")) type = kTypeXLS;
  if (NameIs(e1, "PowerPoint Document") || NameIs(e2, "PowerPoint Document") || NameIs(e3, "PowerPoint Document")) {
    type = kTypePPT;
  }
  if (NameStartsWith(e1, "Pictures")) type = kTypePPT;
  if (NameIs(e1, "PP40")) type = kTypePPT;
  if (NameIs(e1, "Scene")) type = kTypeMAX;
  if (NameIs(e1, "VisioDocument")) {
    type = kTypeVSD;
    *visio = true;
  }
  if (NameIs(e1, "PerfectOffice_MAIN") && NameIs(e2, "PerfectOffice_OBJECTS")) {
    type = kTypeWPD;
    if (NameIs(e3, "\x05SummaryInformation")) {
      type = kTypeSHW;
    } else if (AllZero(root + 0x50, 16)) {
      type = kTypeWPG;
    }
  }
  if (NameIs(e1, "Objects") && NameIs(e2, "Quill") && NameIs(e3, "Escher")) type = kTypePUB;
  if (NameIs(e1, "NativeContent_MAIN")) type = kTypeQPW;
  if (NameIs(e1, "\x01" "CompObj") && NameIs(e2, "   19") && NameIs(e3, "   29")) type = kTypeMPP;
  if (NameIs(e1, "\x01" "CompObj") && NameIs(e2, "   112") && NameIs(e3, "   212")) type = kTypeMPP;
  if (NameIs(e1, "PropData") && NameIs(e2, "Forms") && NameIs(e3, "Reports")) type = kTypeADP;
  // A later rule that holds overrides the Visio one; only a Visio result grows.
  if (type != kTypeVSD) *visio = false;
  return type;
}

BOOL FileOLEAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t header[512];
  if (CopyBytes(reader, 0, header, sizeof header) != sizeof header) return 0;
  const nvk::ByteReader head(header, sizeof header);
  // Version 3 files have 512-byte sectors, version 4 files 4,096-byte ones (the header then
  // fills a whole sector, zeros after its first 512 bytes).
  const uint16_t shift = head.U16(0x1E);
  if (shift != 9 && shift != 12) return 0;
  const uint32_t sectorBytes = 1u << shift;
  const uint32_t entriesPerSector = sectorBytes / 4;
  const uint64_t limit = SizeLimit();
  // Bytes of file one FAT sector describes.
  const uint64_t perFatSector = static_cast<uint64_t>(entriesPerSector) * sectorBytes;

  uint64_t count = 0;
  uint32_t lastFat = kFreeSector;
  // The FAT sectors in order, for typing a file by streams past its first directory entries.
  std::vector<uint32_t> fats;
  for (uint32_t i = 0; i < kHeaderDifatEntries; ++i) {
    const uint32_t v = head.U32(0x4C + 4 * i);
    if (v == kFreeSector) continue;
    ++count;
    lastFat = v;
    fats.push_back(v);
  }

  std::vector<uint8_t> sector(sectorBytes);
  const nvk::ByteReader table(sector.data(), sector.size());
  bool atLimit = false;
  // The chain's sector numbers must rise, which ends any loop; the limit ends a long rising
  // chain once the FAT sectors counted describe more than any carved file may hold.
  uint32_t next = head.U32(0x44);
  while (next != kEndOfChain) {
    if (count * perFatSector > limit) {
      atLimit = true;
      break;
    }
    if (!ReadCompoundSector(reader, next, sectorBytes, sector.data())) return 0;
    for (uint32_t i = 0; i + 1 < entriesPerSector; ++i) {
      const uint32_t v = table.U32(4 * i);
      if (v == kFreeSector) continue;
      ++count;
      lastFat = v;
      fats.push_back(v);
    }
    const uint32_t following = table.U32(4 * (entriesPerSector - 1));
    if (following <= next || following == kFreeSector) break;
    next = following;
  }
  if (count * perFatSector > limit) atLimit = true;
  // A DIFAT that lists no FAT sector describes no file.
  if (count == 0) return 0;

  uint64_t size = limit;
  if (!atLimit) {
    uint64_t used = 0;
    if (lastFat != kFreeSector) {
      if (!ReadCompoundSector(reader, lastFat, sectorBytes, sector.data())) return 0;
      for (uint32_t i = entriesPerSector; i > 0; --i) {
        if (table.U32(4 * (i - 1)) != kFreeSector) {
          used = i;
          break;
        }
      }
    }
    const uint64_t sectors = (count - 1) * entriesPerSector + used;
    size = std::min(sectors * sectorBytes + sectorBytes, limit);
  }

  uint8_t entries[4 * kEntrySize];
  const uint32_t directory = head.U32(0x30);
  if (CopyBytes(reader, (static_cast<uint64_t>(directory) + 1) * sectorBytes, entries, sizeof entries) !=
      sizeof entries) {
    if (size > kUnreadDirectoryMax) return 0;
    pInfo->SetTypeId(kTypeMOF);
    pInfo->SetSize(size);
    return 1;
  }
  // Done only when the FAT, the directory and the data the FAT places hold together.
  if (!atLimit && !StructureHolds(reader, fats, directory, sectorBytes, size / sectorBytes - 1)) {
    pInfo->SetEndUnconfirmed(true);
  }
  bool visio = false;
  uint32_t type = TypeFromEntries(entries, &visio);
  if (type == kTypeMOF) type = TypeFromRootChildren(reader, fats, directory, sectorBytes, entries);
  if (visio) size = std::min(size + 1024, limit);
  pInfo->SetTypeId(type);
  pInfo->SetSize(size);
  return 1;
}
