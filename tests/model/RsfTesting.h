// Helpers for scan-result file tests: raw file building for crafted cases and the independent
// Python reader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/store/Crc.h"
#include "model/store/RSFile.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::test::rsf {

// Builds scan-result files as raw strings, so that a test can shape each field itself, and reads
// files back through a Python script for comparison. Piece strings are joined into the stored
// bytes that BlockBytes wraps, a header string comes from HeaderBytes, and WriteAll puts the
// joined bytes on disk, replacing what was there. RunReader goes the other way and turns the
// script's text lines and its per-block output files into a ReaderResult.
inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// Low byte first on any host: 0x1234 becomes 34 12. The braces make a string of two characters;
// parentheses would mean a count and a fill character.
inline std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string U32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A valid header with the CRC over the given fields (value, name, GUID as given).
inline std::string HeaderBytes(RSFileHeader h) {
  h.fixedWord = kRSFixedWord;
  // The CRC field lies inside the bytes being summed, so it must be zero first, or a stale value
  // would change the result.
  h.headerCrc = 0;
  h.headerCrc = ComputeCrc16(&h, sizeof(h), kRSCrcPolynomial);
  return Bytes(&h, sizeof(h));
}

inline std::string BlockBytes(const GUID& tag, const std::string& stored, const GUID& format = kRSFormatGuid) {
  // The length covers the stored bytes, with each piece's length word included, but not this block
  // header.
  RSBlockHeader bh{format, tag, static_cast<uint32_t>(stored.size())};
  return Bytes(&bh, sizeof(bh)) + stored;
}

inline std::string PlainPiece(const std::string& body) {
  // The word holds the length minus one: 4096 bytes give 0x0FFF. The body must have 1 to 32768
  // bytes, since a longer one reaches the top bit, which marks compression.
  return U16(static_cast<uint16_t>(body.size() - 1)) + body;
}
inline std::string CompressedPiece(const std::string& stream) {
  // A 100-byte stream gives 99 | 0x8000 = 0x8063, written as 63 80.
  return U16(static_cast<uint16_t>((stream.size() - 1) | 0x8000)) + stream;
}

inline std::string FileWithValue1() {
  RSFileHeader h;
  h.headerValue = 1;
  return HeaderBytes(h);
}

inline constexpr GUID kTagA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kTagB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

inline std::string ScriptPath(const char* name) {
  if (const char* src = std::getenv("NVK_SOURCE_DIR")) return std::string(src) + "/tests/model/store/" + name;
  return (std::filesystem::path(__FILE__).parent_path() / name).string();
}

struct ReaderPiece {
  bool compressed;
  uint32_t stored;
  uint32_t plain;
};
struct ReaderBlock {
  std::string tag;
  uint32_t stored = 0;
  std::vector<ReaderPiece> pieces;
  std::string plain;
};
struct ReaderResult {
  uint32_t value = 0;
  std::string name;
  std::vector<ReaderBlock> blocks;
};

// Runs the independent reader over a file; outDir receives the plain bytes of each block.
inline ReaderResult RunReader(const std::string& file, const std::string& outDir) {
  std::filesystem::create_directories(outDir);
  const std::string text = ToolOutput({"python3", ScriptPath("rsf_reader.py"), file, outDir});
  ReaderResult r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "value") {
      ls >> r.value;
    } else if (word == "name") {
      // Cuts after "name " instead of reading a word, so spaces inside the name survive.
      r.name = line.size() > 5 ? line.substr(5) : "";
    } else if (word == "block") {
      ReaderBlock b;
      ls >> b.tag >> b.stored;
      // The number of blocks read so far names the file, so this must come before the push_back:
      // the first block reads 0.bin.
      b.plain = ReadAll(outDir + "/" + std::to_string(r.blocks.size()) + ".bin");
      r.blocks.push_back(b);
    } else if (word == "piece" && !r.blocks.empty()) {
      // A piece belongs to the latest block line; one that comes before any block is ignored.
      int c = 0;
      ReaderPiece p{};
      ls >> c >> p.stored >> p.plain;
      p.compressed = c != 0;
      r.blocks.back().pieces.push_back(p);
    }
  }
  return r;
}

}  // namespace nvk::test::rsf
