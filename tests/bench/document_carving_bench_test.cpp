// recovery_bench run as a new user would, on a disk image holding the document samples among
// random sectors: "complete IMAGE TARGET --raw" carves every planted document and recovers it
// byte for byte, and its last line counts them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/fixtures/CarvePlanter.h"
#include "tests/fixtures/DocumentSamples.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"

namespace {

using namespace nvk::test;

std::string DocBenchLastLine(const std::string& out) {
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

std::string DocBenchKey(const std::string& line, const std::string& key) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  return "";
}

TEST(DocumentCarvingBench, CompleteWithRawRecoversEveryPlantedDocument) {
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_TRUE(bin != nullptr && *bin != '\0') << "NVK_BIN_DIR is not set (run the test through CTest)";
  carve::PlantPlan plan;
  plan.sizeBytes = 128 * kMiB;
  plan.seed = 2629;
  std::multiset<std::string> want;
  uint64_t at = 64;
  for (const DocumentSample& s : DocumentSamples()) {
    if (!s.endToEnd) continue;
    const uint64_t sectors = (s.bytes.size() + 511) / 512;
    plan.filler.push_back({at - 48, 48});
    plan.files.push_back({at, s.bytes});
    want.insert(Sha256Hex(s.bytes.substr(0, s.size)));
    at += sectors + 64;
  }
  ASSERT_LT(at, plan.sizeBytes / 512);
  TempDir dir;
  const std::string image = dir / "documents.img";
  carve::PlantImage(image, plan);
  // With every file-system searcher (they find nothing here), and with carving alone.
  for (const bool carvingAlone : {false, true}) {
    SCOPED_TRACE(carvingAlone ? "--only none --raw" : "--raw");
    const std::string target = dir / (carvingAlone ? "out-raw" : "out");
    std::filesystem::create_directories(target);
    std::vector<std::string> args{std::string(bin) + "/recovery_bench", "complete", image, target, "--raw"};
    if (carvingAlone) args.insert(args.end(), {"--only", "none"});
    const ToolResult r = RunTool(args, {.allowFailure = true});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    const std::string last = DocBenchLastLine(r.out);
    EXPECT_EQ(DocBenchKey(last, "carved"), std::to_string(plan.files.size())) << last;
    EXPECT_EQ(DocBenchKey(last, "recovered"), std::to_string(plan.files.size())) << last;
    std::multiset<std::string> got;
    for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
      if (e.is_regular_file()) got.insert(Sha256File(e.path().string()));
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
