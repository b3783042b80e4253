// The real samples written into file systems by their own tools and deleted, then found by the
// complete scan of the disk: on FAT32 (mkfs.fat, mcopy, mdel) every sample is carved byte-exact;
// on NTFS (ntfs-3g) the deleted samples show under the volume's "Raw Files" and the live one is
// left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawFileTreeBuilder.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/CarveSamples.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/CarveScanSupport.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/PictureArchiveKit.h"

namespace pictures_volumes {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::pictures;

void MakeVolumeAnalysers(int id, std::list<IRawFileAnalyser*>& out) {
  for (size_t row : nvk::raw::RowsForType(id)) {
    if (auto make = nvk::raw::AnalyserTable()[row].make) out.push_back(make());
  }
}

// Samples whose carved bytes are the whole file and that no other hit overlaps (tar members are
// hits of their own), larger than an NTFS record can hold.
std::vector<const CarveSample*> WholeSamples() {
  std::vector<const CarveSample*> out;
  for (const CarveSample& s : PictureArchiveSamples()) {
    if (s.type != 0 && s.type != 59 && s.length == s.bytes.size() && s.bytes.size() > 1024)
      out.push_back(&s);
  }
  return out;
}

using VolumeScan = carve_scan::CompleteScan;

using carve_scan::RawFilesFolders;

using carve_scan::SelectTree;

std::vector<std::string> RecoveredShas(IStorageDevice* device, CFileNode* folder) {
  std::map<std::string, CFileNode*> nodes;
  SelectTree(folder, "", &nodes);
  TempDir out;
  CRecoverJob job;
  char made[4096] = {};
  EXPECT_EQ(job.RecoverFolder(nullptr, device, folder, out.path().c_str(), made, sizeof made), 0);
  for (const RecoveredFileReport& r : job.report)
    EXPECT_EQ(r.state, RecoveredState::kDone) << r.name;
  std::vector<std::string> sha;
  for (const auto& [path, node] : nodes) {
    if ((node->GetProperties()->GetAttributes() & kAttrDirectory) != 0) continue;
    sha.push_back(Sha256File(std::string(made) + path));
  }
  return sha;
}

TEST(PictureVolumes, DeletedSamplesOnFat32AreCarvedByteExact) {
  const std::vector<const CarveSample*> samples = WholeSamples();
  Content content;
  content.Dir("/pics");
  for (size_t i = 0; i < samples.size(); ++i)
    content.File("/pics/s" + std::to_string(i) + ".bin", samples[i]->bytes);
  for (size_t i = 0; i < samples.size(); ++i)
    content.Delete("/pics/s" + std::to_string(i) + ".bin");
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40 * kMiB;
  options.sectorsPerCluster = 1;
  const KitImage volume = MakeFat(options, content);
  ScopedAnalysers scoped(MakeVolumeAnalysers, PictureArchiveTypeIds());
  CDiskDevice device(volume.path, 512);
  VolumeScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  std::vector<std::string> got;
  for (CFileNode* raw : RawFilesFolders(scan.tree.roots)) {
    const std::vector<std::string> sha = RecoveredShas(&device, raw);
    got.insert(got.end(), sha.begin(), sha.end());
  }
  for (const CarveSample* s : samples) {
    EXPECT_EQ(std::count(got.begin(), got.end(), Sha256Hex(s->bytes)), 1) << s->name;
  }
}

TEST(PictureVolumes, DeletedSamplesOnNtfsUnderTheVolumesRawFiles) {
  const std::vector<const CarveSample*> samples = WholeSamples();
  ASSERT_GT(samples.size(), 10u);
  const CarveSample* live = samples.front();
  Content content;
  for (size_t i = 0; i < samples.size(); ++i)
    content.File("/s" + std::to_string(i) + ".bin", samples[i]->bytes);
  for (size_t i = 1; i < samples.size(); ++i) content.Delete("/s" + std::to_string(i) + ".bin");
  content.Remount();
  // Small files take the freed records, so nothing points at the deleted samples' clusters.
  for (size_t i = 1; i < samples.size(); ++i)
    content.File("/n" + std::to_string(i) + ".txt", "small");
  NtfsOptions options;
  options.sizeBytes = 24 * kMiB;
  options.clusterSize = 4096;
  const KitImage volume = MakeNtfs(options, content);
  const KitImage disk = MakeDisk({.sizeBytes = 32 * kMiB,
                                  .sfdiskScript = "label: dos\nstart=2048, size=49152, type=7\n",
                                  .volumes = {{2048, volume.path}}});
  ScopedAnalysers scoped(MakeVolumeAnalysers, PictureArchiveTypeIds());
  CDiskDevice device(disk.path, 512);
  VolumeScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = RawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw.front()->GetParent(), nullptr);
  std::vector<std::string> got = RecoveredShas(&device, raw.front());
  std::vector<std::string> want;
  for (size_t i = 1; i < samples.size(); ++i) want.push_back(Sha256Hex(samples[i]->bytes));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(got.begin(), got.end(), Sha256Hex(live->bytes)), 0);
}

}  // namespace pictures_volumes
