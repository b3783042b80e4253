/*
 * Builds file properties from FAT directory entries and stores and reloads them. ParseFATEntrySet
 * walks the long-name entries to the 8.3 entry, settles the name and hands both to
 * MakeFATFileProperties, which fills in size, attributes, times and the deleted state. Neither
 * sets the first or parent cluster, which a caller has to supply. IsPEImage stands apart and looks
 * at file content.
 */
#include "fat_ext/fat/FATFileProperties.h"

#include <cstring>
#include <string>
#include <new>

#include "base/ByteReader.h"
#include "base/charset/Utf.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "model/store/StreamIO.h"
#include "platform/FileTime.h"

namespace {

// 0 means no time: it is returned for a null date and for a pair the conversion refuses. A null
// time counts as midnight.
FILETIME DosToFileTime(const uint16_t* pDate, const uint16_t* pTime) {
  if (pDate == nullptr) return 0;
  uint64_t value = 0;
  if (!nvk::time::DosDateTimeToFileTime(*pDate, pTime != nullptr ? *pTime : 0, &value)) return 0;
  return value;
}

}  // namespace

void CFATFileProperties::SetCreationTime(const uint16_t* pDate, const uint16_t* pTime) {
  creationTime = DosToFileTime(pDate, pTime);
}

void CFATFileProperties::SetWriteTime(const uint16_t* pDate, const uint16_t* pTime) {
  writeTime = DosToFileTime(pDate, pTime);
}

// A FAT entry keeps a date but no time of day for the last access, so midnight is used.
void CFATFileProperties::SetAccessTime(const uint16_t* pDate) {
  const uint16_t midnight = 0;
  accessTime = DosToFileTime(pDate, &midnight);
}

// Load reads in this same order, so the two must change together.
BOOL CFATFileProperties::Save(IRSData* pData) {
  SaveCommonFields(pData);
  nvk::rs::Write<uint32_t>(pData, firstCluster);
  nvk::rs::Write<uint32_t>(pData, parentCluster);
  SaveRuns(pData);
  return 1;
}

BOOL CFATFileProperties::Load(IRSData* pData) {
  LoadCommonFields(pData);
  firstCluster = nvk::rs::Read<uint32_t>(pData);
  parentCluster = nvk::rs::Read<uint32_t>(pData);
  // Unlike the other kinds, only a present word of exactly 1 is followed by runs.
  if (nvk::rs::Read<uint32_t>(pData) == 1)
    ReplacePackedRuns(std::unique_ptr<CPackedDataRuns>(CPackedDataRuns::Load(pData)));
  return 1;
}

IFileProperties* CreateFATFileProperties() { return new (std::nothrow) CFATFileProperties(); }

// Needs 32 readable bytes at pEntry. Returns null for a null argument or when memory runs out;
// otherwise the caller receives a new object.
CFATFileProperties* MakeFATFileProperties(const char* pszName, const uint8_t* pEntry) {
  if (pszName == nullptr || pEntry == nullptr) return nullptr;
  auto* properties = new (std::nothrow) CFATFileProperties();
  if (properties == nullptr) return nullptr;
  const CFATDirEntry entry(pEntry);
  properties->SetName(pszName);
  properties->SetSize(entry.GetSize());
  properties->SetAttributes(pEntry[11]);
  const uint16_t cDate = entry.U16(16), cTime = entry.U16(14);
  const uint16_t wDate = entry.U16(24), wTime = entry.U16(22);
  const uint16_t aDate = entry.U16(18);
  properties->SetCreationTime(&cDate, &cTime);
  properties->SetWriteTime(&wDate, &wTime);
  properties->SetAccessTime(&aDate);
  if (entry.IsDeleted()) properties->SetState(kStateDeleted);
  return properties;
}

// Returns null if the buffer ends before the 8.3 entry: two long-name entries and their 8.3 entry
// need dwLen of at least 96.
CFATFileProperties* ParseFATEntrySet(const uint8_t* pFirst, uint32_t dwLen) {
  if (pFirst == nullptr) return nullptr;
  // 20 entries of 13 units hold the longest name (255 units); a longer run is damage.
  constexpr size_t kMaxLongEntries = 20;
  constexpr size_t kMaxUnits = kMaxLongEntries * 13;
  // Every found entry passes here: the name is put together on the stack.
  const uint8_t* parts[kMaxLongEntries];
  size_t partCount = 0;
  bool tooLong = false;
  uint32_t offset = 0;
  for (; offset + 32 <= dwLen; offset += 32) {
    const CFATDirEntry entry(pFirst + offset);
    if (!entry.IsLongNameEntry()) break;
    if (partCount < kMaxLongEntries) {
      parts[partCount++] = pFirst + offset;
    } else {
      // The walk goes on past 20 entries so that the 8.3 entry is still reached; only the long
      // name is given up.
      tooLong = true;
    }
  }
  if (offset + 32 > dwLen) return nullptr;
  const uint8_t* shortEntry = pFirst + offset;
  if (partCount != 0 && !tooLong) {
    // Stored last part first: reading order is the reverse of walking order. One pass takes the
    // units, tests them and narrows them for the usual all-ASCII name.
    char16_t units[kMaxUnits];
    // One UTF-16 unit becomes at most 3 bytes of UTF-8 (a surrogate pair makes 4 from two units),
    // and one byte is left for the terminator.
    char name[kMaxUnits * 3 + 1];
    size_t unitCount = 0;
    bool forbidden = false;
    // Collects the bits of all units: it stays below 0x80 only if each unit is ASCII, and then the
    // narrowed bytes in name are already UTF-8. Otherwise the conversion below overwrites them.
    char16_t any = 0;
    for (size_t i = partCount; i-- > 0;) {
      const CFATDirEntry part(parts[i]);
      for (const uint8_t at : kFatLongNameUnitOffsets) {
        const char16_t unit = static_cast<char16_t>(part.U16(at));
        // A 0 ends the units of this entry only; the outer loop continues with the next part.
        if (unit == 0) break;
        units[unitCount] = unit;
        name[unitCount] = static_cast<char>(unit);
        ++unitCount;
        any |= unit;
        forbidden |= IsForbiddenNameChar(unit);
      }
    }
    // Only ASCII can be forbidden, and an empty name is none: the 8.3 name stands in.
    if (unitCount != 0 && !forbidden) {
      size_t length = unitCount;
      if (any >= 0x80) length = nvk::utf::Utf16ToUtf8(std::u16string_view(units, unitCount), name);
      name[length] = '\0';
      return MakeFATFileProperties(name, shortEntry);
    }
  }
  // The temporary string lives until the call returns, so its pointer is good for the whole call.
  return MakeFATFileProperties(CFATDirEntry(shortEntry).GetShortName(false).c_str(), shortEntry);
}

// The minimum of 64 bytes covers the 32-bit header offset at byte 60. Held in 64 bits, header + 3
// cannot wrap: in a 64-byte file an offset of 61 passes the range test and 62 fails.
bool IsPEImage(const uint8_t* pData, uint64_t u64Size) {
  if (pData == nullptr || u64Size < 64 || pData[0] != 'M' || pData[1] != 'Z') return false;
  const uint64_t header = nvk::ByteReader(pData, u64Size).U32(60);
  if (header + 3 > u64Size) return false;
  return pData[header] == 'P' && pData[header + 1] == 'E';
}
