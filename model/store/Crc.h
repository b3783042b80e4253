// Table-driven CRCs with a caller-given polynomial, initial value 0, most significant bit first,
// no reflection and no final XOR. The scan-result file header uses the 16-bit form with 0x8005
// (CRC-16/UMTS); the 32-bit form stands beside it.
#pragma once

#include <cstddef>
#include <cstdint>

void BuildCrc16Table(uint16_t table[256], uint16_t polynomial);
uint16_t ComputeCrc16(const void* bytes, size_t count, uint16_t polynomial);
void BuildCrc32Table(uint32_t table[256], uint32_t polynomial);
uint32_t ComputeCrc32(const void* bytes, size_t count, uint32_t polynomial);
