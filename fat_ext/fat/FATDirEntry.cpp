#include "fat_ext/fat/FATDirEntry.h"

#include <cstring>
#include <string_view>

#include "base/charset/Cp850.h"
#include "base/charset/Utf.h"
#include "model/scan/ScanOptions.h"

namespace {

bool DateValid(uint16_t date) {
  if (date == 0) return true;
  const uint32_t month = (date >> 5) & 0x0F;
  const uint32_t day = date & 0x1F;
  return month >= 1 && month <= 12 && day != 0;
}

bool TimeValid(uint16_t time) {
  if (time == 0) return true;
  return (time >> 11) < 24 && ((time >> 5) & 0x3F) < 60 && (time & 0x1F) < 30;
}

std::string Trimmed(const uint8_t* bytes, size_t n) {
  while (n > 0 && bytes[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// OEM bytes as UTF-8, lowered when the entry's case bit asks for it. Every upper-case letter the
// code page holds (ASCII and the Latin-1 ones) has its lower-case form there too.
std::string OemText(std::string_view oem, bool lower) {
  if (!lower) return nvk::utf::Cp850ToUtf8(oem);
  std::string out;
  out.reserve(oem.size() * 2);
  for (const char ch : oem) {
    char32_t c = nvk::utf::Cp850ToCodePoint(static_cast<unsigned char>(ch));
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
    nvk::utf::AppendUtf8(c, out);
  }
  return out;
}

}  // namespace

bool CFATDirEntry::IsDotEntry() const {
  return IsDirectory() && NameEquals(".       ", "   ");
}

bool CFATDirEntry::IsDotDotEntry() const {
  return IsDirectory() && NameEquals("..      ", "   ");
}

bool CFATDirEntry::NameEquals(const char* name8, const char* ext3) const {
  return std::memcmp(entry, name8, 8) == 0 && std::memcmp(entry + 8, ext3, 3) == 0;
}

std::string CFATDirEntry::GetShortName(bool bNoDot) const {
  uint8_t name[8];
  std::memcpy(name, entry, 8);
  const bool deleted = name[0] == 0xE5;
  // 0x05 stands for a real 0xE5 first byte (a Kanji lead byte in the original design).
  if (name[0] == 0x05) name[0] = 0xE5;
  // A name that fits 8.3 but was typed in lower case gets no long name: the entry stores it in
  // upper case and says so in byte 12 (0x08 the base, 0x10 the extension). A label has no such
  // bits.
  const bool label = (entry[11] & 0x08) != 0;
  const bool lowerBase = !label && (entry[12] & 0x08) != 0;
  const bool lowerExt = !label && (entry[12] & 0x10) != 0;
  std::string base = Trimmed(name, 8);
  std::string ext = Trimmed(entry + 8, 3);
  std::string text;
  if (deleted && !base.empty()) {
    // Appended rather than built with "#" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // the insert that operator+ inlines.
    text = '#';
    text += OemText(std::string_view(base).substr(1), lowerBase);
  } else {
    text = OemText(base, lowerBase);
  }
  if (!ext.empty()) {
    if (!bNoDot) text += '.';
    text += OemText(ext, lowerExt);
  }
  return text;
}

void CFATDirEntry::AppendLongNameUnits(std::u16string* pOut) const {
  char16_t units[13];
  pOut->append(units, CopyLongNameUnits(units));
}

bool CFATDirEntry::IsValid(bool bStrict) const {
  if (IsLongNameEntry()) return true;
  if (bStrict) {
    const uint32_t size = GetSize();
    if (IsDirectory()) {
      if (size != 0 && U16(20) != 0) return false;
    } else if ((size == 0) != (GetFirstCluster() == 0)) {
      return false;
    }
  }
  const CScanOptions& options = *GetScanOptions();
  if (options.bCheckFatEntryDate != 0) {
    if (!DateValid(U16(16)) || !DateValid(U16(24)) || !DateValid(U16(18))) return false;
  }
  if (options.bCheckFatEntryTime != 0) {
    if (!TimeValid(U16(14)) || !TimeValid(U16(22))) return false;
  }
  if ((entry[11] & 0x40) != 0) return false;
  if (IsVolumeLabel()) return true;
  return IsValidShortNameChars(entry);
}

bool IsEmptyDirEntry(const uint8_t* pEntry) {
  for (int i = 0; i < 32; ++i) {
    if (pEntry[i] != 0) return false;
  }
  return true;
}

uint32_t EndMarkedEntrySetBytes(const uint8_t* buf, uint32_t len, uint32_t at) {
  uint32_t o = at;
  uint32_t longEntries = 0;
  uint8_t checksum = 0;
  // Long-name entries: their attribute byte, type 0, no cluster, one checksum for the run.
  while (o + kFatDirEntryBytes <= len && buf[o] == 0 && buf[o + 11] == 0x0F) {
    if (buf[o + 12] != 0 || buf[o + 26] != 0 || buf[o + 27] != 0) return 0;
    if (longEntries != 0 && buf[o + 13] != checksum) return 0;
    checksum = buf[o + 13];
    if (++longEntries > 20) return 0;  // 255 characters at most
    o += kFatDirEntryBytes;
  }
  if (o + kFatDirEntryBytes > len || buf[o] != 0) return 0;
  const uint8_t* e = buf + o;
  // An 8.3 entry: a file or folder (no label, no reserved bits), its name but the first byte in
  // the characters a name may hold (a one-letter name leaves only spaces there).
  if ((e[11] & 0xC8) != 0 || e[1] == 0) return 0;
  uint8_t name[kFatDirEntryBytes];
  std::memcpy(name, e, sizeof name);
  name[0] = 'A';
  if (!IsValidShortNameChars(name)) return 0;
  return o + kFatDirEntryBytes - at;
}

bool IsValidShortNameChars(const uint8_t* pEntry) {
  if (pEntry[0] == ' ') return false;
  for (int i = 0; i < 11; ++i) {
    const uint8_t c = pEntry[i];
    if (c >= 0x80) {
      ++i;  // a double-byte character: its second byte is not examined
      continue;
    }
    if (c < 0x1A || IsForbiddenNameChar(c)) return false;
  }
  return true;
}

bool IsValidLongNameChar(char c) { return !IsForbiddenNameChar(static_cast<unsigned char>(c)); }

bool IsValidLongName(const char* psz) {
  if (psz == nullptr || *psz == 0) return false;
  for (const char* p = psz; *p != 0; ++p) {
    if (!IsValidLongNameChar(*p)) return false;
  }
  return true;
}

namespace {

uint8_t ShortNameChecksum(const uint8_t* name11, uint8_t first) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + (i == 0 ? first : name11[i]));
  }
  return sum;
}

// The 8.3 character a long name's character becomes, or 0 when it cannot be told (a character
// outside ASCII goes through the writer's code page; one 8.3 refuses becomes whatever the writer
// chose, '_' for most).
uint8_t ShortCharOf(char16_t c) {
  if (c >= 0x80) return 0;
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 0x20);
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<uint8_t>(c);
  if (c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']' ||
      IsForbiddenNameChar(c))
    return 0;
  return static_cast<uint8_t>(c);
}

}  // namespace

bool LongNameFitsShortEntry(const uint8_t* pSet, uint32_t dwLongEntries, const uint8_t* pShort) {
  if (pSet == nullptr || pShort == nullptr || dwLongEntries == 0 || dwLongEntries > 20)
    return false;
  const uint8_t checksum = pSet[13];
  for (uint32_t i = 1; i < dwLongEntries; ++i) {
    if (pSet[i * 32 + 13] != checksum) return false;
  }
  // The name in reading order: the entries are stored last part first.
  std::u16string name;
  for (uint32_t i = dwLongEntries; i-- > 0;) CFATDirEntry(pSet + i * 32).AppendLongNameUnits(&name);
  // The basis of the 8.3 name drops leading dots and blanks, and blanks anywhere.
  size_t lead = 0;
  while (lead < name.size() && (name[lead] == '.' || name[lead] == ' ')) ++lead;
  if (lead == name.size()) return false;
  // A writer that numbers its 8.3 names ("~1", "~2", no extension: fusefat) begins them all with
  // '~'.
  bool numbered = (pShort[0] == '~' || pShort[0] == 0xE5) && pShort[1] >= '0' && pShort[1] <= '9';
  for (int i = 2; i < 11 && numbered; ++i) {
    const bool digit = pShort[i] >= '0' && pShort[i] <= '9';
    numbered = pShort[i] == ' ' || (digit && pShort[i - 1] != ' ');
  }
  if (pShort[0] != 0xE5) {
    if (ShortNameChecksum(pShort, pShort[0]) != checksum) return false;
  } else {
    // A deleted entry lost its first byte: the name says which it was, when it can.
    const uint8_t implied = numbered ? '~' : ShortCharOf(name[lead]);
    if (implied != 0 && ShortNameChecksum(pShort, implied) != checksum) return false;
  }
  if (numbered) return true;
  // The extension: the first three characters after the last dot, blanks dropped.
  std::u16string ext;
  const size_t dot = name.rfind(u'.');
  if (dot != std::u16string::npos && dot >= lead) {
    for (size_t i = dot + 1; i < name.size() && ext.size() < 3; ++i) {
      if (name[i] != ' ') ext += name[i];
    }
  }
  size_t shortExt = 3;
  while (shortExt > 0 && pShort[8 + shortExt - 1] == ' ') --shortExt;
  if (shortExt != ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    const uint8_t want = ShortCharOf(ext[i]);
    if (want != 0 && want != pShort[8 + i]) return false;
  }
  return true;
}
