// $LogFile record pages ("RCRD"), recognised anywhere on a disk by the complete search.
#pragma once

#include <cstdint>

inline constexpr uint32_t kNTFSRecordPageMagic = 0x44524352;  // "RCRD"
inline constexpr uint32_t kNTFSLogPageSize = 4096;

bool IsRCRDPage(const uint8_t* pPage, uint32_t nSize);
// Magic, update-sequence count 9 at offset 40, and every one of the eight 512-byte strides ends
// with the update-sequence number; nothing is changed. Fewer than 4096 bytes are refused.
bool IsValidRCRDPage(const uint8_t* pPage, uint32_t nSize);
