#include "raw/analysers/FileTARAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {
constexpr uint64_t kTarBlock = 512;
bool HasMagic(const uint8_t* header) { return std::memcmp(header + 257, "ustar", 5) == 0; }
}  // namespace

uint64_t ParseTarOctal(const uint8_t* field) {
  uint64_t value = 0;
  for (int i = 0; i < 11; ++i) {
    const uint8_t c = field[i];
    value = value * 8 + ((c >= '0' && c <= '9') ? static_cast<uint64_t>(c - '0') : 0);
  }
  return value;
}

BOOL FileTARAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (!HasMagic(p)) return 0;
  pInfo->SetTypeId(kTypeTAR);
  return 1;
}

BOOL FileTARAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t header[512];
  if (!ReadExact(reader, 0, header, sizeof header)) return 0;
  const uint64_t limit = SizeLimit();
  uint64_t offset = 0;
  for (;;) {
    const bool magic = HasMagic(header);
    if (header[0] >= 33 && header[0] <= 127 && !magic) {
      if (offset == 0) return 0;
      break;
    }
    offset += kTarBlock;
    const uint64_t size = ParseTarOctal(header + 124);
    // Folders and empty members have size 0 and are followed by more members; the zero block
    // at the archive's end has no magic and ends the walk.
    if (size == 0 && !magic) break;
    // Tar pads to its own 512-byte blocks, whatever the device's sector size.
    const uint64_t padded = (size + kTarBlock - 1) / kTarBlock * kTarBlock;
    if (padded > limit || offset > limit - padded) break;
    offset += padded;
    if (!ReadExact(reader, offset, header, sizeof header)) break;
  }
  pInfo->SetSize(offset);
  return 1;
}
