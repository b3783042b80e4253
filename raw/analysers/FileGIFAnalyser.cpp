#include "raw/analysers/FileGIFAnalyser.h"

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

// The image descriptors the walks of one scan stood on, in device bytes, ascending, one chain of
// them a kind of walk (a GIF89a walk skips extensions while it looks for the next descriptor, a
// GIF87a walk does not). From a descriptor on, a walk takes the same steps whichever header it
// began at: a walk that reaches a descriptor of the chain goes on from the chain's last one.
// Without it a disk with a GIF header in every sector (each walk running on through the
// descriptors of all the later ones) is walked once per sector.
class GifWalks : public nvk::raw::EndSearchState {
 public:
  std::vector<uint64_t> chain[2];
};

const char kGifWalkKind = 0;

}  // namespace

BOOL FileGIFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "GIF87a", 6) != 0 && std::memcmp(p, "GIF89a", 6) != 0) return 0;
  pInfo->SetTypeId(kTypeGIF);
  return 1;
}

BOOL FileGIFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pDevice == nullptr) return 0;
  const uint64_t sectorSize = pDevice->GetSectorSize() != 0 ? pDevice->GetSectorSize() : 512;
  if (pInfo->GetStart() > UINT64_MAX / sectorSize / 2) return 0;
  const uint64_t first = pInfo->GetStart() * sectorSize;
  std::unique_ptr<nvk::raw::EndSearchState> local;
  nvk::raw::EndMarkerMemo* memo = nvk::raw::CurrentEndMarkerMemo();
  std::unique_ptr<nvk::raw::EndSearchState>& slot =
      memo != nullptr ? memo->State(&kGifWalkKind, pDevice, static_cast<uint32_t>(sectorSize))
                      : local;
  if (!slot) slot = std::make_unique<GifWalks>();
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  // Erased flash (0xFF) reads as an endless run of full sub-blocks: the walk gives up at the
  // size limit.
  const uint64_t limit = SizeLimit();
  uint8_t h[13];
  if (!ReadExact(reader, 0, h, sizeof h)) return 0;
  const bool v89 = h[4] == '9';
  std::vector<uint64_t>& chain = static_cast<GifWalks*>(slot.get())->chain[v89 ? 1 : 0];
  // This walk's descriptors; spliced onto the chain where it meets it, the chain after the walk.
  std::vector<uint64_t> own;
  bool joined = false;
  struct Keep {
    std::vector<uint64_t>& chain;
    std::vector<uint64_t>& own;
    ~Keep() {
      if (!own.empty()) chain = std::move(own);
    }
  } keep{chain, own};
  uint64_t pos = 13;
  if ((h[10] & 0x80) != 0) pos += 3ull << ((h[10] & 7) + 1);
  auto byteAt = [&reader](uint64_t at, uint8_t* out) {
    const uint8_t* p = reader.GetAt(at);
    if (p == nullptr) return false;
    *out = *p;
    return true;
  };
  uint8_t b = 0;
  if (!byteAt(pos, &b)) return 0;
  for (;;) {
    if (pos > limit) return 0;
    if (b == 0x3B) break;
    // Extensions: introducer, label, sub-blocks, terminator.
    while (b == 0x21) {
      pos += 2;
      if (!byteAt(pos, &b)) return 0;
      while (b != 0) {
        pos += uint64_t{b} + 1;
        if (pos > limit) return 0;
        if (!byteAt(pos, &b)) return 0;
      }
      pos += 1;
      if (!byteAt(pos, &b)) return 0;
    }
    // Resynchronise on the next image descriptor.
    uint64_t j = 0;
    while (b != 0x2C) {
      if (v89 && b == 0x21) {
        uint8_t skip = 0;
        if (!byteAt(pos + j + 2, &skip)) return 0;
        pos += skip;
      }
      if (j >= 1024) return 0;
      ++j;
      uint8_t two[2] = {0, 0xFF};
      if (ReadUpTo(reader, pos + j, two, 2) < 1) return 0;
      b = two[0];
      if (two[0] == 0x3B && two[1] == 0x00) break;
    }
    pos += j;
    if (pos > limit) return 0;
    if (b != 0x2C) continue;
    if (!joined) {
      const auto at = std::lower_bound(chain.begin(), chain.end(), first + pos);
      if (at != chain.end() && *at == first + pos) {
        // An earlier walk stood here: on from its last descriptor.
        own.insert(own.end(), at, chain.end());
        pos = chain.back() - first;
        joined = true;
        if (pos > limit) return 0;
      } else {
        own.push_back(first + pos);
      }
    } else {
      own.push_back(first + pos);
    }
    // Image descriptor: separator, left, top, width, height, packed byte.
    uint8_t d[10];
    if (!ReadExact(reader, pos, d, sizeof d)) return 0;
    pos += 10;
    if ((d[9] & 0x80) != 0) pos += 3ull << ((d[9] & 7) + 1);
    pos += 1;  // LZW minimum code size
    bool ended = byteAt(pos, &b);
    while (ended && b != 0) {
      pos += uint64_t{b} + 1;
      if (pos > limit) return 0;
      ended = byteAt(pos, &b);
    }
    pos += 1;
    if (!byteAt(pos, &b)) break;
  }
  pInfo->SetSize(pos + 1);
  return 1;
}
