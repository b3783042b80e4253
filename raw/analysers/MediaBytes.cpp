#include "raw/analysers/MediaBytes.h"

#include "raw/RawBlockReader.h"

namespace nvk::raw::media {

size_t ReadCarvedBytes(CRawBlockReader& reader, uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (offset > UINT64_MAX - done) break;
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset + done, &valid);
    if (p == nullptr || valid == 0) break;
    // Only the bytes of this block: the overlap sector belongs to the next one.
    const uint64_t block = reader.GetBlockSize();
    const uint64_t inBlock = block - (offset + done) % block;
    const size_t take = static_cast<size_t>(std::min<uint64_t>({valid, inBlock, n - done}));
    std::memcpy(out + done, p, take);
    done += take;
  }
  return done;
}

}  // namespace nvk::raw::media
