// The FAT32 first-cluster revision beside the carver, whose analysers tell whether a cluster
// begins with a file header: a volume made by mkfs.fat and mtools and patched where no tool
// writes the case, the revision switched by Config.dat and decided by an analyser, in the quick
// and the complete search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/scan/RawFileInfo.h"
#include "platform/ProgramDir.h"
#include "raw/RawAnalyser.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::fat {
namespace {

// Recognises files that begin with a marker of its own.
class MarkerAnalyser : public IRawFileAnalyser {
 public:
  MarkerAnalyser() : IRawFileAnalyser(9999) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo*) override {
    ++calls;
    return std::memcmp(pSector, "NVKMARKER!", 10) == 0 ? 1 : 0;
  }
  int calls = 0;
};

// Config.dat of a temporary program folder, and a marker analyser in the registry's list, for
// the life of one case.
class RevisionSetup {
 public:
  RevisionSetup(const char* config, bool withAnalyser) {
    if (config != nullptr) std::ofstream(folder.path() + "/Config.dat") << config;
    nvk::platform::SetModuleDirOverride(folder.path());
    if (withAnalyser) {
      analyser = new MarkerAnalyser();
      GetRawAnalyserList()->PushBack(analyser);
    }
  }
  ~RevisionSetup() {
    nvk::platform::SetModuleDirOverride("");
    if (analyser != nullptr) {
      GetRawAnalyserList()->GetList().remove(analyser);
      delete analyser;
    }
  }
  MarkerAnalyser* analyser = nullptr;

 private:
  TempDir folder;
};

// On a 40 MB FAT32 of one-sector clusters a live filler of 0xFFFE clusters, made before the
// others, crosses cluster 0x10000 and pushes HI.BIN, BBB.BIN, AAA.BIN and DDD.BIN above it;
// MARK.BIN and GAP.BIN lie low. HI.BIN begins with the analyser's marker and lies exactly
// 0x10000 clusters above GAP.BIN's last clusters. All but the filler are deleted; BBB.BIN and
// HI.BIN lose their high word. Every low entry's neighbours suggest the block above, but a file
// moves only on evidence: BBB.BIN's recorded cluster is the live filler's, and HI.BIN's
// estimated cluster begins with a header the analyser knows while its recorded one does not.
// MARK.BIN, whose recorded cluster a chain of exactly its length holds, never moves (that chain
// is no evidence against its entry), analyser or not; being a deleted entry, whose chain was
// freed, it is listed as overwritten rather than read from that chain.
std::vector<uint8_t> RevisionCaseImage(KitImage* pKit) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40000000;
  options.sectorsPerCluster = 1;
  const int64_t t = kDefaultMtime;
  Content content;
  content.File("/MARK.BIN", "NVKMARKER!" + SeededBytes(1, 2000), t + 5);
  content.File("/GAP.BIN", SeededBytes(5, 8 * 512), t - 200);
  content.File("/filler.bin", Zeros(0xFFFE * 512), t - 100);
  content.File("/HI.BIN", "NVKMARKER!" + SeededBytes(6, 1500), t + 3);
  content.File("/BBB.BIN", SeededBytes(2, 3000), t);
  content.File("/AAA.BIN", SeededBytes(3, 3000), t);  // same creation time: the later entry wins
  content.File("/DDD.BIN", SeededBytes(4, 3000), t + 2);
  for (const char* name :
       {"/MARK.BIN", "/GAP.BIN", "/HI.BIN", "/BBB.BIN", "/AAA.BIN", "/DDD.BIN"}) {
    content.Delete(name);
  }
  *pKit = MakeFat(options, content);
  const KitImage& kit = *pKit;
  std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  const uint64_t bbb = FindEntry(image, g, 0, Name11("BBB", "BIN", true).c_str());
  const uint64_t hi = FindEntry(image, g, 0, Name11("HI", "BIN", true).c_str());
  const uint64_t mark = FindEntry(image, g, 0, Name11("MARK", "BIN", true).c_str());
  EXPECT_NE(bbb, 0u);
  EXPECT_NE(hi, 0u);
  EXPECT_NE(mark, 0u);
  EXPECT_EQ(EntryCluster(image, bbb) >> 16, 1u)
      << "BBB.BIN should lie in the second 64K-cluster block";
  EXPECT_EQ(EntryCluster(image, hi) >> 16, 1u);
  EXPECT_EQ(EntryCluster(image, mark) >> 16, 0u);
  EXPECT_NE(NextCluster(image, g, EntryCluster(image, bbb) & 0xFFFF), 0u) << "the filler's cluster";
  EXPECT_EQ(NextCluster(image, g, EntryCluster(image, hi) & 0xFFFF), 0u)
      << "one of GAP.BIN's freed clusters";
  // A chain of MARK.BIN's length through its recorded cluster, as a folder deleted without
  // freeing its files leaves: no evidence against the entry.
  const uint32_t markCluster = EntryCluster(image, mark);
  EXPECT_EQ(NextCluster(image, g, markCluster), 0u);
  for (uint32_t i = 0; i < 4; ++i)
    SetFatEntry(image, g, markCluster + i, i < 3 ? markCluster + i + 1 : 0x0FFFFFFF);
  image[bbb + 20] = image[bbb + 21] = 0;
  image[hi + 20] = image[hi + 21] = 0;
  // DDD.BIN recorded at 0xF000 (the filler's): its estimate, 0x1F000, lies past the volume's
  // last cluster, so it stays where its entry says, inside a live file: overwritten.
  const uint64_t ddd = FindEntry(image, g, 0, Name11("DDD", "BIN", true).c_str());
  EXPECT_NE(ddd, 0u);
  SetEntryCluster(image, ddd, 0xF000);
  return image;
}

TEST_F(FatCases, FirstClusterRevisionFollowsConfigAndAnalysers) {
  KitImage kit;
  std::vector<uint8_t> image = RevisionCaseImage(&kit);
  ASSERT_FALSE(image.empty());
  CMemoryStorageDevice device(std::move(image), 512);

  struct Case {
    const char* what;
    const char* config;  // null: no Config.dat
    bool analyser;
    bool revise;
    bool hiRight;
  } cases[] = {
      {"bRevise 1 with the analyser", "[register]\nbRevise=1\n", true, true, true},
      {"no Config.dat: on by default", nullptr, true, true, true},
      {"bRevise 1 without the analyser", "[register]\nbRevise=1\n", false, true, false},
      {"bRevise 0", "[register]\nbRevise=0\n", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RevisionSetup setup(c.config, c.analyser);
    auto scan = RunDeletedScan(&device, kFsFAT32);
    ASSERT_EQ(scan->result, 0u);
    for (const char* shown : {"/#BB.BIN", "/#ARK.BIN", "/#I.BIN", "/#AA.BIN", "/#DD.BIN"}) {
      ASSERT_TRUE(scan->byPath.count(shown)) << shown << ": " << scan->Listing();
    }
    auto exact = [&](const char* shown, const char* path) {
      return Sha256Hex(scan->ReadData(&device, scan->byPath[shown].node)) ==
             kit.manifest.Get(path).sha256;
    };
    EXPECT_EQ(exact("/#BB.BIN", "/BBB.BIN"), c.revise);
    EXPECT_EQ(exact("/#I.BIN", "/HI.BIN"), c.hiRight);
    // A deleted entry whose cluster a chain holds again is overwritten, whatever that chain's
    // length: its bytes are not claimed as the file's.
    EXPECT_FALSE(exact("/#ARK.BIN", "/MARK.BIN"));
    EXPECT_TRUE(exact("/#AA.BIN", "/AAA.BIN"));
    if (setup.analyser != nullptr) {
      EXPECT_EQ(setup.analyser->calls > 0, c.revise);
    }
    const FatQuickSearchStats& stats = scan->Search()->GetStats();
    EXPECT_EQ(stats.revised, c.revise ? (c.hiRight ? 2u : 1u) : 0u);
    // MARK.BIN's neighbours point above; without evidence it stays (HI.BIN too without the
    // analyser).
    EXPECT_EQ(stats.revisionsDeclined, c.revise ? (c.hiRight ? 1u : 2u) : 0u);
    std::unique_ptr<IDataRunList> dddRuns(
        scan->byPath["/#DD.BIN"].node->GetProperties()->GetDataRunList());
    ASSERT_NE(dddRuns, nullptr);
    EXPECT_EQ(dddRuns->GetFirstRun()->start, kRunUnknownPlace)
        << "a live file holds its cluster: not its bytes";
    // The recorded first cluster stays what the entry says.
    EXPECT_EQ(static_cast<CFATFileProperties*>(scan->byPath["/#BB.BIN"].node->GetProperties())
                      ->GetFirstCluster() >>
                  16,
              0u);
  }
}

// The complete search rebuilds the same volume with the same evidence rule: with "bRevise" 1
// and the analyser the two files that lost their high word come out whole, with 0 they keep the
// cluster their entry names, and an estimate past the volume leaves the file where its entry
// says, which a live file holds: overwritten.
TEST_F(FatCases, CompleteSearchRevisesOnTheSameEvidence) {
  KitImage kit;
  const std::vector<uint8_t> clean = RevisionCaseImage(&kit);
  ASSERT_FALSE(clean.empty());
  struct Case {
    const char* what;
    const char* config;
    bool analyser;
    bool revise;
  } cases[] = {
      {"bRevise 1 with the analyser", "[register]\nbRevise=1\n", true, true},
      {"bRevise 0", "[register]\nbRevise=0\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RevisionSetup setup(c.config, c.analyser);
    CMemoryStorageDevice device(std::vector<uint8_t>(clean), 512);
    FcScan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    CFileNode* root = nullptr;
    for (CFileNode* r : scan.tree.roots) {
      if (r->GetFileSystemType() == kFsFAT32) root = r;
    }
    ASSERT_NE(root, nullptr) << scan.KeptText();
    int64_t origin = 0;
    uint32_t spc = 0;
    root->GetFileSystemInfo(&origin, &spc);
    std::map<std::string, CFileNode*> byName;
    for (CFileNode* n = root->GetFirstChild(); n != nullptr; n = n->GetNextSibling()) {
      byName[n->GetProperties()->GetName()] = n;
    }
    auto data = [&](const char* shown) {
      std::string out;
      if (byName.count(shown) == 0) return out;
      IFileProperties* p = byName[shown]->GetProperties();
      std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
      std::vector<uint8_t> cluster(512);
      for (CDataRun* r = runs ? runs->GetFirstRun() : nullptr;
           r != nullptr && out.size() < p->GetSize(); r = runs->GetNextRun()) {
        for (int64_t i = 0; i < r->length && out.size() < p->GetSize(); ++i) {
          device.ReadSectors(cluster.data(), origin + r->start + i, 1);
          out.append(reinterpret_cast<const char*>(cluster.data()), 512);
        }
      }
      out.resize(std::min<size_t>(out.size(), p->GetSize()));
      return out;
    };
    auto exact = [&](const char* shown, const char* path) {
      return Sha256Hex(data(shown)) == kit.manifest.Get(path).sha256;
    };
    for (const char* shown : {"#BB.BIN", "#I.BIN", "#ARK.BIN", "#AA.BIN", "#DD.BIN"})
      ASSERT_TRUE(byName.count(shown)) << shown;
    EXPECT_EQ(exact("#BB.BIN", "/BBB.BIN"), c.revise);
    EXPECT_EQ(exact("#I.BIN", "/HI.BIN"), c.revise);
    EXPECT_FALSE(exact("#ARK.BIN", "/MARK.BIN"));
    EXPECT_TRUE(exact("#AA.BIN", "/AAA.BIN"));
    std::unique_ptr<IDataRunList> ddd(byName["#DD.BIN"]->GetProperties()->GetDataRunList());
    ASSERT_NE(ddd, nullptr);
    EXPECT_EQ(ddd->GetFirstRun()->start, kRunUnknownPlace);
  }
}

}  // namespace
}  // namespace nvk::test::fat
