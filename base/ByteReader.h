// A bounds-checked reader over a byte span: little-endian by default (file systems, partition
// tables), big-endian where a format stores numbers so (pictures, media, archives). Every read
// names its offset and width; a read that would leave the span answers 0 (or false) instead of
// touching memory outside it, so parsers of on-disk structures check ranges once, where a
// decision depends on them, and can never over-read where they do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nvk {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const void* data, size_t size)
      : m_data(static_cast<const uint8_t*>(data)), m_size(data ? size : 0) {}

  size_t size() const { return m_size; }
  const uint8_t* data() const { return m_data; }

  // True when [offset, offset + length) lies inside the span; never overflows.
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= m_size && length <= m_size - offset;
  }

  uint8_t U8(uint64_t offset) const { return Has(offset, 1) ? m_data[offset] : 0; }
  uint16_t U16(uint64_t offset) const { return static_cast<uint16_t>(Unsigned(offset, 2)); }
  uint32_t U32(uint64_t offset) const { return static_cast<uint32_t>(Unsigned(offset, 4)); }
  uint64_t U64(uint64_t offset) const { return Unsigned(offset, 8); }
  int64_t I64(uint64_t offset) const { return static_cast<int64_t>(Unsigned(offset, 8)); }

  // An unsigned little-endian number of width bytes (0..8); 0 when it does not lie inside.
  uint64_t Unsigned(uint64_t offset, unsigned width) const {
    if (width > 8 || !Has(offset, width)) return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<uint64_t>(m_data[offset + i]) << (8 * i);
    return v;
  }

  // Big-endian reads, for formats stored in network order; 0 when they do not lie inside.
  uint16_t U16BE(uint64_t offset) const { return static_cast<uint16_t>(UnsignedBE(offset, 2)); }
  uint32_t U32BE(uint64_t offset) const { return static_cast<uint32_t>(UnsignedBE(offset, 4)); }
  uint64_t U64BE(uint64_t offset) const { return UnsignedBE(offset, 8); }

  uint64_t UnsignedBE(uint64_t offset, unsigned width) const {
    if (width > 8 || !Has(offset, width)) return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | m_data[offset + i];
    return v;
  }

  // A two's-complement little-endian number of width bytes (1..8), sign-extended from its top bit.
  int64_t Signed(uint64_t offset, unsigned width) const {
    if (width == 0 || width > 8 || !Has(offset, width)) return 0;
    uint64_t v = Unsigned(offset, width);
    if (width < 8 && (v >> (8 * width - 1)) & 1) v |= ~uint64_t{0} << (8 * width);
    return static_cast<int64_t>(v);
  }

  // Copies length bytes; false (nothing copied) when they do not lie inside.
  bool Copy(uint64_t offset, void* out, size_t length) const {
    if (!Has(offset, length)) return false;
    if (length) std::memcpy(out, m_data + offset, length);
    return true;
  }

  // A pointer to length bytes inside the span, or null.
  const uint8_t* Ptr(uint64_t offset, uint64_t length) const {
    return Has(offset, length) ? m_data + offset : nullptr;
  }

  // The sub-span [offset, offset + length), empty when it does not lie inside.
  ByteReader Sub(uint64_t offset, uint64_t length) const {
    return Has(offset, length) ? ByteReader(m_data + offset, static_cast<size_t>(length)) : ByteReader();
  }

 private:
  const uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

// Little-endian stores into a caller's buffer that the caller has sized.
inline void PutLE(uint8_t* out, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace nvk
