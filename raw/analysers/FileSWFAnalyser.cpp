#include "raw/analysers/FileSWFAnalyser.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

// A plain movie's tags, after the header's frame rectangle, rate and count, each a 16-bit code
// and length (a 32-bit length after a short length of 63), run to an End tag (code 0) that
// closes the movie at its stated length.
bool TagsReachEnd(CRawBlockReader& reader, uint64_t length) {
  uint8_t bits = 0;
  if (ReadCarvedBytes(reader, 8, &bits, 1) != 1) return false;
  const uint64_t rectBytes = (5 + 4 * uint64_t{static_cast<uint8_t>(bits >> 3)} + 7) / 8;
  uint64_t pos = 8 + rectBytes + 4;
  while (pos + 2 <= length) {
    uint8_t head[6] = {};
    const size_t got = ReadCarvedBytes(reader, pos, head, sizeof head);
    if (got < 2) return false;
    const nvk::ByteReader tag(head, got);
    const uint16_t codeAndLength = tag.U16(0);
    uint64_t size = codeAndLength & 0x3F;
    uint64_t headSize = 2;
    if (size == 0x3F) {
      if (got < 6) return false;
      size = tag.U32(2);
      headSize = 6;
    }
    pos = SaturatingAdd(pos, headSize + size);
    if ((codeAndLength >> 6) == 0) return pos == length;
  }
  return false;
}

class Inflater {
 public:
  Inflater() { ok = inflateInit(&stream) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream stream{};
  bool ok = false;
};

// A compressed movie's zlib stream, after the 8-byte header, inflates to the stated length less
// that header, and ends there.
bool StreamInflatesTo(CRawBlockReader& reader, uint64_t length) {
  if (length < 8) return false;
  Inflater z;
  if (!z.ok) return false;
  static thread_local std::unique_ptr<Bytef[]> sink(new Bytef[1 << 16]);
  const uint64_t want = length - 8;
  const uint64_t block = reader.GetBlockSize();
  // zlib's own framing adds a few bytes per stored block to data that does not compress.
  const uint64_t inputLimit =
      std::min(SaturatingAdd(SaturatingAdd(length, length / 64), 1024), MediaLimit());
  uint64_t pos = 8;
  while (pos < inputLimit) {
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(pos, &valid);
    if (p == nullptr || valid == 0) return false;
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>({valid, block - pos % block, inputLimit - pos}));
    z.stream.next_in = const_cast<Bytef*>(p);
    z.stream.avail_in = static_cast<uInt>(take);
    while (z.stream.avail_in > 0) {
      z.stream.next_out = sink.get();
      z.stream.avail_out = 1 << 16;
      const int rc = inflate(&z.stream, Z_NO_FLUSH);
      if (z.stream.total_out > want) return false;
      if (rc == Z_STREAM_END) return z.stream.total_out == want;
      if (rc != Z_OK) return false;
    }
    pos += take;
  }
  return false;
}

}  // namespace

BOOL FileSWFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  if (!Equals(p, "FWS", 3) && !Equals(p, "CWS", 3)) return 0;
  // For a compressed movie this is the length after decompression, which is what is carved.
  const uint32_t length = sector.U32(4);
  if (length == 0) return 0;
  pInfo->SetTypeId(length >= 0x6400000 ? kTypeMPG : kTypeSWF);
  // The end search checks the tags or the compressed stream against the stated length.
  pInfo->SetSize(0);
  return 1;
}

BOOL FileSWFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t head[8];
  if (ReadCarvedBytes(reader, 0, head, sizeof head) != sizeof head) return 0;
  // For a compressed movie this is the length after decompression, which is what is carved.
  const uint64_t length = nvk::ByteReader(head, sizeof head).U32(4);
  if (length == 0) return 0;
  pInfo->SetSize(CapToLimit(length));
  const bool holds = length <= SizeLimit() && (head[0] == 'F' ? TagsReachEnd(reader, length)
                                                              : StreamInflatesTo(reader, length));
  if (!holds) pInfo->SetEndUnconfirmed(true);
  return 1;
}

void FileSWFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('F');
  accepted.set('C');
}

IRawFileAnalyser* NewFileSWFAnalyser() { return new FileSWFAnalyser(); }
