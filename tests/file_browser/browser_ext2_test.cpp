// The browser fed by a real deleted-file scan of ext2 and ext3 kit images through the scan
// driver: files whose mtimes span twelve years land in the date groups python counts from the
// same instants in the same zone (UTC and Europe/Berlin, with instants at month ends where the
// two differ); the folder tree lists the deleted files at their paths; folder clicks and
// CommitSelection decide what the recovery writer copies. A byte-flipped ext2 volume goes through
// the whole cycle.
#include <gtest/gtest.h>

#include <sstream>

#include "model/nodes/FileNodeTreeIO.h"
#include "model/recover/RecoverJob.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/model/MemoryRSData.h"

namespace nvk::test::browser {
namespace {

// 2014-01-01 00:00 UTC and the steps between the files' mtimes (about 95 days).
constexpr int64_t kFirstMtime = 1388534400;
constexpr int64_t kStep = 95 * 86400 + 3 * 3600 + 7;

// kill_file frees the inode and its blocks but keeps the folder records, so that every deleted
// file is found at its path with its name and times.
KitImage YearsExt(int version) {
  Content c;
  c.Dir("/Years").Dir("/Years/Old Ones").Dir("/Recent");
  const char* exts[] = {"jpg", "txt", "mp3", "pdf"};
  std::vector<std::string> doomed;
  // Instants where UTC and Berlin fall in different months (and years).
  const std::vector<int64_t> edges = {1609457400 /* 2020-12-31 23:30 UTC */, 1617226200 /* 2021-03-31 21:30 UTC */,
                                      1748730600 /* 2025-05-31 22:30 UTC */};
  int i = 0;
  auto add = [&](const std::string& folder, int64_t mtime) {
    const std::string name = folder + "/Year File " + std::to_string(i) + "." + exts[i % 4];
    c.File(name, std::string(static_cast<size_t>(1500 + 97 * i), static_cast<char>('A' + i % 26)));
    c.Time(name, mtime);
    if (i % 4 != 3) doomed.push_back(name);
    ++i;
  };
  for (int k = 0; k < 48; ++k) add(k < 16 ? "/Years/Old Ones" : (k < 32 ? "/Years" : "/Recent"), kFirstMtime + k * kStep);
  for (int64_t t : edges) add("/Recent", t);
  for (const std::string& name : doomed) c.Delete(name);
  ExtOptions options;
  options.version = version;
  options.sizeBytes = 16 * kMiB;
  options.deletion = ExtOptions::Deletion::KillFile;
  return MakeExt(options, c);
}

// Python's count of the local months of the mtimes in the zone: "YYYY/M" for the ten years up to
// "now" (June 2026), "Other" before.
std::map<std::string, int> PythonMonths(const std::vector<int64_t>& mtimes, const std::string& zone) {
  std::string input;
  for (int64_t t : mtimes) input += std::to_string(t) + "\n";
  ToolOptions options;
  options.input = input;
  options.env = {"TZ=" + zone};
  const std::string out = ToolOutput(
      {"python3", "-c",
       "import sys, time\n"
       "for line in sys.stdin:\n"
       "    t = time.localtime(int(line))\n"
       "    print('%d/%d' % (t.tm_year, t.tm_mon) if t.tm_year > 2016 else 'Other')\n"},
      options);
  std::map<std::string, int> counts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ++counts[line];
  }
  return counts;
}

std::map<std::string, int> DateGroupCounts(CFileVirtualNodeManager* model) {
  std::map<std::string, int> groups;
  for (CFileVirtualNode* y : model->GetDateRoot()->Children()) {
    if (y->IsLeaf()) {
      if (y->GetEntryCount() != 0) groups["Other"] = y->GetEntryCount();
      continue;
    }
    for (CFileVirtualNode* m : y->Children()) {
      if (m->GetEntryCount() != 0) {
        groups[y->GetLabel() + "/" + std::to_string(std::stoi(m->GetLabel().substr(0, 2)))] = m->GetEntryCount();
      }
    }
  }
  return groups;
}

class BrowserScanExt : public BrowserFixture {};

TEST_F(BrowserScanExt, DateGroupsCountTheLocalMtimesAndClicksDecideWhatIsRecovered) {
  for (const int version : {2, 3}) {
    const KitImage image = YearsExt(version);
    std::vector<std::string> deleted;
    std::vector<int64_t> mtimes;
    for (const ManifestEntry* e : image.manifest.Deleted()) {
      if (e->directory) continue;
      deleted.push_back(e->path);
      mtimes.push_back(e->mtime);
    }
    std::sort(deleted.begin(), deleted.end());
    ASSERT_EQ(deleted.size(), 39u);
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
      SCOPED_TRACE(std::string("ext") + std::to_string(version) + " " + zone);
      ScopedTz tz(zone);
      model->CreateRoots(TypeXml(), LocalFileTime(2026, 6, 15, 12));
      {
        BrowserScan scan(image.path, version == 2 ? kFsEXT2 : kFsEXT3);
        ASSERT_TRUE(scan.Run());
        std::vector<std::string> shown;
        CDirectoryNode* part = FolderAt(model, "/");
        ASSERT_NE(part, nullptr);
        CollectPaths(part, "", &shown);
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, deleted);
        EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 39);
        EXPECT_EQ(model->GetDateRoot()->GetEntryCount(), 39);
        EXPECT_EQ(DateGroupCounts(model), PythonMonths(mtimes, zone));

        // Check /Years (with the folder inside it) and uncheck one of its files' folder again:
        // exactly the deleted files directly in /Years are recovered, byte-exact.
        model->Click(FolderAt(model, "/Years"), kChecked);
        model->Click(FolderAt(model, "/Years/Old Ones"), kUnchecked);
        EXPECT_EQ(FolderAt(model, "/Years")->GetCheck(), kPartlyChecked);
        CFileSelCtrl::GetInstance()->CommitSelection();
        const std::vector<CFileNode*> roots = scan.graph.GetRoots();
        ASSERT_EQ(roots.size(), 1u);
        TempDir out;
        CRecoverJob job;
        job.driver = &scan.graph;
        EXPECT_EQ(job.RecoverFolder(nullptr, &scan.device, roots.front(), out.path().c_str(), nullptr, 0), 0);
        std::map<std::string, std::string> written, want;
        for (const RecoveredFileReport& r : job.report) {
          if (!r.path.empty()) written[r.name] = Sha256File(r.path);
        }
        for (const ManifestEntry* e : image.manifest.Deleted()) {
          if (!e->directory && e->Parent() == "/Years") want[e->Name()] = e->sha256;
        }
        EXPECT_EQ(want.size(), 12u);
        EXPECT_EQ(written, want);
      }
      CFileSelCtrl::GetInstance()->Reset();
    }
  }
}

class QuietExtBuild : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t) override {}
  int32_t Step() override { return 1; }
  int32_t SetPos(int32_t) override { return 0; }
  int32_t Finish() override { return 1; }
  int32_t QueryCancel() override { return 0; }
};

TEST_F(BrowserScanExt, DamagedExt2ThroughTheWholeBrowserCycle) {
  const KitImage image = YearsExt(2);
  int listed = 0;
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    CDiskDevice base(image.path, 512);
    OverlayDevice overlay(&base);
    ByteFlipper flipper(seed);
    // The group descriptors, bitmaps, the inode table and the first folders' blocks; every
    // fifth seed the superblock as well.
    for (int n = 0; n < 40; ++n) {
      int64_t sector = static_cast<int64_t>(flipper.Below(1024));
      if (seed % 5 != 0 && (sector == 2 || sector == 3)) sector += 2;
      std::vector<uint8_t>& bytes = overlay.Sector(sector);
      flipper.Flip(std::span<uint8_t>(bytes.data(), bytes.size()), 1 + flipper.Below(16));
    }
    if (seed % 3 == 0) CFileSelCtrl::GetInstance()->AddPathFilter("/Years");
    {
      BrowserScan scan(image.path, kFsEXT2, {}, &overlay);
      ASSERT_TRUE(scan.Run());
      listed += model->GetTypeRoot()->GetEntryCount();
      model->Click(model->GetDirectoryRoot(), seed % 2 ? kChecked : kUnchecked);
      if (CDirectoryNode* some = FolderAt(model, "/Recent")) model->Click(some, kUnchecked);
      CFileSelCtrl::GetInstance()->CommitSelection();
      QuietExtBuild callback;
      MemoryRSData store;
      try {
        CFileSelCtrl::GetInstance()->SaveScanResult(&store, &callback);
      } catch (IRSException&) {
        // A refused tree is the store's verdict; the browser stays as it was.
      }
      model->Dump();
      scan.Release();
      EXPECT_TRUE(model->GetDirectoryRoot()->GetChildList()->empty());
    }
    CFileSelCtrl::GetInstance()->Reset();
    EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 0);
    EXPECT_EQ(model->GetDateRoot()->GetEntryCount(), 0);
  }
  // The damage left most volumes readable, so the cycle had files to work on.
  EXPECT_GT(listed, 100);
}

}  // namespace
}  // namespace nvk::test::browser
