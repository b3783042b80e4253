// The carver's dispatch offers a sector to an analyser only when the byte at the analyser's key
// offset is one it declared: a key byte that a match does not need would lose hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawAnalyser.h"
#include "tests/fixtures/DocumentSamples.h"
#include "tests/fixtures/MediaSamples.h"

namespace dispatch_key_test {

std::vector<std::string> FirstSectorsOfSamples() {
  std::vector<std::string> out;
  for (const auto& s : nvk::test::carve::MediaSamples()) out.emplace_back(s.bytes.begin(), s.bytes.end());
  for (const auto& s : nvk::test::DocumentSamples()) out.emplace_back(s.bytes.begin(), s.bytes.end());
  // Headers whose signature is not at the start, for the formats without a sample here.
  const auto at = [](size_t offset, const std::string& text) {
    std::string sector(512, 'x');
    sector.replace(offset, text.size(), text);
    return sector;
  };
  out.push_back(at(257, std::string("ustar\0" "00", 8)));
  out.push_back(at(2, "-lh5-"));
  out.push_back(at(4, "MSISAM Database"));
  std::string emf = at(40, " EMF");
  emf.replace(48, 4, std::string("\x00\x10\x00\x00", 4));
  emf.replace(58, 2, std::string(2, '\0'));
  out.push_back(emf);
  for (std::string& bytes : out) bytes.resize(512, '\0');
  return out;
}

// Every sample's first sector, with its key byte set to each value: a match only on declared ones.
TEST(DispatchKey, EveryMatchHasADeclaredKeyByte) {
  const std::vector<std::string> sectors = FirstSectorsOfSamples();
  ASSERT_FALSE(sectors.empty());
  size_t matchesSeen = 0;
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    if (row.make == nullptr) continue;
    std::unique_ptr<IRawFileAnalyser> a(row.make());
    uint32_t offset = 0;
    std::bitset<256> declared;
    a->DeclareKey(&offset, declared);
    ASSERT_LT(offset, 512u) << row.className;
    for (const std::string& original : sectors) {
      std::vector<uint8_t> sector(original.begin(), original.end());
      for (int b = 0; b < 256; ++b) {
        sector[offset] = static_cast<uint8_t>(b);
        CRawFileInfo info;
        if (a->MatchHeader(sector.data(), &info) != 0) {
          ++matchesSeen;
          EXPECT_TRUE(declared.test(static_cast<size_t>(b))) << row.className << " key " << offset << " byte " << b;
        }
      }
    }
  }
  EXPECT_GT(matchesSeen, 0u);
}

}  // namespace dispatch_key_test
