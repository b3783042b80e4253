// Helpers for the disk-image device tests: writing images with the kit's Python writer, the
// oracle they must read back as, and where each block lies in its part file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/ImageFileDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/storage/StorageTestUtil.h"

namespace nvk::test {

struct ImageSpec {
  int method = 2;
  uint32_t sectorSize = 512;
  int parts = 1;
  std::string blocksPerPart;          // "3,2"; empty: spread evenly over `parts`
  int64_t headerSectorSize = -1;      // -1: sectorSize
  int64_t headerBlocks = -1;          // -1: the blocks written
  bool shortFinal = false;
  std::string listStyle = "bare";     // bare, posix, windows
  std::vector<std::string> listLines;  // explicit lines (overrides listStyle)
  bool lf = false;
};

// Writes the image of rawPath as mainPath (and its parts and list beside it).
inline void WriteKvfImage(const std::string& rawPath, const std::string& mainPath, const ImageSpec& s) {
  std::vector<std::string> args = {"--raw", rawPath, "--main", mainPath,
                                   "--method", std::to_string(s.method),
                                   "--sector-size", std::to_string(s.sectorSize),
                                   "--parts", std::to_string(s.parts),
                                   "--final", s.shortFinal ? "short" : "padded",
                                   "--list-style", s.listStyle, "--eol", s.lf ? "lf" : "crlf"};
  if (!s.blocksPerPart.empty()) args.insert(args.end(), {"--blocks-per-part", s.blocksPerPart});
  if (s.headerSectorSize >= 0)
    args.insert(args.end(), {"--header-sector-size", std::to_string(s.headerSectorSize)});
  if (s.headerBlocks >= 0) args.insert(args.end(), {"--header-blocks", std::to_string(s.headerBlocks)});
  for (const std::string& l : s.listLines) args.insert(args.end(), {"--list-line", l});
  RunKitPython("kvfimage.py", args);
}

// The raw image padded with zeros to whole blocks of 256 sectors.
inline std::vector<uint8_t> PaddedOracle(std::vector<uint8_t> raw, uint32_t sectorSize) {
  const size_t bs = 256ull * sectorSize;
  raw.resize(std::max<size_t>(1, (raw.size() + bs - 1) / bs) * bs, 0);
  return raw;
}

// Offset and length of block i's compressed bytes in its part file, from the main file.
struct KvfBlockSpot {
  int part = -1;
  uint64_t offset = 0;
  uint32_t length = 0;
};
inline std::vector<KvfBlockSpot> KvfLayout(const std::string& mainPath) {
  const std::vector<uint8_t> m = ReadWholeFile(mainPath);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, m.data() + at, 4);
    return v;
  };
  const uint32_t k = u32(268), b = u32(272);
  std::vector<KvfBlockSpot> out;
  uint32_t i = 0;
  for (uint32_t p = 0; p < k; ++p) {
    uint32_t start = 0;
    for (uint32_t j = 0; j < u32(276 + 4 * p) && i < b; ++j, ++i) {
      const uint32_t end = u32(512 + 4 * i);
      out.push_back({static_cast<int>(p), 512ull + start, end - start});
      start = end;
    }
  }
  return out;
}

inline std::string KvfPartPath(const std::string& dir, const std::string& stem, int k) {
  return dir + "/" + stem + ".part" + std::to_string(k) + ".kvf";
}

}  // namespace nvk::test
