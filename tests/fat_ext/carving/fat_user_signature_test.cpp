// User-defined signatures count wherever the full analyser list is asked: the FAT32 first-cluster
// revision leaves a deleted file at its recorded cluster when that cluster begins with a header a
// signature file describes, and goes by its own rule once the list holds the scan's types only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/ProgramDir.h"
#include "raw/RawAnalyser.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::fat {
namespace {

// A program folder with one signature file, and the registry's list rebuilt in full so that a
// fresh custom analyser loads it; the list is made again without it afterwards.
class UserSignatureFolder {
 public:
  explicit UserSignatureFolder(const std::string& signature) {
    const std::string scripts = folder.path() + "/CustomFileScript";
    ::mkdir(scripts.c_str(), 0755);
    std::ofstream(scripts + "/user.fhs", std::ios::binary) << signature;
    nvk::platform::SetModuleDirOverride(folder.path());
    GetRawAnalyserList()->DeleteAll();
    GetRawAnalyserList()->AddAll();
  }
  ~UserSignatureFolder() {
    nvk::platform::SetModuleDirOverride("");
    GetRawAnalyserList()->DeleteAll();
    GetRawAnalyserList()->AddAll();
  }
  UserSignatureFolder(const UserSignatureFolder&) = delete;
  UserSignatureFolder& operator=(const UserSignatureFolder&) = delete;

 private:
  TempDir folder;
};

// On a 40 MB FAT32 of one-sector clusters a live filler of 0xFFFE clusters crosses cluster
// 0x10000 and pushes HI.BIN (a GIF, which the built-in analyser knows) above it, exactly 0x10000
// clusters above one of deleted GAP.BIN's clusters. HI.BIN is deleted and loses its high word:
// its recorded cluster is free and holds GAP.BIN's bytes. The revision moves it to the estimated
// cluster, where the known header is, unless the recorded cluster begins with a known header too.
TEST(FatUserSignature, RevisionKeepsAClusterWithAUserHeader) {
  setenv("TZ", "UTC", 1);
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40000000;
  options.sectorsPerCluster = 1;
  const int64_t t = kDefaultMtime;
  Content content;
  content.File("/LEAD.BIN", SeededBytes(1, 2000), t + 5);
  content.File("/GAP.BIN", SeededBytes(5, 8 * 512), t - 200);
  content.File("/filler.bin", Zeros(0xFFFE * 512), t - 100);
  content.File("/HI.BIN", "GIF89a" + SeededBytes(6, 1500), t + 3);
  // Deleted neighbours above are the evidence that the block above is meant.
  content.File("/BBB.BIN", SeededBytes(2, 3000), t);
  content.File("/AAA.BIN", SeededBytes(3, 3000), t);
  content.File("/DDD.BIN", SeededBytes(4, 3000), t + 2);
  for (const char* name : {"/GAP.BIN", "/HI.BIN", "/BBB.BIN", "/AAA.BIN", "/DDD.BIN"})
    content.Delete(name);
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  const uint64_t hi = FindEntry(image, g, 0, Name11("HI", "BIN", true).c_str());
  ASSERT_NE(hi, 0u);
  ASSERT_EQ(EntryCluster(image, hi) >> 16, 1u);
  image[hi + 20] = image[hi + 21] = 0;
  const uint32_t recorded = EntryCluster(image, hi);
  ASSERT_EQ(NextCluster(image, g, recorded), 0u) << "one of GAP.BIN's freed clusters";
  // A signature of the recorded cluster's first eight bytes.
  const uint64_t at = (g.dataStart + static_cast<uint64_t>(recorded - 2) * g.spc) * g.ss;
  std::string bytes;
  for (int i = 0; i < 8; ++i) {
    bytes += (i ? ",0x" : "0x") + std::string(1, "0123456789ABCDEF"[image[at + i] >> 4]) +
             std::string(1, "0123456789ABCDEF"[image[at + i] & 15]);
  }
  const std::string matching =
      "FILEINFO: EXTNAME=\"usr\"\r\nFILESIGN: OFFSET=0x0 TYPE=BYTE VALUE=" + bytes;
  CMemoryStorageDevice device(std::move(image), 512);
  const std::string want = kit.manifest.Get("/HI.BIN").sha256;

  struct Case {
    const char* what;
    std::string signature;
    bool carvingList;  // the list rebuilt for ids 1 to 73, as a complete scan does
    bool moved;
  } cases[] = {
      {"no matching signature",
       "FILEINFO: EXTNAME=\"usr\"\r\nFILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"OTHER\"", false, true},
      {"a matching signature, full list", matching, false, false},
      {"a matching signature, the scan's list", matching, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserSignatureFolder folder(c.signature);
    if (c.carvingList) {
      std::vector<int> ids;
      for (int id = 1; id <= 73; ++id) ids.push_back(id);
      GetRawAnalyserList()->Rebuild(ids);
    }
    auto scan = RunDeletedScan(&device, kFsFAT32);
    ASSERT_EQ(scan->result, 0u);
    ASSERT_TRUE(scan->byPath.count("/#I.BIN")) << scan->Listing();
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, scan->byPath["/#I.BIN"].node)) == want, c.moved);
  }
}

}  // namespace
}  // namespace nvk::test::fat
