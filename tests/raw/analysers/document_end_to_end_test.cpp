// The document samples planted in a disk image among random sectors (across chunk ends, in the
// last 80 MiB, one ending at the device's last sector) come back from a complete scan in one
// "Raw Files" tree, each in its type's folder, and are recovered byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "model/filter/FileTypeFilter.h"
#include "model/filter/FileTypes.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawFileTreeBuilder.h"
#include "raw/RawSearchController.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/CarveScanSupport.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/DocumentTestKit.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::docs;

using DocCarveScan = carve_scan::CompleteScan;

std::string DocNodeName(CFileNode* n) {
  IFileProperties* p = n->GetProperties();
  return p != nullptr && p->GetName() != nullptr ? std::string(p->GetName()) : std::string();
}

std::vector<CFileNode*> DocRawFilesFolders(const std::vector<CFileNode*>& roots) {
  std::vector<CFileNode*> out;
  std::vector<CFileNode*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    if (DocNodeName(n) == "Raw Files") out.push_back(n);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  return out;
}

void DocCollect(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const std::string p = path + "/" + DocNodeName(c);
    (*out)[p] = c;
    DocCollect(c, p, out);
  }
}

// "folder/name" -> sha256 of every recovered file; each file's report says `state`.
std::map<std::string, std::string> DocRecoverAll(IStorageDevice* device, CFileNode* folder,
                                                 RecoveredState state = RecoveredState::kDone) {
  std::map<std::string, CFileNode*> nodes;
  DocCollect(folder, "", &nodes);
  TempDir out;
  CRecoverJob job;
  char made[4096] = {};
  EXPECT_EQ(job.RecoverFolder(nullptr, device, folder, out.path().c_str(), made, sizeof made), 0);
  for (const RecoveredFileReport& r : job.report) EXPECT_EQ(r.state, state) << r.name << " " << r.reason;
  std::map<std::string, std::string> got;
  for (const auto& [path, node] : nodes) {
    if ((node->GetProperties()->GetAttributes() & kAttrDirectory) != 0) continue;
    got[path.substr(1)] = Sha256File(std::string(made) + path);
  }
  return got;
}

struct DocPlanted {
  const DocumentSample* sample;
  uint64_t sector;
};

// 160 MiB: the samples in the first 80 MiB (some across 4 MiB chunk ends), some in the last
// 80 MiB (ended at tree build), and one ending in the last sector.
std::vector<DocPlanted> DocPlacement(uint32_t ss, uint64_t sizeBytes) {
  std::vector<const DocumentSample*> planted;
  for (const DocumentSample& s : DocumentSamples()) {
    if (s.endToEnd) planted.push_back(&s);
  }
  const uint64_t chunk = 4 * kMiB / ss;
  const uint64_t sectors = sizeBytes / ss;
  std::vector<DocPlanted> out;
  uint64_t at = 8;
  size_t late = 0;
  for (size_t i = 0; i < planted.size(); ++i) {
    const DocumentSample* s = planted[i];
    const uint64_t length = (s->bytes.size() + ss - 1) / ss;
    if (s->name == "help.hlp") {
      out.push_back({s, sectors - length});  // ends in the device's last sector
      continue;
    }
    if (i % 4 == 3 && late < 6) {
      // In the last 80 MiB, clear of the file at the end.
      out.push_back({s, sectors - 80 * kMiB / ss + 64 + late * (2 * kMiB / ss)});
      ++late;
      continue;
    }
    if (i % 3 == 0) {
      // Across the next chunk end.
      const uint64_t end = (at / chunk + 1) * chunk;
      if (length > 2 && end - at > length / 2) at = end - length / 2;
    }
    out.push_back({s, at});
    at += length + 64;
  }
  EXPECT_LT(at, sectors - 80 * kMiB / ss);
  return out;
}

class DocumentEndToEnd : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DocumentEndToEnd, SamplesAreCarvedIntoTheirTypeFoldersAndRecoveredByteExact) {
  const uint32_t ss = GetParam();
  const uint64_t size = 160 * kMiB;
  const std::vector<DocPlanted> placement = DocPlacement(ss, size);
  PlantPlan plan;
  plan.sizeBytes = size;
  plan.sectorSize = ss;
  plan.seed = 260 + ss;
  for (const DocPlanted& p : placement) {
    plan.files.push_back({p.sector, p.sample->bytes});
    const uint64_t length = (p.sample->bytes.size() + ss - 1) / ss;
    plan.filler.push_back({p.sector >= 48 ? p.sector - 48 : 0, std::min<uint64_t>(48, p.sector)});
    if (p.sector + length + 48 <= size / ss) plan.filler.push_back({p.sector + length, 48});
  }
  TempDir dir;
  const std::string image = dir / "documents.img";
  PlantImage(image, plan);

  ScopedAnalysers scoped([](int id, std::list<IRawFileAnalyser*>& out) {
    if (id == 21) MakeAllDocumentAnalysers(out);
  }, {21});
  nvk::raw::ResetBuildCountsTotal();
  CDiskDevice device(image, ss);
  DocCarveScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = DocRawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);
  const std::map<std::string, std::string> got = DocRecoverAll(&device, raw.front());

  // Each planted sample's sha256 (over its carved length) in its type's folder, under the type's
  // extension.
  std::multiset<std::string> want;
  for (const DocPlanted& p : placement) {
    const DocumentSample& s = *p.sample;
    const std::string ext = GetFileTypeExtension(s.type);
    want.insert(std::string(GetFileTypeDescription(s.type)) + "|" + ext + "|" + Sha256Hex(s.bytes.substr(0, s.size)));
  }
  std::multiset<std::string> have;
  for (const auto& [path, sha] : got) {
    const size_t slash = path.find('/');
    ASSERT_NE(slash, std::string::npos) << path;
    const std::string name = path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    EXPECT_EQ(name.substr(0, 4), "FILE") << path;
    have.insert(path.substr(0, slash) + "|" + (dot == std::string::npos ? "" : name.substr(dot + 1)) + "|" + sha);
  }
  EXPECT_EQ(have, want);
  const CRawBuildCounts counts = nvk::raw::GetBuildCountsTotal();
  EXPECT_EQ(counts.kept, placement.size()) << counts.Format();
  EXPECT_EQ(counts.noEnd, 0u) << counts.Format();
}

// The carver's first-byte dispatch finds and ends what the plain loop over every analyser does.
TEST(DocumentEndToEndLoops, DispatchFindsWhatThePlainLoopFinds) {
  const uint64_t size = 160 * kMiB;
  const std::vector<DocPlanted> placement = DocPlacement(512, size);
  PlantPlan plan;
  plan.sizeBytes = size;
  plan.seed = 2628;
  for (const DocPlanted& p : placement) {
    plan.files.push_back({p.sector, p.sample->bytes});
    plan.filler.push_back({p.sector >= 48 ? p.sector - 48 : 0, std::min<uint64_t>(48, p.sector)});
  }
  TempDir dir;
  PlantImage(dir / "loops.img", plan);
  std::map<std::string, std::string> results[2];
  const nvk::raw::CarvingLoop before = nvk::raw::GetCarvingLoop();
  for (int mode = 0; mode < 2; ++mode) {
    nvk::raw::SetCarvingLoop(mode == 0 ? nvk::raw::CarvingLoop::kDispatch : nvk::raw::CarvingLoop::kReference);
    ScopedAnalysers scoped([](int id, std::list<IRawFileAnalyser*>& out) {
      if (id == 21) MakeAllDocumentAnalysers(out);
    }, {21});
    CDiskDevice device(dir / "loops.img", 512);
    DocCarveScan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    const std::vector<CFileNode*> raw = DocRawFilesFolders(scan.tree.roots);
    ASSERT_EQ(raw.size(), 1u);
    results[mode] = DocRecoverAll(&device, raw.front());
  }
  nvk::raw::SetCarvingLoop(before);
  EXPECT_EQ(results[0].size(), placement.size());
  EXPECT_EQ(results[0], results[1]);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, DocumentEndToEnd, ::testing::Values(512u, 4096u));

// A UTF-16 HTML file finished at tree build (in the last 80 MiB) gets the length one finished
// during the scan gets.
TEST(DocumentEndToEndMend, TreeBuildEndsUtf16HtmlLikeTheScan) {
  const DocumentSample& s = DocSampleNamed("upper.htm");
  const uint64_t size = 100 * kMiB;
  PlantPlan plan;
  plan.sizeBytes = size;
  plan.seed = 2626;
  plan.files = {{100, s.bytes}, {size / 512 - 30 * kMiB / 512, s.bytes}};
  plan.filler = {{40, 60}, {101 + s.bytes.size() / 512, 64}, {size / 512 - 30 * kMiB / 512 - 64, 64}};
  TempDir dir;
  PlantImage(dir / "htm.img", plan);
  ScopedAnalysers scoped([](int id, std::list<IRawFileAnalyser*>& out) {
    if (id == 31) out.push_back(MakeDocumentAnalyser("FileUnicodeHTMAnalyser"));
  }, {31});
  CDiskDevice device(dir / "htm.img", 512);
  DocCarveScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = DocRawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);
  const std::map<std::string, std::string> got = DocRecoverAll(&device, raw.front());
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [path, sha] : got) EXPECT_EQ(sha, Sha256Hex(s.bytes.substr(0, 2016))) << path;
}

// A Money file (always 1 MiB) that begins 100 KiB before the device's end is cut at the end.
TEST(DocumentEndToEndMend, MoneyNearTheDeviceEndIsClipped) {
  const DocumentSample& s = DocSampleNamed("money.mny");
  const uint64_t size = 64 * kMiB;
  const uint64_t tail = 100 * 1024;
  PlantPlan plan;
  plan.sizeBytes = size;
  plan.seed = 2630;
  plan.files = {{(size - tail) / 512, s.bytes.substr(0, tail)}};
  plan.filler = {{(size - tail) / 512 - 64, 64}};
  TempDir dir;
  PlantImage(dir / "mny.img", plan);
  ScopedAnalysers scoped([](int id, std::list<IRawFileAnalyser*>& out) {
    if (id == 38) out.push_back(MakeDocumentAnalyser("FileMNYAnalyser"));
  }, {38});
  nvk::raw::ResetBuildCountsTotal();
  CDiskDevice device(dir / "mny.img", 512);
  DocCarveScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = DocRawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);
  // What the device holds of it, reported partial: the file goes on past the device's end.
  const std::map<std::string, std::string> got = DocRecoverAll(&device, raw.front(), RecoveredState::kPartial);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second, Sha256Hex(s.bytes.substr(0, tail)));
  EXPECT_EQ(nvk::raw::GetBuildCountsTotal().cutAtDeviceEnd, 1u) << nvk::raw::GetBuildCountsTotal().Format();
}

// The image byte-flipped in memory where the samples' headers and ends lie, and at random, is
// scanned whole.
TEST(DocumentEndToEndDamage, FlippedImageIsScannedWhole) {
  const uint64_t size = 160 * kMiB;
  const std::vector<DocPlanted> placement = DocPlacement(512, size);
  PlantPlan plan;
  plan.sizeBytes = size;
  plan.seed = 2627;
  for (const DocPlanted& p : placement) plan.files.push_back({p.sector, p.sample->bytes});
  TempDir dir;
  PlantImage(dir / "flip.img", plan);
  ScopedAnalysers scoped([](int id, std::list<IRawFileAnalyser*>& out) {
    if (id == 21) MakeAllDocumentAnalysers(out);
  }, {21});
  CDiskDevice disk(dir / "flip.img", 512);
  for (uint64_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed);
    ByteFlipper flipper(seed);
    carve_scan::SectorDamage damage(&disk, flipper, 3);
    auto flip = [&](uint64_t sector, size_t count) { damage.Flip(sector, count); };
    for (const DocPlanted& p : placement) {
      for (uint64_t k = 0; k < 3; ++k) flip(p.sector + k, 1 + flipper.Below(6));
      flip(p.sector + (p.sample->bytes.size() - 1) / 512, 1 + flipper.Below(6));
    }
    for (int i = 0; i < 200; ++i) flip(flipper.Below(disk.GetTotalSectors()), 8);
    carve_scan::FlippedDevice device(&disk, damage.Take());
    DocCarveScan scan(&device);
    EXPECT_EQ(scan.rc, 0u);
  }
}

}  // namespace
