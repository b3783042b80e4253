#include "raw/analysers/FileLZHAnalyser.h"

#include <algorithm>
#include <array>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

bool IsTakenMethod(const uint8_t* method) { return Equals(method, "-lh5-", 5) || Equals(method, "-lh0-", 5); }

// The smallest level-2 header (its fixed fields and the end of the extended headers).
constexpr uint64_t kMinLevel2Header = 26;

// The archive's CRC-16 (polynomial 0xA001, reflected) over n more bytes.
uint16_t Crc16(uint16_t crc, const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xA001 : c >> 1;
      t[i] = static_cast<uint16_t>(c);
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i)
    crc = static_cast<uint16_t>(table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

// A stored member's data, `size` bytes at `offset`, has the CRC its header gives.
bool StoredDataHolds(CRawBlockReader& reader, uint64_t offset, uint64_t size, uint16_t crc) {
  uint8_t buffer[4096];
  uint16_t sum = 0;
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, size - done));
    if (ReadCarvedBytes(reader, offset + done, buffer, n) != n) return false;
    sum = Crc16(sum, buffer, n);
    done += n;
  }
  return sum == crc;
}

}  // namespace

BOOL FileLZHAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (p[2] != '-' || !IsTakenMethod(p + 2)) return 0;
  pInfo->SetTypeId(kTypeLZH);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileLZHAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  if (reader.GetAt(0) == nullptr) return 0;
  const uint64_t limit = SizeLimit();
  uint64_t pos = 0;
  bool contradicted = false;
  for (;;) {
    uint8_t head[21];
    const size_t got = ReadCarvedBytes(reader, pos, head, sizeof(head));
    if (got < sizeof(head) || !IsTakenMethod(head + 2)) {
      if (pos == 0) return 0;
      break;
    }
    const nvk::ByteReader fields(head, sizeof head);
    const uint64_t compressed = fields.U32(7);
    uint64_t step;
    uint64_t headerBytes;
    // Where the header keeps the CRC-16 of the member's data: after the name (levels 0 and 1)
    // or at a fixed place (level 2); 0 when the data is not checked.
    uint64_t crcAt;
    if (head[20] == 2) {
      // Level 2 counts its whole header in the u16 at 0.
      const uint64_t headerSize = fields.U16(0);
      if (headerSize < kMinLevel2Header) break;
      headerBytes = headerSize;
      crcAt = 21;
    } else {
      headerBytes = uint64_t{head[0]} + 2;
      uint8_t nameLength = 0;
      ReadCarvedBytes(reader, pos + 21, &nameLength, 1);
      crcAt = 22 + uint64_t{nameLength};
      // Level 1 counts its extended headers, which follow the header, in the data's size: the
      // data is checked only when there are none (the header's last word, the next one's size,
      // is 0).
      uint8_t next[2] = {1, 1};
      if (head[20] == 1 &&
          (headerBytes < 2 || ReadCarvedBytes(reader, pos + headerBytes - 2, next, 2) != 2 ||
           next[0] != 0 || next[1] != 0)) {
        crcAt = 0;
      }
    }
    step = headerBytes + compressed;
    // A stored member is done only when its data has its CRC: a member cut short and followed by
    // zeros or by other bytes has not.
    uint8_t crc[2] = {};
    if (Equals(head + 2, "-lh0-", 5) && crcAt != 0 && compressed <= limit) {
      contradicted = contradicted || crcAt + 2 > headerBytes ||
                     ReadCarvedBytes(reader, pos + crcAt, crc, 2) != 2 ||
                     !StoredDataHolds(reader, pos + headerBytes, compressed,
                                      static_cast<uint16_t>(crc[0] | crc[1] << 8));
    }
    pos += step;
    if (pos > limit) break;
    if (reader.GetAt(pos) == nullptr) break;
  }
  pInfo->SetSize(CapToLimit(pos));
  // An archive ends with a zero byte after its last member: a walk that stopped at anything else
  // stopped where the archive was cut or overwritten.
  uint8_t endMark = 0xFF;
  if (ReadCarvedBytes(reader, pos, &endMark, 1) != 1 || endMark != 0) contradicted = true;
  if (contradicted) pInfo->SetEndUnconfirmed(true);
  return 1;
}


void FileLZHAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { accepted.set(); }

IRawFileAnalyser* NewFileLZHAnalyser() { return new FileLZHAnalyser(); }
