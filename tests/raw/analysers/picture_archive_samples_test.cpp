// Real photos, pictures and archives (made by ImageMagick, exiftool, jpegtran, icotool, zip, tar,
// gcab and python3) carved from a planted image with 512- and 4096-byte sectors: each sample's
// type, exact length, name prefix and metadata text, and the carved archives open in their tools.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/CarveSamples.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/PictureArchiveKit.h"

namespace pictures_samples {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::pictures;

// Both sector sizes divide this evenly: 12 MiB is 24576 sectors of 512 bytes or 3072 of 4096.
constexpr uint64_t kSampleImageBytes = 12 * kMiB;

// Writes the planned image to a temporary file and reads it back whole, so the result no longer
// depends on that file once the function returns.
std::vector<uint8_t> PlantedBytes(const PlantPlan& plan) {
  TempDir dir;
  const std::string image = dir.path() + "/samples.img";
  PlantImage(image, plan);
  const std::string bytes = ReadFileBytes(image, 0, plan.sizeBytes);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

class PictureSamples : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PictureSamples, EachSampleIsCarvedWithItsTypeLengthAndTexts) {
  const uint32_t ss = GetParam();
  const std::vector<CarveSample>& samples = PictureArchiveSamples();
  // Keeps the loop from passing on an empty or shortened sample list.
  ASSERT_GT(samples.size(), 40u);
  const PlantPlan plan = SamplePlan(samples, kSampleImageBytes, ss, 25);
  const std::vector<uint8_t> image = PlantedBytes(plan);
  auto device = MemoryDevice(image, ss);
  for (size_t i = 0; i < samples.size(); ++i) {
    const CarveSample& s = samples[i];
    SCOPED_TRACE(s.name + " " + s.note);
    auto analyser = AnalyserForSample(s.name);
    ASSERT_NE(analyser, nullptr);
    // Files in the plan are looked up by sample index, so the plan has to keep the order of the
    // samples. The value counts sectors of ss bytes: sector 10 starts at byte 5120 with 512-byte
    // sectors and at 40960 with 4096.
    const uint64_t k = plan.files[i].sector;
    const Carved got = CarveOne(*analyser, *device, k);
    // Type 0 marks a sample that must not be carved: either the header does not match, or it
    // matches and the size comes out as 0.
    if (s.type == 0) {
      EXPECT_TRUE(!got.matched || got.size == 0) << got.size;
      continue;
    }
    ASSERT_TRUE(got.matched);
    EXPECT_EQ(got.type, s.type);
    EXPECT_EQ(got.size, s.length);
    EXPECT_EQ(got.prefix, s.prefix);
    EXPECT_EQ(got.text, s.text);
    // The expected length may differ from the sample's own size; the hashes are comparable only
    // when the two agree. The range is cut by the expected length, as the carved size was already
    // checked above.
    if (s.length == s.bytes.size()) {
      const std::string carved(reinterpret_cast<const char*>(image.data()) + k * ss, s.length);
      EXPECT_EQ(Sha256Hex(carved), Sha256Hex(s.bytes));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, PictureSamples, ::testing::Values(512u, 4096u));

// The carved bytes of every archive open in its own tool: unzip -t passes, tar lists every
// member the sample holds.
TEST(PictureSampleArchives, CarvedArchivesOpenInTheirTools) {
  const std::vector<CarveSample>& samples = PictureArchiveSamples();
  const PlantPlan plan = SamplePlan(samples, kSampleImageBytes, 512, 26);
  const std::vector<uint8_t> image = PlantedBytes(plan);
  auto device = MemoryDevice(image, 512);
  TempDir dir;
  int zips = 0;
  int tars = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const CarveSample& s = samples[i];
    // Only the last extension counts: "a.tar.gz" would give "gz" and be skipped.
    const std::string ext = s.name.substr(s.name.rfind('.') + 1);
    const bool zip = ext == "zip" || ext == "docx" || ext == "xlsx" || ext == "pptx" || ext == "cdr";
    if (!zip && ext != "tar") continue;
    SCOPED_TRACE(s.name);
    auto analyser = AnalyserForSample(s.name);
    const Carved got = CarveOne(*analyser, *device, plan.files[i].sector);
    ASSERT_GT(got.size, 0u);
    // Cut by the carved size, not the sample's, so a wrong length reaches the tool.
    const std::string carved(reinterpret_cast<const char*>(image.data()) + plan.files[i].sector * 512, got.size);
    const std::string file = dir.path() + "/" + s.name;
    std::ofstream(file, std::ios::binary).write(carved.data(), static_cast<std::streamsize>(carved.size()));
    if (zip) {
      const ToolResult r = RunTool({"unzip", "-t", file}, {.allowFailure = true});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      ++zips;
    } else {
      // Compares the member listing of the original sample, fed through standard input, with that
      // of the carved file; member contents are not compared.
      const std::string want = ToolOutput({"tar", "-tf", "-"}, {.input = s.bytes});
      const std::string have = ToolOutput({"tar", "-tf", file});
      EXPECT_EQ(have, want);
      ++tars;
    }
  }
  // Guards against a loop that skipped everything. The tar count is exact, so adding or removing a
  // tar sample means changing it here.
  EXPECT_GE(zips, 10);
  EXPECT_EQ(tars, 3);
}

}  // namespace pictures_samples
