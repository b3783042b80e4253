#include "raw/analysers/FileGZAnalyser.h"

#include <zlib.h>

#include <memory>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;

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

// The end of the gzip member that starts at `offset`: zlib inflates it to the end of its deflate
// stream and checks the 8-byte trailer. 0 when the member is damaged, is cut by the device end,
// ends beyond `limit`, or inflates to more than *outputLeft bytes (taken from the budget).
uint64_t MemberEnd(CRawBlockReader& reader, uint64_t offset, uint64_t limit, uint64_t* outputLeft) {
  Inflater z;
  if (!z.ok) return 0;
  static thread_local std::unique_ptr<Bytef[]> sink(new Bytef[1 << 16]);
  const uint64_t block = reader.GetBlockSize();
  uint64_t pos = offset;
  for (;;) {
    if (pos > limit) return 0;
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(pos, &valid);
    if (p == nullptr || valid == 0) return 0;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(valid, block - pos % block));
    z.stream.next_in = const_cast<Bytef*>(p);
    z.stream.avail_in = static_cast<uInt>(take);
    while (z.stream.avail_in > 0) {
      z.stream.next_out = sink.get();
      z.stream.avail_out = 1 << 16;
      const int rc = inflate(&z.stream, Z_NO_FLUSH);
      const uint64_t produced = (1 << 16) - z.stream.avail_out;
      if (produced > *outputLeft) return 0;
      *outputLeft -= produced;
      if (rc == Z_STREAM_END) {
        const uint64_t end = pos + (take - z.stream.avail_in);
        return end <= limit ? end : 0;
      }
      if (rc != Z_OK) return 0;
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
  pInfo->SetTypeId(29);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileGZAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  const uint64_t limit = SizeLimit();
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  // However well it compresses, no search inflates more than ten times the size limit.
  uint64_t outputLeft = MediaLimit();
  uint64_t end = MemberEnd(reader, 0, limit, &outputLeft);
  if (end == 0) {
    // Damaged, cut, or longer than the limit: carved at the limit, as without a search.
    pInfo->SetSize(limit);
    return 1;
  }
  // Members that follow at once belong to the same file (cat a.gz b.gz); a damaged one does not.
  for (;;) {
    uint8_t head[3];
    if (ReadCarvedBytes(reader, end, head, 3) != 3 || std::memcmp(head, kGzipHead, 3) != 0) break;
    const uint64_t next = MemberEnd(reader, end, limit, &outputLeft);
    if (next == 0) break;
    end = next;
  }
  pInfo->SetSize(end);
  return 1;
}

void FileGZAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x1F);
}

IRawFileAnalyser* NewFileGZAnalyser() { return new FileGZAnalyser(); }
