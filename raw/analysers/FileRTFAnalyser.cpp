#include "raw/analysers/FileRTFAnalyser.h"

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "model/scan/RawFileInfo.h"
#include "raw/EndSearchMemo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

// The bytes a control symbol or word that begins with a backslash covers, and for "\binN" the N
// bytes of data that follow it, from the bytes after the backslash (`got` of them, fewer only at
// the device end). 0 when there is no byte after the backslash or it is NUL (both end the count
// there).
uint64_t EscapeLength(const uint8_t* t, size_t got) {
  if (got == 0 || t[0] == 0) return 0;
  if (got < 4 || std::memcmp(t, "bin", 3) != 0 || t[3] < '0' || t[3] > '9') return 2;
  uint64_t n = 0;
  size_t i = 3;
  for (; i < got && t[i] >= '0' && t[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(t[i] - '0');
    // Beyond any carved size already: no need to read more digits.
    if (n > SizeLimit()) break;
  }
  // A space after the number delimits the control word and belongs to it.
  if (i < got && t[i] == ' ') ++i;
  return 1 + i + n;
}

constexpr size_t kEscapeWindow = 32;

// The bytes the brace count acts on; runs of any other byte are passed over.
constexpr std::array<bool, 256> kCountedBytes = [] {
  std::array<bool, 256> t{};
  t['{'] = t['}'] = t['\\'] = t[0] = true;
  return t;
}();

}  // namespace

BOOL FileRTFAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  if (std::memcmp(pSector, "{\\rtf", 5) != 0) return 0;
  pInfo->SetTypeId(kTypeRTF);
  return 1;
}

void FileRTFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { AcceptOnly(accepted, {'{'}); }

namespace {

// The brace count of one stretch of the device, shared by the documents it passes: a document
// whose "{\rtf" begins a sector where the count reads an opening brace is counted along with the
// one the count began at, from the depth it met it at; it ends where the count comes back to that
// depth (the braces between are the same bytes, read the same way). So a region is counted once
// per scan however many headers lie in it, not once per header.
class RtfBraceCount : public nvk::raw::EndSearchState {
 public:
  struct Open {
    uint64_t hit = 0;   // offset of the document's "{" from the first one's
    int64_t depth = 0;  // the count before its "{"
  };
  struct Result {
    uint64_t size = 0;
    BOOL found = 0;
    bool closed = false;  // by the document's last brace
  };
  uint64_t origin = 0;  // sector of the document the count began at
  uint64_t pos = 4;     // next offset to read
  int64_t depth = 1;
  bool ended = false;  // a NUL or a lone backslash ended every document still open
  std::deque<Open> open;
  std::map<uint64_t, Result> done;

  void EndAll(uint64_t at, BOOL found) {
    for (const Open& o : open) done[o.hit] = Result{at - o.hit, found};
    open.clear();
    ended = true;
  }
};

const char kRtfCountKind = 0;
constexpr uint64_t kHeadBytes = 4;

}  // namespace

BOOL FileRTFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  const uint32_t sectorSize = pDevice->GetSectorSize() != 0 ? pDevice->GetSectorSize() : 512;
  std::unique_ptr<nvk::raw::EndSearchState> local;
  nvk::raw::EndMarkerMemo* memo = nvk::raw::CurrentEndMarkerMemo();
  std::unique_ptr<nvk::raw::EndSearchState>& slot =
      memo != nullptr ? memo->State(&kRtfCountKind, pDevice, sectorSize) : local;
  auto* count = static_cast<RtfBraceCount*>(slot.get());
  const uint64_t start = pInfo->GetStart();
  uint64_t target = 0;
  bool known = false;
  if (count != nullptr && start >= count->origin &&
      start - count->origin <= UINT64_MAX / sectorSize) {
    target = (start - count->origin) * sectorSize;
    known = count->done.count(target) != 0;
    for (const RtfBraceCount::Open& o : count->open) known = known || o.hit == target;
  }
  if (!known) {
    CRawBlockReader first(pDevice, start);
    if (first.GetAt(0) == nullptr) return 0;
    slot = std::make_unique<RtfBraceCount>();
    count = static_cast<RtfBraceCount*>(slot.get());
    count->origin = start;
    count->open.push_back(RtfBraceCount::Open{0, 0});
    target = 0;
  }
  CRawBlockReader reader(pDevice, count->origin);
  const uint64_t limit = SizeLimit();
  const uint64_t blockSize = reader.GetBlockSize();
  auto answer = [&]() -> BOOL {
    const RtfBraceCount::Result r = count->done[target];
    // Hits come in ascending order: the documents before this one are asked no more.
    count->done.erase(count->done.begin(), count->done.find(target));
    pInfo->SetSize(r.size);
    // Only the last brace confirms the end: a NUL, a stray backslash or the limit may lie
    // anywhere in a cut or fragmented document.
    if (!r.closed) pInfo->SetEndUnconfirmed(true);
    return r.found;
  };
  for (;;) {
    // Documents whose count reached the limit end there.
    while (!count->open.empty() && count->pos - count->open.front().hit >= limit) {
      count->done[count->open.front().hit] = RtfBraceCount::Result{limit, 1};
      count->open.pop_front();
    }
    if (count->done.count(target) != 0) return answer();
    if (count->open.empty() || count->ended) return 0;
    const uint64_t offset = count->pos;
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset, &valid);
    if (p == nullptr) {
      // Unreadable here (or stopped): this document ends here; a later one tries again.
      pInfo->SetSize(offset - target);
      pInfo->SetEndUnconfirmed(true);
      return 0;
    }
    const uint64_t toLimit = limit - (offset - count->open.front().hit);
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>({valid, blockSize - offset % blockSize, toLimit}));
    // Bytes from offset: `advance` once the span is used up or an escape reaches past it.
    uint64_t advance = n;
    // The next offset four bytes into a sector: where a document that begins that sector starts
    // its own count (after "{\\rt"). Met there, the count reads what that document's would.
    uint64_t mark = offset + (sectorSize + kHeadBytes - offset % sectorSize) % sectorSize;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = offset + i;
      if (at == mark) {
        mark += sectorSize;
        uint8_t head[kHeadBytes];
        if (at > kHeadBytes && i >= kHeadBytes) {
          std::memcpy(head, p + i - kHeadBytes, kHeadBytes);
        } else if (at > kHeadBytes) {
          CopyBytes(reader, at - kHeadBytes, head, kHeadBytes);
          p = reader.GetSpan(offset, &valid);
          if (p == nullptr) {
            advance = i;
            break;
          }
        }
        if (at > kHeadBytes && std::memcmp(head, "{\\rt", kHeadBytes) == 0 && p[i] == 'f') {
          count->open.push_back(RtfBraceCount::Open{at - kHeadBytes, count->depth - 1});
        }
      } else if (at > mark) {
        mark = at + (sectorSize + kHeadBytes - at % sectorSize) % sectorSize;
      }
      const uint8_t c = p[i];
      if (!kCountedBytes[c]) continue;
      if (c == '{') {
        ++count->depth;
      } else if (c == '}') {
        --count->depth;
        while (!count->open.empty() && count->open.back().depth >= count->depth) {
          count->done[count->open.back().hit] =
              RtfBraceCount::Result{at + 1 - count->open.back().hit, 1, true};
          count->open.pop_back();
        }
      } else if (c == 0) {
        count->EndAll(at, 0);
        advance = i;
        break;
      } else if (c == '\\') {
        // A backslash escapes the byte after it (so "\{" and "\}" are text), and "\binN" is
        // followed by N bytes of raw data that may hold any byte.
        uint64_t skip = 0;
        if (i + 1 + kEscapeWindow <= valid) {
          skip = EscapeLength(p + i + 1, kEscapeWindow);
        } else {
          uint8_t t[kEscapeWindow];
          skip = EscapeLength(t, CopyBytes(reader, at + 1, t, sizeof t));
          p = nullptr;  // the copy may have refilled the buffer
        }
        if (skip == 0) {
          count->EndAll(at + 1, 0);
          advance = i;
          break;
        }
        if (p != nullptr && skip < n - i) {
          i += static_cast<size_t>(skip) - 1;
          continue;
        }
        advance = i + skip;
        break;
      }
    }
    nvk::raw::AddEndMarkerBytesSearched(std::min<uint64_t>(advance, n));
    count->pos = advance > UINT64_MAX - offset ? UINT64_MAX : offset + advance;
  }
}
