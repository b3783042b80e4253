// A damaged scan-result stream through the browser's LoadScanResult: truncated, byte-flipped and
// failing streams of a real FAT scan's saved trees. The store's exception reaches the caller and
// the model is as it was; a load that still succeeds gives trees the browser places, clicks,
// commits and lets go of without harm. ASan checks that nothing leaks.
#include <gtest/gtest.h>

#include <list>

#include "model/nodes/FileNodeTreeIO.h"
#include "model/store/RSData.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/model/MemoryRSData.h"

namespace nvk::test::browser {
namespace {

class RsfBuild : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t) override {}
  int32_t Step() override { return 1; }
  int32_t SetPos(int32_t) override { return 0; }
  int32_t Finish() override { return 1; }
  int32_t QueryCancel() override { return 0; }
};

KitImage RsfSource() {
  Content c;
  std::vector<std::string> doomed;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "/Saved Folder " + std::to_string(d);
    c.Dir(folder).Dir(folder + "/Deeper");
    for (int k = 0; k < 20; ++k) {
      const std::string name = folder + (k % 3 == 0 ? "/Deeper" : "") + "/Saved Entry " + std::to_string(k) +
                               (k % 2 ? ".jpg" : ".txt");
      c.File(name, std::string(static_cast<size_t>(200 + 13 * k), 's'));
      c.Time(name, 1500000000 + static_cast<int64_t>(k) * 9000000);
      if (k % 4 != 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  return MakeFat(options, c);
}

void FreeLoaded(std::list<CFileNode*>* roots) {
  for (CFileNode* root : *roots) {
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
      CFileNode::DeleteNode(n);
    }
  }
  roots->clear();
}

class BrowserRsf : public BrowserFixture {};

TEST_F(BrowserRsf, DamagedStreamsThrowToTheCallerAndLeaveTheModelAsItWas) {
  const KitImage image = RsfSource();
  CFileSelCtrl* ctrl = CFileSelCtrl::GetInstance();
  RsfBuild callback;
  std::vector<uint8_t> saved;
  {
    BrowserScan scan(image.path, kFsFAT16);
    ASSERT_TRUE(scan.Run());
    MemoryRSData store;
    ASSERT_TRUE(ctrl->SaveScanResult(&store, &callback));
    saved = store.Bytes();
  }
  ctrl->Reset();
  ASSERT_GT(saved.size(), 1000u);
  // A sound load shown in the browser: the state every damaged load must leave alone.
  std::list<CFileNode*> shown;
  {
    MemoryRSData reader(saved);
    ASSERT_TRUE(ctrl->LoadScanResult(&reader, &callback, &shown));
  }
  ASSERT_EQ(shown.size(), 1u);
  ctrl->AddRootEx(shown.front(), nullptr, nullptr, 1);
  model->Click(FolderAt(model, "/Saved Folder 1"), kChecked);
  const std::string before = model->Dump();
  ASSERT_NE(before.find("Saved Folder 1|"), std::string::npos);

  struct Damage {
    std::string what;
    std::vector<uint8_t> bytes;
    size_t failAfter;
  };
  std::vector<Damage> cases;
  for (size_t cut = 0; cut < saved.size(); cut += 1 + saved.size() / 60) {
    cases.push_back({"cut at " + std::to_string(cut), std::vector<uint8_t>(saved.begin(), saved.begin() + cut), SIZE_MAX});
  }
  for (size_t fail = 16; fail < saved.size(); fail += 1 + saved.size() / 20) {
    cases.push_back({"failing after " + std::to_string(fail), saved, fail});
  }
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    std::vector<uint8_t> bytes = saved;
    ByteFlipper flipper(seed);
    flipper.Flip(std::span<uint8_t>(bytes.data(), bytes.size()), 1 + flipper.Below(seed % 2 ? 3 : 40));
    cases.push_back({"flipped, seed " + std::to_string(seed), std::move(bytes), SIZE_MAX});
  }
  int thrown = 0, refused = 0, loaded = 0;
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    MemoryRSData reader(d.bytes);
    reader.FailAfter(d.failAfter);
    std::list<CFileNode*> roots;
    bool ok = false;
    try {
      ok = ctrl->LoadScanResult(&reader, &callback, &roots);
    } catch (IRSException&) {
      ++thrown;
      EXPECT_TRUE(roots.empty());
      EXPECT_EQ(model->Dump(), before);
      continue;
    }
    if (!ok) {
      ++refused;
      EXPECT_TRUE(roots.empty());
      EXPECT_EQ(model->Dump(), before);
      continue;
    }
    // Damage the store could not see (a flipped name, size or time): the trees go through the
    // browser and leave it again.
    ++loaded;
    EXPECT_EQ(model->Dump(), before);
    for (CFileNode* root : roots) ctrl->AddRootEx(root, nullptr, nullptr, 1);
    model->Click(model->GetDirectoryRoot(), kChecked);
    ctrl->CommitSelection();
    model->Dump();
    for (CFileNode* root : roots) ctrl->RemoveRoot(root);
    FreeLoaded(&roots);
    model->Click(model->GetDirectoryRoot(), kUnchecked);
    model->Click(FolderAt(model, "/Saved Folder 1"), kChecked);
    EXPECT_EQ(model->Dump(), before);
  }
  EXPECT_GT(thrown, 0);
  EXPECT_GT(loaded, 0);
  ctrl->RemoveRoot(shown.front());
  FreeLoaded(&shown);
}

}  // namespace
}  // namespace nvk::test::browser
