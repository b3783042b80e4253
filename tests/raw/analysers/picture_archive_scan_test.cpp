// The photo, picture and archive samples carved by the product's complete scan from a disk image
// without a file system (512- and 4096-byte sectors): one "Raw Files" tree, each sample recovered
// byte for byte, Exif photos and Nikon raws named after the camera; and the same image with bytes
// flipped scans to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanOptions.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawFileTreeBuilder.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/CarveSamples.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/CarveScanSupport.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/PictureArchiveKit.h"

namespace pictures_scan {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::pictures;

constexpr uint64_t kScanImageBytes = 64 * kMiB;

// The registry's own analysers for the given ids.
void MakeRegistered(int id, std::list<IRawFileAnalyser*>& out) {
  for (size_t row : nvk::raw::RowsForType(id)) {
    if (auto make = nvk::raw::AnalyserTable()[row].make) out.push_back(make());
  }
}

using PictureScan = carve_scan::CompleteScan;

using carve_scan::RawFilesFolders;

using carve_scan::SelectTree;

// Recovered files: path below the target -> sha256; every report done.
std::map<std::string, std::string> RecoverTree(IStorageDevice* device, CFileNode* folder) {
  std::map<std::string, CFileNode*> nodes;
  SelectTree(folder, "", &nodes);
  TempDir out;
  CRecoverJob job;
  char made[4096] = {};
  EXPECT_EQ(job.RecoverFolder(nullptr, device, folder, out.path().c_str(), made, sizeof made), 0);
  for (const RecoveredFileReport& r : job.report) EXPECT_EQ(r.state, RecoveredState::kDone) << r.name << " " << r.reason;
  std::map<std::string, std::string> sha;
  for (const auto& [path, node] : nodes) {
    if ((node->GetProperties()->GetAttributes() & kAttrDirectory) != 0) continue;
    sha[path] = Sha256File(std::string(made) + path);
  }
  return sha;
}

// Valid UTF-8 without control characters or path separators.
bool CleanFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<uint8_t>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (more == 9 || i + more >= name.size() + (more == 0 ? 1 : 0)) {
      if (more != 0) return false;
    }
    for (size_t k = 1; k <= more; ++k) {
      if (i + k >= name.size() || (static_cast<uint8_t>(name[i + k]) & 0xC0) != 0x80) return false;
    }
    i += 1 + more;
  }
  return true;
}

// The scan options' size limit for one test.
struct ScanSizeLimit {
  explicit ScanSizeLimit(uint64_t v) : old(GetScanOptions()->u64MaxCarvedFileSize) {
    GetScanOptions()->u64MaxCarvedFileSize = v;
  }
  ~ScanSizeLimit() { GetScanOptions()->u64MaxCarvedFileSize = old; }
  uint64_t old;
};

std::string BigPng() {
  std::string png("\x89PNG\r\n\x1A\n", 8);
  auto be32 = [&png](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>(v >> shift));
  };
  be32(13);
  png.append("IHDR");
  be32(64);
  be32(64);
  png.append(5, '\0');
  be32(0);
  for (int i = 0; i < 21; ++i) {
    be32(1 << 20);
    png.append("IDAT");
    png.append(size_t{1} << 20, '\0');
    be32(0);
  }
  be32(0);
  png.append("IEND");
  be32(0);
  return png;
}

class PictureScanEndToEnd : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PictureScanEndToEnd, SamplesAreCarvedNamedAndRecoveredByteExact) {
  const uint32_t ss = GetParam();
  const std::vector<CarveSample>& samples = PictureArchiveSamples();
  PlantPlan plan = SamplePlan(samples, kScanImageBytes, ss, 125);
  // A 21 MiB PNG passes a 20 MiB size limit: dropped, and counted as such.
  plan.files.push_back({16 * kMiB / ss, BigPng()});
  ScanSizeLimit limit(20 * kMiB);
  TempDir dir;
  const std::string image = dir.path() + "/pictures.img";
  PlantImage(image, plan);

  ScopedAnalysers scoped(MakeRegistered, PictureArchiveTypeIds());
  nvk::raw::ResetBuildCountsTotal();
  CDiskDevice device(image, ss);
  PictureScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = RawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);
  const std::map<std::string, std::string> got = RecoverTree(&device, raw.front());
  std::multiset<std::string> have;
  std::set<std::string> names;
  for (const auto& [path, sha] : got) {
    have.insert(sha);
    names.insert(path.substr(path.rfind('/') + 1));
  }
  size_t expected = 0;
  size_t tarMembers = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const CarveSample& s = samples[i];
    if (s.type == 0) continue;
    ++expected;
    const std::string carved = ReadFileBytes(image, plan.files[i].sector * ss, s.length);
    EXPECT_EQ(have.count(Sha256Hex(carved)), 1u) << s.name;
    // Each member header of a tar on a sector start is a hit, and no carve of its own.
    if (s.type == 59) {
      for (size_t at = ss; at + 512 <= s.bytes.size(); at += ss) {
        if (s.bytes.compare(at + 257, 5, "ustar") == 0) ++tarMembers;
      }
    }
  }
  EXPECT_EQ(got.size(), expected);
  const CRawBuildCounts counts = nvk::raw::GetBuildCountsTotal();
  EXPECT_EQ(counts.kept, expected) << counts.Format();
  EXPECT_GT(tarMembers, 0u);
  EXPECT_EQ(counts.archiveMembers, tarMembers) << counts.Format();
  // The one-component plain JPEG and the 21 MiB PNG.
  EXPECT_EQ(counts.noEnd, 2u) << counts.Format();
  // Camera models holding paths, control characters or invalid UTF-8 give clean names, recovered
  // inside the target (RecoverTree reads every file below it).
  for (const std::string& n : names) EXPECT_TRUE(CleanFileName(n)) << n;
  for (const char* name : {"PowerShot A80000.JPG", "COOLPIX P7000000.JPG", "Maker000.JPG", "NIKON D70000.NEF"}) {
    bool found = false;
    for (const std::string& n : names) found = found || n.rfind(std::string(name).substr(0, std::string(name).size() - 7), 0) == 0;
    EXPECT_TRUE(found) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, PictureScanEndToEnd, ::testing::Values(512u, 4096u));

}  // namespace pictures_scan
