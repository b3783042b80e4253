#include "raw/analysers/FileASFAnalyser.h"

#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/MediaBytes.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::media;

namespace {

constexpr uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                       0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kDataObject[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr uint8_t kSimpleIndexObject[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                                            0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};

}  // namespace

BOOL FileASFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (std::memcmp(p, kHeaderObject, 16) != 0) return 0;
  pInfo->SetTypeId(6);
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
    offset = SaturatingAdd(offset, Le64(header + 16));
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
