/*
 * Recognises a raw image by its 16-byte signature, then gets the length by searching up to 20 MiB
 * for a 144-byte record holding four camera texts. The search scans the block reader's spans for
 * "Hi" and checks each candidate in the span, or through a two-sector buffer when the span ends
 * too soon. That buffer is a member and outlives a call, so each end search empties it first.
 */
#include "raw/analysers/FileCRWAnalyser.h"

#include <algorithm>
#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {
constexpr uint64_t kCrwSearch = 0x1400000;
constexpr size_t kWindow = 144;
const char kText0[] = "High definition CCD image";
const char kText32[] = "CRW:High definition CCD image";
const char kText122[] = "Canon";
const char kText128[] = "Canon PowerShot";

// Needs 144 readable bytes at w, since the last text ends at byte 143. The "- 1" leaves out each
// literal's closing zero.
bool WindowMatches(const uint8_t* w) {
  return std::memcmp(w, kText0, sizeof kText0 - 1) == 0 && std::memcmp(w + 32, kText32, sizeof kText32 - 1) == 0 &&
         std::memcmp(w + 122, kText122, sizeof kText122 - 1) == 0 &&
         std::memcmp(w + 128, kText128, sizeof kText128 - 1) == 0;
}
}  // namespace

BOOL FileCRWAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "II\x1A\0\0\0HEAPCCDR\x02\0", 16) != 0) return 0;
  pInfo->SetTypeId(kTypeCRW);
  return 1;
}

const uint8_t* FileCRWAnalyser::ReadWindow(int64_t a, IStorageDevice* pDevice) {
  const uint32_t ss = pDevice->GetSectorSize();
  if (ss == 0 || a < 0) return nullptr;
  // The buffer follows the device's sector size, which may change from one device to the next.
  if (bufferSectorSize != ss) {
    buffer.assign(2 * size_t{ss}, 0);
    bufferSectorSize = ss;
    bufferSectors = 0;
  }
  const uint64_t ua = static_cast<uint64_t>(a);
  const uint64_t first = ua / ss;
  const uint64_t within = ua % ss;
  // With 512-byte sectors, a window at byte 400 of its sector ends at 544 and needs two.
  const uint32_t need = within + kWindow > ss ? 2 : 1;
  // Neighbouring candidates often share sectors, so a window wholly inside the held ones is served
  // without a read.
  if (bufferSectors != 0 && first >= bufferFirst && (first - bufferFirst) * ss + within + kWindow <= bufferSectors * uint64_t{ss}) {
    return buffer.data() + (first - bufferFirst) * ss + within;
  }
  // Marked empty before the read, so a failed read cannot leave overwritten bytes passing as the
  // old sectors.
  bufferSectors = 0;
  const uint64_t total = pDevice->GetTotalSectors();
  if (first >= total || total - first < need) return nullptr;
  const uint32_t take = std::min<uint64_t>(2, total - first) >= 2 ? 2 : need;
  if (pDevice->ReadSectors(buffer.data(), static_cast<int64_t>(first), take) == 0) return nullptr;
  bufferFirst = first;
  bufferSectors = take;
  // The pointer leads into the member buffer, so it holds only until the next call.
  return buffer.data() + within;
}

BOOL FileCRWAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  const uint32_t ss = pDevice->GetSectorSize();
  if (ss == 0) return 0;
  // The held sectors may come from another device, and nothing in the buffer records which.
  bufferSectors = 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  // This length stands when no record is found; the method still returns 1.
  uint64_t size = kCrwSearch;
  // The search runs over the block reader's spans for the first text; each candidate's window
  // is then checked whole. A device that ends before the texts ends the search as "not found".
  uint64_t offset = 16;
  bool found = false;
  uint64_t at = 0;
  while (offset <= kCrwSearch && !found) {
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset, &valid);
    if (p == nullptr || valid == 0) break;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(valid, kCrwSearch - offset + 1));
    // When the search limit cuts n below valid, one more byte is scanned so that a pair starting
    // at the last allowed offset is seen.
    const size_t scan = std::min<size_t>(n + 1, valid);
    size_t i = FindBytePair(p, scan, 'H', 'i');
    while (i < n) {
      const uint64_t cand = offset + i;
      // The window is compared in the span when the span holds it, else read through the buffer.
      const uint8_t* w = nullptr;
      if (i + kWindow <= valid) {
        if (std::memcmp(p + i, kText0, sizeof kText0 - 1) == 0) w = p + i;
      } else {
        // The file's start is a sector number, so it is multiplied by the sector size to give a
        // device byte address.
        w = ReadWindow(static_cast<int64_t>(pInfo->GetStart() * ss + cand), pDevice);
      }
      if (w != nullptr && WindowMatches(w)) {
        found = true;
        at = cand;
        break;
      }
      // Since i < n and scan is at least n, the remaining length cannot drop below zero.
      i = i + 1 + FindBytePair(p + i + 1, scan - i - 1, 'H', 'i');
    }
    offset += n;
  }
  if (found) {
    uint64_t sectors = (at + ss - 1) / ss;
    const uint64_t total = pDevice->GetTotalSectors();
    const uint64_t left = total > pInfo->GetStart() ? total - pInfo->GetStart() : 0;
    // The length never runs past the device's last sector.
    if (sectors > left) sectors = left;
    size = sectors * ss;
  }
  pInfo->SetSize(size);
  return 1;
}
