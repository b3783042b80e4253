// The browser fed by a real deleted-file scan of a FAT kit image through the scan driver: the
// folder, type and date trees hold exactly the found files; folder clicks and CommitSelection
// decide what the recovery writer copies; a path filter limits the listing to one folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <list>
#include "model/nodes/FileNodeTreeIO.h"
#include "model/recover/RecoverJob.h"
#include "model/store/RSData.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/MemoryRSData.h"

namespace nvk::test::browser {
namespace {

// Long names, so that FAT keeps each deleted name whole.
KitImage BrowseFat() {
  // Sixty files: 12 in each of five folders, the last of them the root (an empty prefix). `i` runs
  // on across the folders, so each file name is unique in the image, which lets RecoverChecked key
  // its result by bare name. Size and fill letter also follow `i`, so no two files share a hash.
  Content c;
  c.Dir("/Data").Dir("/Data/Photos").Dir("/Data/Photos/Old").Dir("/Other");
  const char* folders[] = {"/Data", "/Data/Photos", "/Data/Photos/Old", "/Other", ""};
  const char* exts[] = {"jpg", "txt", "mp3", "Doc", "noext"};
  // Deleted after everything was written, so that no later file takes a deleted entry's slot.
  std::vector<std::string> doomed;
  int i = 0;
  for (const char* folder : folders) {
    for (int k = 0; k < 12; ++k, ++i) {
      const std::string ext = exts[k % 5];
      const std::string name = std::string(folder) + "/Found File " + std::to_string(i) +
                               (ext == "noext" ? std::string() : "." + ext);
      c.File(name, std::string(static_cast<size_t>(700 + 37 * i), static_cast<char>('a' + i % 26)));
      c.Time(name, 1400000000 + static_cast<int64_t>(i) * 5000000);
      // Eight of each 12 files go (k = 1, 2, 4, 5, 7, 8, 10, 11), 40 in all. The tests below count
      // on that number, and on 8 for a single folder.
      if (k % 3 != 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

// Sorted manifest paths of the deleted files below `under`, ready to compare with a sorted
// CollectPaths result. `under` must end in a slash: "/Data/Photos/" keeps a sibling that merely
// begins with the same letters out of the prefix match, and cutting the slash off gives the
// "/Data/Photos" that Parent() is compared with. With `directOnly` the files of /Data/Photos/Old
// drop out.
std::vector<std::string> DeletedFiles(const KitImage& image, const std::string& under, bool directOnly) {
  std::vector<std::string> out;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory || e->path.rfind(under, 0) != 0) continue;
    if (directOnly && e->Parent() != under.substr(0, under.size() - 1)) continue;
    out.push_back(e->path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Recovers the partition root's selected files; returns name -> sha256 of what was written.
std::map<std::string, std::string> RecoverChecked(BrowserScan& scan, const TempDir& out) {
  // The count is checked with EXPECT because a function that returns a value cannot use ASSERT;
  // the early return then keeps front() off an empty list.
  const std::vector<CFileNode*> roots = scan.graph.GetRoots();
  EXPECT_EQ(roots.size(), 1u);
  std::map<std::string, std::string> written;
  if (roots.empty()) return written;
  CRecoverJob job;
  job.driver = &scan.graph;
  EXPECT_EQ(job.RecoverFolder(nullptr, &scan.device, roots.front(), out.path().c_str(), nullptr, 0), 0);
  // A report entry with an empty path has no file to hash and is left out. The hash is taken from
  // the file on disk, not from the report, so the comparison covers the bytes that were really
  // written.
  for (const RecoveredFileReport& e : job.report) {
    if (!e.path.empty()) written[e.name] = Sha256File(e.path);
  }
  return written;
}

class BrowserScanFat : public BrowserFixture {};

// Follows one scan from the trees to the disk: the folder, type and date trees are compared with
// the manifest first, then two folders are checked, the selection is committed and the written
// files are compared by name and hash. The recovery reads the scan's own node graph, so `scan` has
// to live until RecoverChecked returns.
TEST_F(BrowserScanFat, TreesHoldTheFoundFilesAndClicksDecideWhatIsRecovered) {
  const KitImage image = BrowseFat();
  BrowserScan scan(image.path, kFsFAT16);
  ASSERT_TRUE(scan.Run());
  const std::vector<std::string> deleted = DeletedFiles(image, "/", false);
  ASSERT_EQ(deleted.size(), 40u);
  std::vector<std::string> shown;
  CDirectoryNode* part = FolderAt(model, "/");
  ASSERT_NE(part, nullptr);
  CollectPaths(part, "", &shown);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, deleted);
  EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 40);
  EXPECT_EQ(model->GetDateRoot()->GetEntryCount(), 40);
  // Each date group's count equals the count of the manifest's local mtimes (TZ=UTC).
  std::map<std::string, int> byMonth;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory) continue;
    const auto c = nvk::time::FileTimeToCalendar(nvk::time::UnixToFileTime(e->mtime));
    // Years from 2017 on have a group per month and earlier ones share "Other". File 1 has the
    // time 1405000000, July 2014, and counts as "Other"; file 59 has 1695000000, September 2023,
    // and counts under "2023/9".
    if (c.year > 2026 - 10) byMonth[std::to_string(c.year) + "/" + std::to_string(c.month)]++;
    else byMonth["Other"]++;
  }
  // Rebuilds the same map from the date tree. A leaf directly below the date root is the "Other"
  // group; other nodes there are years with months below them. Groups with a zero count are
  // skipped, since `byMonth` has no entry for a month without files and the maps would otherwise
  // differ.
  std::map<std::string, int> groups;
  for (CFileVirtualNode* y : model->GetDateRoot()->Children()) {
    if (y->IsLeaf()) {
      if (y->GetEntryCount() != 0) groups["Other"] = y->GetEntryCount();
      continue;
    }
    for (CFileVirtualNode* m : y->Children()) {
      // The first two characters of a month label are its number, and going through stoi drops a
      // leading zero, so "09" becomes the "9" that the manifest side uses.
      if (m->GetEntryCount() != 0) groups[y->GetLabel() + "/" + std::to_string(std::stoi(m->GetLabel().substr(0, 2)))] = m->GetEntryCount();
    }
  }
  EXPECT_EQ(groups, byMonth);
  // The folder tree announced each folder once.
  model->DrainEvents();
  for (const auto& [node, n] : folders.added) EXPECT_EQ(n, 1);

  // Check /Data/Photos and /Other, commit, recover: exactly their deleted files, byte-exact.
  model->Click(FolderAt(model, "/Data/Photos"), kChecked);
  model->Click(FolderAt(model, "/Other"), kChecked);
  // Files directly in /Data and in the root are still unchecked, so the partition node must show
  // the partly checked state.
  EXPECT_EQ(part->GetCheck(), kPartlyChecked);
  // Has to follow the last click and precede the recovery, which works on the scan's nodes and
  // knows nothing of the browser's check marks.
  CFileSelCtrl::GetInstance()->CommitSelection();
  TempDir out;
  const auto written = RecoverChecked(scan, out);
  std::map<std::string, std::string> want;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory) continue;
    // The prefix takes in /Data/Photos/Old as well: checking a folder selects what lies below it.
    // That makes 24 files, eight from each of the three folders.
    if (e->path.rfind("/Data/Photos/", 0) == 0 || e->path.rfind("/Other/", 0) == 0) want[e->Name()] = e->sha256;
  }
  EXPECT_EQ(written, want);
}

// The filter admits the files directly in /Data/Photos and not those in its subfolder Old, hence 8
// and not 16. Checking the whole directory root then recovers just those 8, although the scanned
// image holds 40 deleted files: what the filter left out must not come back through a click on the
// root.
TEST_F(BrowserScanFat, PathFilterListsOneFolderAndARootClickRecoversIt) {
  const KitImage image = BrowseFat();
  BrowserScan scan(image.path, kFsFAT16, {"/Data/Photos"});
  ASSERT_TRUE(scan.Run());
  std::vector<std::string> shown;
  CollectPaths(FolderAt(model, "/"), "", &shown);
  std::sort(shown.begin(), shown.end());
  const std::vector<std::string> want = DeletedFiles(image, "/Data/Photos/", true);
  ASSERT_EQ(want.size(), 8u);
  EXPECT_EQ(shown, want);
  model->Click(model->GetDirectoryRoot(), kChecked);
  CFileSelCtrl::GetInstance()->CommitSelection();
  TempDir out;
  const auto written = RecoverChecked(scan, out);
  std::set<std::string> names;
  for (const auto& [name, sha] : written) names.insert(name);
  std::set<std::string> wantNames;
  for (const std::string& p : want) wantNames.insert(p.substr(p.rfind('/') + 1));
  EXPECT_EQ(names, wantNames);
}

}  // namespace
}  // namespace nvk::test::browser

namespace nvk::test::browser {
namespace {

// Progress callback with fixed answers. QueryCancel returns 0 throughout, and with these return
// values both the save and the load must run to their end.
class CountingBuild : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t) override {}
  int32_t Step() override { return 1; }
  int32_t SetPos(int32_t) override { return 0; }
  int32_t Finish() override { return 1; }
  int32_t QueryCancel() override { return 0; }
};

// The part of the model dump that precedes the directory root's line, which relies on the type and
// date trees being printed first. If that line is not found, find gives npos and the whole dump is
// returned. The folder tree is compared separately, through CollectPaths.
std::string TypeAndDateDump(CFileVirtualNodeManager* model) {
  const std::string dump = model->Dump();
  return dump.substr(0, dump.find(model->GetDirectoryRoot()->GetDisplayName() + "|"));
}

TEST_F(BrowserScanFat, SaveResetLoadAndWalkGiveTheSameTrees) {
  const KitImage image = BrowseFat();
  BrowserScan scan(image.path, kFsFAT16);
  ASSERT_TRUE(scan.Run());
  CFileSelCtrl* ctrl = CFileSelCtrl::GetInstance();
  const std::string before = TypeAndDateDump(model);
  std::vector<std::string> shownBefore;
  CollectPaths(FolderAt(model, "/"), "", &shownBefore);
  std::sort(shownBefore.begin(), shownBefore.end());
  CountingBuild callback;
  MemoryRSData store;
  // Calls without a store or a callback are refused by return value, not by an exception. The
  // second one is given the real store, which must still be usable for the save that follows.
  EXPECT_FALSE(ctrl->SaveScanResult(nullptr, &callback));
  EXPECT_FALSE(ctrl->SaveScanResult(&store, nullptr));
  try {
    ASSERT_TRUE(ctrl->SaveScanResult(&store, &callback));
  } catch (IRSException& e) {
    FAIL() << "save threw " << e.GetCode();
  }
  // The scan and the browser's state go before the load, so the trees compared below can come only
  // from the saved bytes.
  scan.Release();
  ctrl->Reset();
  MemoryRSData reader = store.Reader();
  std::list<CFileNode*> roots;
  // The refused load gets the same reader as the real one after it, so it must leave the stream at
  // its start.
  EXPECT_FALSE(ctrl->LoadScanResult(&reader, nullptr, &roots));
  try {
    ASSERT_TRUE(ctrl->LoadScanResult(&reader, &callback, &roots));
  } catch (IRSException& e) {
    FAIL() << "load threw " << e.GetCode();
  }
  ASSERT_EQ(roots.size(), 1u);
  // Loading only hands back the root nodes; they appear in the browser once they are added here.
  ctrl->AddRootEx(roots.front(), nullptr, nullptr, 1);
  EXPECT_EQ(TypeAndDateDump(model), before);
  std::vector<std::string> shownAfter;
  CollectPaths(FolderAt(model, "/"), "", &shownAfter);
  std::sort(shownAfter.begin(), shownAfter.end());
  EXPECT_EQ(shownAfter, shownBefore);
  // The browser lets go of the root before its nodes are deleted. The loaded nodes belong to the
  // caller, and the loop below frees them: a node's children go on the stack before the node
  // itself is deleted, so no child has to be reached through a freed parent.
  ctrl->RemoveRoot(roots.front());
  for (CFileNode* root : roots) {
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
      CFileNode::DeleteNode(n);
    }
  }
}

}  // namespace
}  // namespace nvk::test::browser

namespace nvk::test::browser {
namespace {

// A few thousand files in folders that span several clusters.
KitImage ManyFilesFat() {
  Content c;
  std::vector<std::string> doomed;
  for (int d = 0; d < 6; ++d) {
    const std::string folder = "/Many " + std::to_string(d);
    c.Dir(folder);
    // Each name here needs two long-name slots and one short entry, 96 bytes, so 400 files take
    // about 38 KB of folder data. Of every 400 files 266 are deleted, which gives the 1,596 the
    // test expects from six folders.
    for (int k = 0; k < 400; ++k) {
      const std::string name = folder + "/Many Entry " + std::to_string(k) + (k % 4 ? ".txt" : ".png");
      c.File(name, std::string(static_cast<size_t>(10 + k % 50), 'm'));
      if (k % 3 != 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

TEST_F(BrowserScanFat, TreeCountsOfAFewThousandFilesMatchTheSource) {
  const KitImage image = ManyFilesFat();
  BrowserScan scan(image.path, kFsFAT16);
  ASSERT_TRUE(scan.Run());
  std::map<std::string, int> want;
  int files = 0;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory) continue;
    ++want[e->Parent()];
    ++files;
  }
  ASSERT_EQ(files, 1596);
  std::map<std::string, int> have;
  // Compares folder by folder, so files placed under the wrong parent show up even when the total
  // is right. The type and date trees must each hold the full number too.
  for (const auto& [folder, n] : want) {
    CDirectoryNode* node = FolderAt(model, folder);
    ASSERT_NE(node, nullptr) << folder;
    have[folder] = static_cast<int>(node->GetPlacedFiles().size());
  }
  EXPECT_EQ(have, want);
  EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), files);
  EXPECT_EQ(model->GetDateRoot()->GetEntryCount(), files);
}

}  // namespace
}  // namespace nvk::test::browser
