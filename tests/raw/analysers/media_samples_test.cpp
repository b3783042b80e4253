// The analysers of songs, videos, fonts, drawings, gzip and LHA archives and web pages over
// samples made by the tools that write these formats: each sample is claimed by exactly one of
// them, with its type and length, on devices of 512- and 4096-byte sectors.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "raw/AnalyserRegistry.h"
#include "tests/fixtures/MediaSamples.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/MediaTestKit.h"

namespace media_samples_test {

using namespace nvk::test;
using namespace nvk::test::carve;

// The sample at sector 3, zeros to the end of its last sector and four more sectors.
std::unique_ptr<CMemoryStorageDevice> SampleDevice(const std::string& bytes, uint32_t ss) {
  std::vector<uint8_t> image(3 * ss, 0x11);
  image.insert(image.end(), bytes.begin(), bytes.end());
  image.resize((image.size() + ss - 1) / ss * ss + 4 * ss, 0);
  return MemoryDevice(std::move(image), ss);
}

TEST(MediaSamples, EachSampleIsClaimedByOneAnalyserWithItsTypeAndLength) {
  const auto& samples = MediaSamples();
  ASSERT_GT(samples.size(), 60u);
  for (uint32_t ss : {512u, 4096u}) {
    for (const MediaSample& s : samples) {
      SCOPED_TRACE(s.name + " sectors of " + std::to_string(ss));
      auto device = SampleDevice(s.bytes, ss);
      std::vector<std::string> claimed;
      Carved got;
      for (const auto& [name, make] : MediaAnalyserFactories()) {
        std::unique_ptr<IRawFileAnalyser> a(make());
        const Carved c = CarveOne(*a, *device, 3);
        if (c.matched) {
          claimed.push_back(name);
          got = c;
        }
      }
      if (s.type == 0) {
        EXPECT_TRUE(claimed.empty()) << claimed.front();
        continue;
      }
      ASSERT_EQ(claimed.size(), 1u);
      EXPECT_EQ(got.type, s.type);
      const uint64_t want = s.length < 0 ? GetScanOptions()->u64MaxCarvedFileSize : static_cast<uint64_t>(s.length);
      EXPECT_EQ(got.size, want);
      if (s.endToEnd) {
        EXPECT_EQ(got.size, s.bytes.size());
      }
    }
  }
}

// What the tools that read these formats say about the carved bytes.
TEST(MediaSamples, CarvedArchivesPassTheirOwnTools) {
  TempDir dir;
  for (const char* name : {"named.gz", "two_members.gz", "then_random.gz", "level0.lzh", "level1.lzh", "level2.lzh"}) {
    SCOPED_TRACE(name);
    const MediaSample& s = MediaSampleNamed(name);
    auto device = SampleDevice(s.bytes, 512);
    std::unique_ptr<IRawFileAnalyser> a(MakeMediaAnalyser(s.type == 29 ? "FileGZAnalyser" : "FileLZHAnalyser"));
    const Carved c = CarveOne(*a, *device, 3);
    ASSERT_TRUE(c.matched);
    ASSERT_LE(c.size, s.bytes.size());
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << s.bytes.substr(0, c.size);
    if (s.type == 29) {
      EXPECT_EQ(RunTool({"gzip", "-t", path}, {.allowFailure = true}).exitCode, 0);
    } else {
      const ToolResult r = RunTool({"lhasa", "-t", path}, {.allowFailure = true});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
  }
}

struct TitleCase {
  const char* sample;
  const char* prefix;
  const char* text;
};

// lame writes ID3v2.3 (with --add-id3v2 also ID3v1); ffmpeg writes 2.3 or 2.4 as told, and the
// date of a 2.4 tag as "TDRC", which is not the year frame: the year then comes from ID3v1.
TEST(MediaSamples, SongsAreNamedAfterTheirTitles) {
  const TitleCase cases[] = {
      {"v2v1.mp3", "Lame Song", "1999"},       {"v2only.mp3", "Only Two", "2001"},
      {"utf16.mp3", "Wide Title", ""},         {"ffmpeg_v3.mp3", "Ffmpeg Three", "2003"},
      {"ffmpeg_v4.mp3", "Ffmpeg Four", "2004"}, {"ffmpeg_v4_comment.mp3", "After Comment", ""},
  };
  for (const TitleCase& t : cases) {
    SCOPED_TRACE(t.sample);
    const MediaSample& s = MediaSampleNamed(t.sample);
    EXPECT_EQ(s.bytes[3], std::string(t.sample).find("_v4") != std::string::npos ? 4 : 3);
    auto device = SampleDevice(s.bytes, 512);
    std::unique_ptr<IRawFileAnalyser> a(MakeMediaAnalyser("FileMP3Analyser"));
    const Carved c = CarveOne(*a, *device, 3);
    EXPECT_EQ(c.size, s.bytes.size());
    EXPECT_EQ(c.prefix, t.prefix);
    if (t.text[0] != 0) {
      EXPECT_EQ(c.text, t.text);
    }
  }
}

}  // namespace media_samples_test
