// Hand-built NTFS structures for the cases no tool makes: FILE records with chosen attributes,
// written as they lie on disk (every stride end holds the update-sequence number and the array
// holds the true words).
#pragma once

// Specs are written with designated initializers that name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nvk::test::ntfs {

using Bytes = std::vector<uint8_t>;

// Writes the low `width` bytes of v, low byte first; higher bytes are dropped and width may be at
// most 8. The vector grows with zeros if the field reaches past its end, so pointers into it may
// become invalid.
inline void Put(Bytes& b, size_t at, uint64_t v, unsigned width) {
  if (b.size() < at + width) b.resize(at + width);
  for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Two bytes per UTF-16 unit and no terminator: u"$EFS" gives 8 bytes, an empty name none.
inline Bytes Utf16Bytes(const std::u16string& s) {
  Bytes b(2 * s.size());
  for (size_t i = 0; i < s.size(); ++i) Put(b, 2 * i, s[i], 2);
  return b;
}

// Rounds the length up to a multiple of 8 with zeros: 42 becomes 48, and 48 stays.
inline void Pad8(Bytes& b) { b.resize((b.size() + 7) & ~size_t{7}); }

// Lays out the name at 0x18 and the value at the next multiple of 8, then fills in the header once
// the total is known. The attribute length includes the padding and the value length does not: 10
// unnamed bytes give 24 + 10 = 34, padded to 40, with 10 at offset 0x10.
inline Bytes ResidentAttr(uint32_t type, const Bytes& value, const std::u16string& name = u"", uint16_t flags = 0) {
  Bytes a(0x18);
  const size_t nameOff = 0x18;
  Bytes nameBytes = Utf16Bytes(name);
  size_t valueOff = (nameOff + nameBytes.size() + 7) & ~size_t{7};
  a.resize(valueOff);
  if (!nameBytes.empty()) std::memcpy(a.data() + nameOff, nameBytes.data(), nameBytes.size());
  a.insert(a.end(), value.begin(), value.end());
  Pad8(a);
  Put(a, 0, type, 4);
  Put(a, 4, a.size(), 4);
  a[8] = 0;
  a[9] = static_cast<uint8_t>(name.size());
  Put(a, 0x0A, name.empty() ? 0 : nameOff, 2);
  Put(a, 0x0C, flags, 2);
  Put(a, 0x10, value.size(), 4);
  Put(a, 0x14, valueOff, 2);
  return a;
}

// Fields are written as given and not checked against each other. The caller keeps the sizes and
// cluster range in step with the pairs and ends the pairs with a 0 byte.
struct NonResidentSpec {
  uint32_t type = 0x80;
  Bytes pairs;
  int64_t startVcn = 0;
  // Inclusive: eight clusters from 0 end at 7.
  int64_t lastVcn = 0;
  int64_t allocated = 0;
  int64_t dataSize = 0;
  int64_t initialized = 0;
  uint16_t flags = 0;
  std::u16string name;
  uint16_t compressionUnit = 0;  // log2 of the unit's clusters (4 on compressed data)
};

inline Bytes NonResidentAttr(const NonResidentSpec& s) {
  Bytes a(0x40);
  Bytes nameBytes = Utf16Bytes(s.name);
  a.insert(a.end(), nameBytes.begin(), nameBytes.end());
  Pad8(a);
  // Taken after the name is padded and before the pairs are added. For u"$EFS" it is 0x40 + 8 =
  // 72.
  const size_t pairsOff = a.size();
  a.insert(a.end(), s.pairs.begin(), s.pairs.end());
  Pad8(a);
  Put(a, 0, s.type, 4);
  Put(a, 4, a.size(), 4);
  a[8] = 1;
  a[9] = static_cast<uint8_t>(s.name.size());
  // Written for unnamed attributes too; the zero name length at byte 9 is what says there is no
  // name.
  Put(a, 0x0A, 0x40, 2);
  Put(a, 0x0C, s.flags, 2);
  Put(a, 0x10, static_cast<uint64_t>(s.startVcn), 8);
  Put(a, 0x18, static_cast<uint64_t>(s.lastVcn), 8);
  Put(a, 0x20, pairsOff, 2);
  Put(a, 0x22, s.compressionUnit, 2);
  Put(a, 0x28, static_cast<uint64_t>(s.allocated), 8);
  Put(a, 0x30, static_cast<uint64_t>(s.dataSize), 8);
  Put(a, 0x38, static_cast<uint64_t>(s.initialized), 8);
  return a;
}

struct FileNameSpec {
  uint64_t parent = 5;  // reference: number | sequence << 48
  std::u16string name = u"file.txt";
  uint8_t nameSpace = 1;
  int64_t dataSize = 0;
  uint32_t flags = 0x20;
  uint64_t creation = 0x01D0000000000001;
  uint64_t write = 0x01D0000000000002;
  uint64_t access = 0x01D0000000000003;
};

// The name follows 66 fixed bytes. `write` fills two of the four time fields, and the allocated
// size is the data size rounded up to 4096, so 5000 gives 8192 and 0 stays 0.
inline Bytes FileNameAttr(const FileNameSpec& s) {
  Bytes v(66);
  Put(v, 0, s.parent, 8);
  Put(v, 8, s.creation, 8);
  Put(v, 16, s.write, 8);
  Put(v, 24, s.write, 8);
  Put(v, 32, s.access, 8);
  Put(v, 40, static_cast<uint64_t>((s.dataSize + 4095) & ~int64_t{4095}), 8);
  Put(v, 48, static_cast<uint64_t>(s.dataSize), 8);
  Put(v, 56, s.flags, 4);
  v[64] = static_cast<uint8_t>(s.name.size());
  v[65] = s.nameSpace;
  Bytes n = Utf16Bytes(s.name);
  v.insert(v.end(), n.begin(), n.end());
  return ResidentAttr(0x30, v);
}

// The default times differ from those in FileNameSpec, so a test can tell which attribute a time
// was read from.
inline Bytes StandardInfoAttr(uint32_t attributes, uint64_t creation = 0x01D1000000000001,
                              uint64_t write = 0x01D1000000000002, uint64_t access = 0x01D1000000000004) {
  Bytes v(72);
  Put(v, 0, creation, 8);
  Put(v, 8, write, 8);
  Put(v, 16, write, 8);
  Put(v, 24, access, 8);
  Put(v, 32, attributes, 4);
  return ResidentAttr(0x10, v);
}

// Setters return the builder for chaining, and building changes nothing in it, so one builder can
// give several records. Attributes are laid out in the order they are added, without sorting.
class RecordBuilder {
 public:
  // The size must be a multiple of 512, because each 512-byte stride gets one entry in the
  // update-sequence array.
  explicit RecordBuilder(uint32_t size = 1024) : m_size(size) {}
  RecordBuilder& Flags(uint16_t f) { m_flags = f; return *this; }
  RecordBuilder& Number(uint32_t n) { m_number = n; return *this; }
  RecordBuilder& Sequence(uint16_t s) { m_sequence = s; return *this; }
  RecordBuilder& Base(uint64_t ref) { m_base = ref; return *this; }
  RecordBuilder& Usn(uint16_t u) { m_usn = u; return *this; }
  RecordBuilder& Add(const Bytes& attr) { m_attrs.push_back(attr); return *this; }

  // The record as it lies on disk.
  Bytes Build() const {
    // Fixed() has to run first: it saves the true words at the stride ends in the array before the
    // loop overwrites them with the update-sequence number.
    Bytes r = Fixed();
    const uint32_t count = m_size / 512 + 1;
    for (uint32_t i = 0; i < count - 1; ++i) Put(r, (i + 1) * 512 - 2, m_usn, 2);
    return r;
  }

  // The record as it reads after the fix-ups.
  Bytes Fixed() const {
    Bytes r(m_size, 0);
    // One entry for the number itself and one per stride: 3 for a 1024-byte record, whose stride
    // ends are at 510 and 1022.
    const uint32_t count = m_size / 512 + 1;
    Put(r, 0, 0x454C4946, 4);
    Put(r, 4, 48, 2);
    Put(r, 6, count, 2);
    Put(r, 0x10, m_sequence, 2);
    Put(r, 0x12, 1, 2);
    // The first attribute starts at the next multiple of 8 after the array: 48 + 6 = 54 becomes 56
    // for 1024 bytes, and 48 + 18 = 66 becomes 72 for 4096.
    const size_t first = (48 + 2 * count + 7) & ~size_t{7};
    Put(r, 0x14, first, 2);
    Put(r, 0x16, m_flags, 2);
    Put(r, 0x1C, m_size, 4);
    Put(r, 0x20, m_base, 8);
    Put(r, 0x2C, m_number, 4);
    Put(r, 48, m_usn, 2);
    size_t at = first;
    for (const Bytes& a : m_attrs) {
      // There is no length check: the attributes and the eight bytes of the end marker must fit
      // between `first` and the record size.
      std::memcpy(r.data() + at, a.data(), a.size());
      at += a.size();
    }
    Put(r, at, 0xFFFFFFFF, 4);
    // The used size counts the end marker and the four bytes after it, so a record without
    // attributes uses 56 + 8 = 64 bytes.
    Put(r, 0x18, at + 8, 4);
    // The array keeps the true words of the stride ends.
    for (uint32_t i = 0; i < count - 1; ++i) {
      r[48 + 2 * (i + 1)] = r[(i + 1) * 512 - 2];
      r[48 + 2 * (i + 1) + 1] = r[(i + 1) * 512 - 1];
    }
    return r;
  }

 private:
  uint32_t m_size;
  uint16_t m_flags = 1;
  // Tests that give a node an id rely on this default matching it.
  uint32_t m_number = 64;
  uint16_t m_sequence = 1;
  uint64_t m_base = 0;
  // Not zero, so a stride end left without its fix-up shows even where the true word is zero.
  uint16_t m_usn = 0x0A0B;
  std::vector<Bytes> m_attrs;
};

}  // namespace nvk::test::ntfs
