#include "raw/analysers/FileGZAnalyser.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint8_t kGzipHead[3] = {0x1F, 0x8B, 0x08};

class Inflater {
 public:
  Inflater() { ok = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream stream{};
  bool ok = false;
};

// How inflating one member went: `end` is where its deflate stream and 8-byte trailer ended
// (whole), or where inflation stopped (not whole: damaged data, the device end or an unreadable
// block, the limit, the output budget).
struct Member {
  uint64_t end = 0;
  bool whole = false;
};

// Inflates the gzip member that starts at `offset`; zlib checks the trailer's CRC and length.
Member InflateMember(CRawBlockReader& reader, uint64_t offset, uint64_t limit, uint64_t* outputLeft) {
  Member m;
  m.end = offset;
  Inflater z;
  if (!z.ok) return m;
  static thread_local std::unique_ptr<Bytef[]> sink(new Bytef[1 << 16]);
  const uint64_t block = reader.GetBlockSize();
  uint64_t pos = offset;
  for (;;) {
    if (pos >= limit) {
      m.end = limit;
      return m;
    }
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(pos, &valid);
    if (p == nullptr || valid == 0) {
      m.end = pos;
      return m;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>({valid, block - pos % block, limit - pos}));
    z.stream.next_in = const_cast<Bytef*>(p);
    z.stream.avail_in = static_cast<uInt>(take);
    while (z.stream.avail_in > 0) {
      z.stream.next_out = sink.get();
      z.stream.avail_out = 1 << 16;
      const int rc = inflate(&z.stream, Z_NO_FLUSH);
      const uint64_t produced = (1 << 16) - z.stream.avail_out;
      m.end = pos + (take - z.stream.avail_in);
      if (produced > *outputLeft) return m;
      *outputLeft -= produced;
      if (rc == Z_STREAM_END) {
        m.whole = true;
        return m;
      }
      if (rc != Z_OK) return m;
    }
    pos += take;
  }
}

}  // namespace

BOOL FileGZAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (std::memcmp(p, kGzipHead, 3) != 0) return 0;
  // The top three flag bits are reserved: every gzip reader refuses a member that sets one, so
  // such bytes are no gzip file (else each would be carved at the size limit).
  if ((p[3] & 0xE0) != 0) return 0;
  pInfo->SetTypeId(kTypeGZ);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileGZAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  const uint64_t limit = SizeLimit();
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  // However well it compresses, no search inflates more than ten times the size limit.
  uint64_t outputLeft = MediaLimit();
  const Member first = InflateMember(reader, 0, limit, &outputLeft);
  if (!first.whole) {
    // A header whose data does not inflate is a chance match (inside a picture, an archive) or
    // what is left of a damaged stream: no file, unless a good stretch did inflate; that much is
    // carved and marked unconfirmed. Never the size limit for data that was not read.
    if (first.end < kLeastPartialBytes) return 0;
    pInfo->SetSize(first.end);
    pInfo->SetEndUnconfirmed(true);
    return 1;
  }
  uint64_t end = first.end;
  // Members that follow at once belong to the same file (cat a.gz b.gz); a damaged one does not.
  for (;;) {
    uint8_t head[3];
    if (ReadCarvedBytes(reader, end, head, 3) != 3 || std::memcmp(head, kGzipHead, 3) != 0) break;
    const Member next = InflateMember(reader, end, limit, &outputLeft);
    if (!next.whole) break;
    end = next.end;
  }
  pInfo->SetSize(end);
  return 1;
}

void FileGZAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x1F);
}

IRawFileAnalyser* NewFileGZAnalyser() { return new FileGZAnalyser(); }
