#include "raw/analysers/FileTARAnalyser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/EndSearchMemo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {
constexpr uint64_t kTarBlock = 512;
// tar writes whole records of twenty blocks, the last one padded with zeros after the two end
// blocks.
constexpr uint64_t kTarRecord = 20 * kTarBlock;

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The last walk of an archive: where its member headers stand, so that the hit of a member
// header inside it (every member's header carries the magic) is answered without a walk of its
// own. Without it an archive of n members is walked n times.
class TarWalk : public nvk::raw::EndSearchState {
 public:
  uint64_t first = 0;             // device byte of the archive's first header
  std::vector<uint64_t> headers;  // device bytes of its member headers, ascending
  uint64_t end = 0;               // device byte where the walk ended
  bool confirmed = false;         // the two end blocks were there
};

const char kTarWalkKind = 0;

}  // namespace

uint64_t ParseTarOctal(const uint8_t* field) {
  uint64_t value = 0;
  for (int i = 0; i < 11; ++i) {
    const uint8_t c = field[i];
    value = value * 8 + ((c >= '0' && c <= '9') ? static_cast<uint64_t>(c - '0') : 0);
  }
  return value;
}

bool IsTarMemberHeader(const uint8_t* header) {
  if (std::memcmp(header + 257, "ustar", 5) != 0) return false;
  // The checksum: octal digits after optional blanks, ended by a NUL or a blank; the sum of the
  // header's bytes with the field itself taken as blanks (old writers summed signed bytes).
  uint64_t stated = 0;
  int i = 148;
  while (i < 156 && header[i] == ' ') ++i;
  int digits = 0;
  for (; i < 156 && header[i] >= '0' && header[i] <= '7'; ++i, ++digits)
    stated = stated * 8 + (header[i] - '0');
  if (digits == 0 || (i < 156 && header[i] != 0 && header[i] != ' ')) return false;
  int64_t sumUnsigned = 0;
  int64_t sumSigned = 0;
  for (int k = 0; k < 512; ++k) {
    const uint8_t b = (k >= 148 && k < 156) ? ' ' : header[k];
    sumUnsigned += b;
    sumSigned += static_cast<int8_t>(b);
  }
  return static_cast<int64_t>(stated) == sumUnsigned || static_cast<int64_t>(stated) == sumSigned;
}

BOOL FileTARAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (!IsTarMemberHeader(p)) return 0;
  pInfo->SetTypeId(kTypeTAR);
  return 1;
}

BOOL FileTARAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pDevice == nullptr) return 0;
  const uint64_t sectorSize = pDevice->GetSectorSize() != 0 ? pDevice->GetSectorSize() : 512;
  if (pInfo->GetStart() > UINT64_MAX / sectorSize) return 0;
  const uint64_t first = pInfo->GetStart() * sectorSize;
  std::unique_ptr<nvk::raw::EndSearchState> local;
  nvk::raw::EndMarkerMemo* memo = nvk::raw::CurrentEndMarkerMemo();
  std::unique_ptr<nvk::raw::EndSearchState>& slot =
      memo != nullptr ? memo->State(&kTarWalkKind, pDevice, static_cast<uint32_t>(sectorSize))
                      : local;
  if (auto* last = static_cast<TarWalk*>(slot.get());
      last != nullptr && first > last->first && first < last->end &&
      std::binary_search(last->headers.begin(), last->headers.end(), first)) {
    // A member header of the archive walked last: the walk from here would take the same steps.
    pInfo->SetSize(last->end - first);
    if (!last->confirmed) pInfo->SetEndUnconfirmed(true);
    return 1;
  }
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t header[512];
  if (!ReadExact(reader, 0, header, sizeof header) || !IsTarMemberHeader(header)) return 0;
  auto walk = std::make_unique<TarWalk>();
  walk->first = first;
  const uint64_t limit = SizeLimit();
  uint64_t offset = 0;
  bool confirmed = false;
  for (;;) {
    if (IsTarMemberHeader(header)) {
      walk->headers.push_back(first + offset);
      const uint64_t size = ParseTarOctal(header + 124);
      // Tar pads to its own 512-byte blocks, whatever the device's sector size.
      const uint64_t padded = (size + kTarBlock - 1) / kTarBlock * kTarBlock;
      if (padded > limit || offset + kTarBlock > limit - padded) {
        offset = std::min(limit, offset + kTarBlock + padded);
        break;
      }
      offset += kTarBlock + padded;
      if (!ReadExact(reader, offset, header, sizeof header)) break;
      continue;
    }
    // The archive's end is two zero blocks; anything else after a member is what followed an
    // archive that was cut short (or lies in pieces): the members so far are all there is.
    if (!AllZero(header, sizeof header)) break;
    if (!ReadExact(reader, offset + kTarBlock, header, sizeof header) ||
        !AllZero(header, sizeof header))
      break;
    confirmed = true;
    offset += 2 * kTarBlock;
    // The rest of the last record, when it is zeros as tar wrote it.
    const uint64_t record = (offset + kTarRecord - 1) / kTarRecord * kTarRecord;
    uint64_t padEnd = offset;
    while (padEnd < record && padEnd < limit && ReadExact(reader, padEnd, header, sizeof header) &&
           AllZero(header, sizeof header)) {
      padEnd += kTarBlock;
    }
    if (padEnd == record) offset = record;
    break;
  }
  pInfo->SetSize(offset);
  if (!confirmed) pInfo->SetEndUnconfirmed(true);
  walk->end = first + offset;
  walk->confirmed = confirmed;
  slot = std::move(walk);
  return 1;
}
