#include "fat_ext/fat/FATDirEntry.h"

#include <cstring>

#include "base/charset/Cp850.h"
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
  std::string base = Trimmed(name, 8);
  std::string ext = Trimmed(entry + 8, 3);
  std::string text;
  if (deleted && !base.empty()) {
    // Appended rather than built with "#" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) about
    // the insert that operator+ inlines.
    text = '#';
    text += nvk::utf::Cp850ToUtf8(base.substr(1));
  } else {
    text = nvk::utf::Cp850ToUtf8(base);
  }
  if (!ext.empty()) {
    if (!bNoDot) text += '.';
    text += nvk::utf::Cp850ToUtf8(ext);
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
