// Decompressing 1 MiB blocks through our wrappers against each library's one-shot call
// (uncompress, BZ2_bzBuffToBuffDecompress, the SDK's LzmaDecode); target: the wrappers reach at
// least 0.9 of the one-shot throughput. Also reports the LZMA compressor's thread hand-off:
// the same block compressed with one large output area and with 4 KiB areas.
#include <bzlib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <lzma/LzmaDec.h>
}

#include "platform/codec/Compressor.h"
#include "tests/platform/codec/CodecTesting.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;

void* SdkAlloc(void*, size_t n) { return std::malloc(n); }
void SdkFree(void*, void* p) { std::free(p); }
ISzAlloc g_alloc = {SdkAlloc, SdkFree};

template <typename F>
double Best(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto a = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - a).count());
  }
  return best;
}

// Blocks that look like what disk images hold: text, a mix of text and noise, and zeros.
std::vector<std::string> Blocks() {
  using namespace nvk::test::codec;
  std::vector<std::string> out;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    out.push_back(WordText(seed, kBlock));
    std::string mix = WordText(seed + 10, kBlock / 2) + RandomBytes(seed, kBlock / 4);
    mix.resize(kBlock, '\0');
    out.push_back(mix);
  }
  return out;
}

bool OneShot(int id, const std::string& in, std::vector<uint8_t>& out) {
  switch (id) {
    case COMPRESSOR_ZLIB: {
      uLongf n = out.size();
      return uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(in.data()), in.size()) == Z_OK && n == kBlock;
    }
    case COMPRESSOR_BZIP2: {
      unsigned n = static_cast<unsigned>(out.size());
      return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n, const_cast<char*>(in.data()),
                                        static_cast<unsigned>(in.size()), 0, 0) == BZ_OK && n == kBlock;
    }
    default: {
      SizeT n = out.size(), srcLen = in.size() - LZMA_PROPS_SIZE;
      ELzmaStatus status;
      return LzmaDecode(out.data(), &n, reinterpret_cast<const Byte*>(in.data()) + LZMA_PROPS_SIZE, &srcLen,
                        reinterpret_cast<const Byte*>(in.data()), LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                        &g_alloc) == SZ_OK && n == kBlock;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::printf("usage: %s run\n  decompresses 1 MiB blocks of bzip2, zlib and LZMA through the wrappers and\n"
                "  through the libraries' one-shot calls, and times the LZMA compressor's hand-off\n", argv[0]);
    return 0;
  }
  const std::vector<std::string> plain = Blocks();
  const char* const names[] = {"", "bzip2", "zlib", "lzma"};
  std::vector<uint8_t> out(kBlock);
  for (int id : {COMPRESSOR_BZIP2, COMPRESSOR_ZLIB, COMPRESSOR_LZMA}) {
    std::vector<std::string> packed;
    for (const std::string& p : plain) packed.push_back(nvk::test::codec::CompressBlock(id, p, 2 * kBlock).bytes);
    IDecompressor* d = CreateDecompressor(id);
    auto viaWrapper = [&] {
      for (const std::string& s : packed) {
        d->Init();
        d->SetInput(s.data(), static_cast<uint32_t>(s.size()));
        d->SetOutput(out.data(), static_cast<uint32_t>(out.size()));
        if (d->Decompress() != DecompressStreamEndCode(id) || d->GetAvailOut() != 0) std::abort();
        d->End();
      }
    };
    auto viaOneShot = [&] {
      for (const std::string& s : packed) {
        if (!OneShot(id, s, out)) std::abort();
      }
    };
    // Alternating rounds, best of each: a busy machine disturbs both alike.
    double wrapper = 1e300, oneShot = 1e300;
    for (int round = 0; round < 7; ++round) {
      wrapper = std::min(wrapper, Best(1, viaWrapper));
      oneShot = std::min(oneShot, Best(1, viaOneShot));
    }
    DestroyDecompressor(d);
    const double mb = plain.size() * kBlock / 1e6;
    std::printf("%-5s  wrapper %8.1f MB/s  one-shot %8.1f MB/s  ratio %.2f (target >= 0.90)\n", names[id], mb / wrapper,
                mb / oneShot, oneShot / wrapper);
  }
  // The LZMA compressor hands control between the caller and its worker for every output area.
  const std::string& block = plain[1];
  for (size_t area : {size_t{2} * kBlock, size_t{65536}, size_t{4096}}) {
    CLZMACompressor c;
    size_t bytes = 0;
    const double t = Best(2, [&] { bytes = nvk::test::codec::CompressWith(&c, block, area).bytes.size(); });
    std::printf("lzma compress 1 MiB, %7zu-byte output areas (%5zu hand-offs): %6.1f ms\n", area, bytes / area + 1, t * 1e3);
  }
  return 0;
}
