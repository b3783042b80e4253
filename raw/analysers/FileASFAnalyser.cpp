#include "raw/analysers/FileASFAnalyser.h"

#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kDataObject[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kSimpleIndexObject[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                            0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
constexpr uint8_t kFilePropertiesObject[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                               0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
// The data object's own header: GUID, size, file ID, packet count and two reserved bytes.
constexpr uint64_t kDataHeaderBytes = 50;
// Error correction present, two bytes of it, of type 0: how every data packet that carries it
// begins, followed by the two zero bytes.
constexpr uint8_t kPacketStart[3] = {0x82, 0x00, 0x00};

// The fixed packet size of the file properties object among the header object's children; 0
// when it is missing or the packets vary in size.
uint32_t FixedPacketSize(CRawBlockReader& reader, uint64_t headerSize) {
  constexpr uint64_t kChildrenAt = 30;
  constexpr uint64_t kPropertiesBytes = 104;
  // A header of many megabytes is not one a writer makes; the walk stays short.
  const uint64_t end = std::min<uint64_t>(headerSize, uint64_t{1} << 20);
  uint64_t at = kChildrenAt;
  while (at + 24 <= end) {
    uint8_t child[kPropertiesBytes];
    if (ReadCarvedBytes(reader, at, child, 24) != 24) return 0;
    const uint64_t size = nvk::ByteReader(child, sizeof child).U64(16);
    if (size < 24) return 0;
    if (std::memcmp(child, kFilePropertiesObject, 16) == 0) {
      if (size < kPropertiesBytes || ReadCarvedBytes(reader, at, child, kPropertiesBytes) != kPropertiesBytes) return 0;
      const nvk::ByteReader properties(child, sizeof child);
      const uint32_t minimum = properties.U32(92);
      const uint32_t maximum = properties.U32(96);
      return minimum == maximum && minimum >= 24 && minimum <= (uint32_t{1} << 20) ? minimum : 0;
    }
    at = SaturatingAdd(at, size);
  }
  return 0;
}

// A data object written where its length could not be filled in afterwards (to a pipe, or by a
// broadcast that never ended) says it holds no packet. Its packets are then counted: all have
// the fixed size and begin alike. 0 when that cannot be done.
uint64_t CountedDataSize(IStorageDevice* pDevice, uint64_t start, uint64_t headerSize, uint64_t dataAt) {
  CRawBlockReader reader(pDevice, start);
  const uint32_t packet = FixedPacketSize(reader, headerSize);
  if (packet == 0) return 0;
  const uint64_t limit = MediaLimit();
  uint64_t size = kDataHeaderBytes;
  for (;;) {
    const uint64_t at = SaturatingAdd(dataAt, size);
    if (at > limit) break;
    uint8_t head[3];
    if (ReadCarvedBytes(reader, at, head, 3) != 3 || std::memcmp(head, kPacketStart, 3) != 0) break;
    size += packet;
  }
  return size > kDataHeaderBytes ? size : 0;
}

}  // namespace

BOOL FileASFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (std::memcmp(p, kHeaderObject, 16) != 0) return 0;
  pInfo->SetTypeId(kTypeASF);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileASFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  const uint32_t sectorSize = pDevice->GetSectorSize();
  if (sectorSize < 24) return 0;
  const uint64_t total = pDevice->GetTotalSectors();
  const uint64_t start = pInfo->GetStart();
  // Room for two sectors: an object header that crosses a sector's end is read whole.
  std::vector<uint8_t> buffer(size_t{2} * sectorSize);
  const uint64_t limit = MediaLimit();
  uint64_t sectorsPerRead = 1;
  uint64_t offset = 0;
  const uint8_t* const objects[3] = {kHeaderObject, kDataObject, kSimpleIndexObject};
  for (int object = 0; object < 3; ++object) {
    const bool optional = object == 2;
    const uint64_t within = offset % sectorSize;
    if (within + 24 > sectorSize) sectorsPerRead = 2;
    const uint64_t first = start + offset / sectorSize;
    bool read = first >= start && first < total && sectorsPerRead <= total - first &&
                first <= static_cast<uint64_t>(INT64_MAX);
    if (read) {
      read = pDevice->ReadSectors(buffer.data(), static_cast<int64_t>(first), static_cast<int64_t>(sectorsPerRead)) != 0;
    }
    if (!read) {
      // An index that cannot be read (past the device end, say) ends the file at the data.
      if (optional) break;
      return 0;
    }
    const uint8_t* header = buffer.data() + within;
    if (std::memcmp(header, objects[object], 16) != 0) {
      if (optional) break;
      return 0;
    }
    uint64_t objectSize = nvk::ByteReader(buffer.data(), buffer.size()).U64(within + 16);
    if (object == 1 && objectSize <= kDataHeaderBytes) {
      const uint64_t counted = CountedDataSize(pDevice, start, offset, offset);
      if (counted != 0) objectSize = counted;
    }
    offset = SaturatingAdd(offset, objectSize);
    if (offset > limit) {
      if (offset > (uint64_t{100} << 32)) offset = uint64_t{1} << 32;
      break;
    }
  }
  if (offset == 0) return 0;
  pInfo->SetSize(CapToMediaLimit(offset));
  return 1;
}

void FileASFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x30);
}

IRawFileAnalyser* NewFileASFAnalyser() { return new FileASFAnalyser(); }
