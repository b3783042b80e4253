/*
 * Tells $LogFile record pages from other disk data, first by magic, then by layout and stride
 * tails.
 */
#include "ntfs/LogPage.h"

#include "base/ByteReader.h"

using nvk::ByteReader;

bool IsRCRDPage(const uint8_t* pPage, uint32_t nSize) { return ByteReader(pPage, nSize).U32(0) == kNTFSRecordPageMagic; }

bool IsValidRCRDPage(const uint8_t* pPage, uint32_t nSize) {
  if (nSize < kNTFSLogPageSize || !IsRCRDPage(pPage, nSize)) return false;
  ByteReader r(pPage, kNTFSLogPageSize);
  if (r.U16(6) != 9 || r.U16(4) != 40) return false;
  const uint16_t usn = r.U16(40);
  // The tails lie at 510, 1022 and so on to 4094.
  for (uint32_t i = 0; i < 8; ++i) {
    if (r.U16((i + 1) * 512 - 2) != usn) return false;
  }
  return true;
}
