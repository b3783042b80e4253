/*
 * Computes checksums a byte at a time from a 256-entry table derived from the polynomial. The
 * Build functions make the table, which the matching Compute function indexes with the top byte of
 * the running CRC XORed with the next input byte. An input of zero bytes gives 0.
 */
#include "model/store/Crc.h"

#include <array>

void BuildCrc16Table(uint16_t table[256], uint16_t polynomial) {
  for (uint32_t i = 0; i < 256; ++i) {
    // Entry i is what eight shifts leave of byte i placed at the top of the register; with
    // polynomial 0x8005, i = 1 reaches the top bit only on the last shift, so table[1] is 0x8005.
    uint16_t value = static_cast<uint16_t>(i << 8);
    uint16_t reg = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((value ^ reg) & 0x8000) {
        reg = static_cast<uint16_t>((reg << 1) ^ polynomial);
      } else {
        reg = static_cast<uint16_t>(reg << 1);
      }
      value = static_cast<uint16_t>(value << 1);
    }
    table[i] = reg;
  }
}

uint16_t ComputeCrc16(const void* bytes, size_t count, uint16_t polynomial) {
  // The header polynomial is asked for on every header read and write: keep its table.
  static const std::array<uint16_t, 256> kUmts = [] {
    std::array<uint16_t, 256> t{};
    BuildCrc16Table(t.data(), 0x8005);
    return t;
  }();
  std::array<uint16_t, 256> own{};
  const uint16_t* table = kUmts.data();
  if (polynomial != 0x8005) {
    BuildCrc16Table(own.data(), polynomial);
    table = own.data();
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ p[i]) & 0xFF]);
  }
  return crc;
}

void BuildCrc32Table(uint32_t table[256], uint32_t polynomial) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i << 24;
    uint32_t reg = 0;
    for (int bit = 0; bit < 8; ++bit) {
      reg = ((value ^ reg) & 0x80000000u) ? (reg << 1) ^ polynomial : reg << 1;
      value <<= 1;
    }
    table[i] = reg;
  }
}

uint32_t ComputeCrc32(const void* bytes, size_t count, uint32_t polynomial) {
  // The table is rebuilt on each call, however small the count.
  std::array<uint32_t, 256> table{};
  BuildCrc32Table(table.data(), polynomial);
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint32_t crc = 0;
  for (size_t i = 0; i < count; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ p[i]) & 0xFF];
  return crc;
}
