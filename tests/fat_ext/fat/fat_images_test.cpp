// Volumes made for one case each by mkfs.fat and mtools: a volume inside a disk image, the
// FAT32 high word, recycle-bin pairs, directories sharing a cluster, bad clusters, a split
// file, long-name runs across reads, and a FAT above the old size cap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "platform/Log.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::fat {
namespace {

void ExpectDeletedData(const KitImage& kit, ScanResult& scan, IStorageDevice* device) {
  for (const auto& [path, entry] : ExpectedDeleted(kit.manifest)) {
    SCOPED_TRACE(path);
    auto found = scan.byPath.find(path);
    ASSERT_NE(found, scan.byPath.end());
    EXPECT_EQ(Sha256Hex(scan.ReadData(device, found->second.node)), entry->sha256);
  }
}

class FatImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
};

TEST_F(FatImages, VolumeInsideADiskImageThroughThePartitionWindow) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40000000 + 2048 * 512;
  options.sectorsPerCluster = 1;
  options.offsetSectors = 2048;
  Content content;
  content.File("/keep.bin", SeededBytes(1, 3000)).File("/gone.bin", SeededBytes(2, 7000));
  content.File("/Sub folder/inner data.bin", SeededBytes(3, 1500)).Delete("/gone.bin").Delete("/Sub folder");
  const KitImage kit = MakeFat(options, content);
  CDiskDevice disk(kit.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  CBasicPartitionDevice volume(&disk, 2048, disk.GetTotalSectors() - 2048);
  auto scan = RunDeletedScan(&volume, kFsFAT32);
  ASSERT_EQ(scan->result, 0u);
  ExpectDeletedData(kit, *scan, &volume);
  std::vector<CSearchedPartitionInfo*> records;
  scan->Search()->GetSearchedPartitions(&records);
  ASSERT_EQ(records.size(), 1u);
  auto* record = static_cast<CFATSearchedPartitionInfo*>(records[0]);
  EXPECT_GT(record->u64StartSector, 0u) << "the cluster origin is the data area's start";
  EXPECT_EQ(record->GetStartSector(), 0u);
  EXPECT_EQ(record->dwSectorsPerCluster, 1u);
  EXPECT_EQ(record->GetKind(), 1u);
}

// SPLIT.BIN fills the hole of A2.BIN (two clusters) and of A5.BIN (one) around the live A3 and
// A4; both are then deleted. Its clusters are the free ones from its first, the live ones
// skipped. A5.BIN's entry survives (SPLIT.BIN took A2's slot) and its cluster now holds
// SPLIT.BIN's bytes, written later: A5.BIN comes back partial. BAD.BIN, deleted with a cluster
// marked bad, skips that cluster.
TEST_F(FatImages, SplitFileIsLaidAroundLiveFilesAndBadClustersAreSkipped) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40000000;
  options.sectorsPerCluster = 1;
  Content content;
  const std::string a3 = SeededBytes(13, 512), a4 = SeededBytes(14, 512), split = SeededBytes(20, 1400);
  content.File("/A1.BIN", SeededBytes(11, 512)).File("/A2.BIN", SeededBytes(12, 1024));
  content.File("/A3.BIN", a3).File("/A4.BIN", a4).File("/A5.BIN", SeededBytes(15, 500)).File("/A6.BIN", SeededBytes(16, 512));
  content.File("/BAD.BIN", SeededBytes(30, 2000));
  content.Delete("/A2.BIN").Delete("/A5.BIN");
  // mtools gives a new entry the first free slot: SPLIT.BIN takes A2's, A5.BIN keeps its own.
  content.File("/SPLIT.BIN", split, kDefaultMtime + 60).Delete("/SPLIT.BIN").Delete("/BAD.BIN");
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ReadImage(kit.path);

  // Mark the second cluster of BAD.BIN bad in both FAT copies.
  {
    CMemoryStorageDevice probe(image, 512);
    auto scan = RunDeletedScan(&probe, kFsFAT32);
    ASSERT_EQ(scan->result, 0u);
    ASSERT_TRUE(scan->byPath.count("/#AD.BIN"));
    auto* p = static_cast<CFATFileProperties*>(scan->byPath["/#AD.BIN"].node->GetProperties());
    const CFATBootSector boot(image.data(), 512);
    const uint32_t c = p->GetFirstCluster() + 1;
    for (uint32_t copy = 0; copy < 2; ++copy) {
      const uint64_t at = (boot.GetFATOffset() + uint64_t{copy} * boot.GetSectorsPerFAT()) * 512 + 4ull * c;
      image[at] = 0xF7, image[at + 1] = 0xFF, image[at + 2] = 0xFF, image[at + 3] = 0x0F;
    }
  }
  CMemoryStorageDevice device(std::move(image), 512);
  auto scan = RunDeletedScan(&device, kFsFAT32);
  ASSERT_EQ(scan->result, 0u);
  ASSERT_TRUE(scan->byPath.count("/#PLIT.BIN")) << scan->Listing();
  EXPECT_EQ(scan->ReadData(&device, scan->byPath["/#PLIT.BIN"].node), split);
  ASSERT_TRUE(scan->byPath.count("/#5.BIN")) << scan->Listing();
  std::unique_ptr<IDataRunList> a5(scan->byPath["/#5.BIN"].node->GetProperties()->GetDataRunList());
  ASSERT_NE(a5, nullptr);
  EXPECT_EQ(a5->GetFirstRun()->start, kRunUnknownPlace) << "its cluster went to SPLIT.BIN";
  EXPECT_EQ(scan->Search()->GetStats().deletedAroundLiveFiles, 1u);
  EXPECT_EQ(scan->Search()->GetStats().overlapped, 1u);

  CFileNode* bad = scan->byPath["/#AD.BIN"].node;
  const uint32_t first = static_cast<CFATFileProperties*>(bad->GetProperties())->GetFirstCluster();
  std::unique_ptr<IDataRunList> runs(bad->GetProperties()->GetDataRunList());
  ASSERT_NE(runs, nullptr);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) got.emplace_back(r->start, r->length);
  const int64_t s = first - 2;
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{s, 1}, {s + 2, 3}}));
}

TEST_F(FatImages, DeletedFolderWithoutItsHighWordIsFoundAbove) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40000000;
  options.sectorsPerCluster = 1;
  Content content;
  content.File("/filler.bin", Zeros(0x10100 * 512));
  content.File("/HIGH/DATA.BIN", SeededBytes(40, 3000)).Delete("/HIGH");
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ReadImage(kit.path);
  const CFATBootSector boot(image.data(), 512);
  const uint64_t root = (boot.GetFATOffset() + 2ull * boot.GetSectorsPerFAT()) * 512;
  bool patched = false;
  for (uint64_t at = root; at < root + 512; at += 32) {
    if (std::memcmp(&image[at], "\xE5IGH       ", 11) == 0) {
      ASSERT_NE(image[at + 20] | image[at + 21], 0) << "the folder should lie above cluster 0x10000";
      image[at + 20] = image[at + 21] = 0;
      patched = true;
    }
  }
  ASSERT_TRUE(patched) << ReadFileBytes(kit.path, root, 256);
  CMemoryStorageDevice device(std::move(image), 512);
  auto scan = RunDeletedScan(&device, kFsFAT32);
  ASSERT_EQ(scan->result, 0u);
  ASSERT_TRUE(scan->byPath.count("/#IGH/#ATA.BIN"));
  EXPECT_EQ(Sha256Hex(scan->ReadData(&device, scan->byPath["/#IGH/#ATA.BIN"].node)),
            kit.manifest.Get("/HIGH/DATA.BIN").sha256);
}

// A live file made before them crosses cluster 0x10000, so the neighbours of the deleted JPEG
// and random files point to the block above; but they lie where their entries say (in the
// clusters GAP.BIN freed) and nothing says otherwise: they are recovered from there.
TEST_F(FatImages, DeletedFilesAtTheirTrueLowClustersStayPut) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40000000;
  options.sectorsPerCluster = 1;
  const int64_t t = kDefaultMtime;
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + SeededBytes(70, 30000);
  Content content;
  content.File("/GAP.BIN", SeededBytes(71, 64 * 1024), t - 300);
  content.File("/video.mp4", Zeros(0x10100 * 512), t - 100);
  content.Delete("/GAP.BIN");
  content.File("/holiday photo.jpg", jpeg, t).File("/random data.bin", SeededBytes(72, 20000), t + 1);
  content.Delete("/holiday photo.jpg").Delete("/random data.bin");
  const KitImage kit = MakeFat(options, content);
  CDiskDevice device(kit.path, 512);
  auto scan = RunDeletedScan(&device, kFsFAT32);
  ASSERT_EQ(scan->result, 0u);
  for (const char* path : {"/holiday photo.jpg", "/random data.bin"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(scan->byPath.count(path)) << scan->Listing();
    CFileNode* node = scan->byPath[path].node;
    ASSERT_LT(static_cast<CFATFileProperties*>(node->GetProperties())->GetFirstCluster(), 0x10000u)
        << "the file should lie in the clusters GAP.BIN freed";
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, node)), kit.manifest.Get(path).sha256);
  }
  EXPECT_EQ(scan->Search()->GetStats().revised, 0u);
  EXPECT_EQ(scan->Search()->GetStats().revisionsDeclined, 2u);
}

// Deletion frees a folder's chain: with one-sector clusters 3 of the 30 long-named files of
// "Holiday photos" fit in its first cluster, the rest in clusters between the files' data. The
// scan reads on over the free clusters no file of the folder was laid over: all 30 are listed and
// exact, and the folder is counted and logged as followed; a deleted folder that ends in its
// first cluster is not.
TEST_F(FatImages, DeletedFolderBeyondItsFirstClusterIsReadOnOverFreeClusters) {
  for (int bits : {16, 32}) {
    SCOPED_TRACE(bits);
    FatOptions options;
    options.fatBits = bits;
    options.sizeBytes = bits == 16 ? 16 * kMiB : 40000000;
    options.sectorsPerCluster = 1;
    Content content;
    auto name = [](int i) {
      return "/Holiday photos/a long file name number " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".bin";
    };
    for (int i = 0; i < 30; ++i) content.File(name(i), SeededBytes(300 + i, 700));
    content.File("/Small deleted/one.bin", SeededBytes(299, 900));
    content.Delete("/Holiday photos").Delete("/Small deleted");
    const KitImage kit = MakeFat(options, content);
    TempDir logs;
    const std::string logFile = logs.path() + "/scan.log";
    nvk::log::SetLogFilePath(logFile.c_str());
    CDiskDevice device(kit.path, 512);
    auto scan = RunDeletedScan(&device, bits == 16 ? kFsFAT16 : kFsFAT32);
    nvk::log::SetLogFilePath("");
    ASSERT_EQ(scan->result, 0u);
    int listed = 0;
    for (int i = 0; i < 30; ++i) {
      auto found = scan->byPath.find(name(i));
      if (found == scan->byPath.end()) continue;
      ++listed;
      EXPECT_EQ(Sha256Hex(scan->ReadData(&device, found->second.node)), kit.manifest.Get(name(i)).sha256) << i;
    }
    EXPECT_EQ(listed, 30) << scan->Listing();
    EXPECT_TRUE(scan->byPath.count("/Small deleted/#ne.bin")) << scan->Listing();
    EXPECT_EQ(scan->Search()->GetStats().deletedFoldersFollowed, 1u);
    EXPECT_EQ(scan->Search()->GetStats().deletedFoldersReadInPart, 0u);
    std::ifstream in(logFile);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Deleted folder read on"), std::string::npos) << log;
    EXPECT_NE(log.find("/Holiday photos"), std::string::npos) << log;
    EXPECT_EQ(log.find("/Small deleted"), std::string::npos) << log;
  }
}

// The index file of a recycled file: version 2 keeps a length at 24 and the path at 28,
// version 1 the path at 24.
std::string IndexFile(int version, const std::u16string& path) {
  std::string out(version == 2 ? 28 : 24, '\0');
  out[0] = static_cast<char>(version);
  out[8] = 0x10;
  if (version == 2) out[24] = static_cast<char>(path.size() + 1);
  for (char16_t u : path) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  out += std::string(version == 2 ? 2 : 520 - 2 * path.size(), '\0');
  return out;
}

// A FAT16 volume whose recycle bin holds deleted data files and their index files.
KitImage RecycleBinVolume() {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 1;
  const std::string bin = "/$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001";
  Content content;
  content.Dir(bin);
  content.File(bin + "/$RABC123.docx", SeededBytes(50, 4000));
  content.File(bin + "/$IABC123.docx", IndexFile(2, u"C:\\Users\\me\\Report final.docx"));
  content.File(bin + "/$IXYZ999.txt", IndexFile(1, u"D:\\old\\notes.txt"));
  content.File(bin + "/$RXYZ999.txt", SeededBytes(51, 1000));
  content.File(bin + "/$RNOD000.txt", SeededBytes(52, 1000));
  content.File(bin + "/$INOD000.txt", IndexFile(2, u"\\no\\drive.txt"));
  for (const char* name : {"/$RABC123.docx", "/$IABC123.docx", "/$IXYZ999.txt", "/$RXYZ999.txt", "/$RNOD000.txt",
                           "/$INOD000.txt"}) {
    content.Delete(bin + name);
  }
  return MakeFat(options, content);
}

TEST_F(FatImages, RecycledFilesGetTheirOriginalNames) {
  const KitImage kit = RecycleBinVolume();
  CDiskDevice device(kit.path, 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  std::string shown;
  for (const auto& [path, listed] : scan->byPath) shown += path + " ";
  SCOPED_TRACE(shown);
  const std::string folder = "/$RECYCLE.BIN/S-1-5-21-1004336348-1177238915-682003330-1001/";
  EXPECT_TRUE(scan->byPath.count(folder + "Report final.docx"));
  EXPECT_TRUE(scan->byPath.count(folder + "notes.txt"));
  EXPECT_TRUE(scan->byPath.count(folder + "#RNOD000.txt"));
}

// The complete search's rebuild pairs the same files: the data files show their original names.
TEST_F(FatImages, CompleteSearchGivesRecycledFilesTheirOriginalNames) {
  const KitImage kit = RecycleBinVolume();
  FcScan scan(kit.path);
  ASSERT_EQ(scan.rc, 0u);
  const FcRow* row = scan.Kept(0);
  ASSERT_NE(row, nullptr) << scan.KeptText();
  CFileSystemNode* root = scan.RootAt(row->origin);
  ASSERT_NE(root, nullptr);
  std::set<std::string> names;
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      names.insert(c->GetProperties()->GetName());
      stack.push_back(c);
    }
  }
  EXPECT_TRUE(names.count("Report final.docx"));
  EXPECT_TRUE(names.count("notes.txt"));
  EXPECT_TRUE(names.count("#RNOD000.txt"));
}

// mtools stores a name that fits 8.3 but was typed with a lower-case part as a short entry
// alone, upper case on disk, with case bits in byte 12 (0x08 the base, 0x10 the extension).
// Both scans show such names as typed, live or deleted (the deleted first character stays '#').
TEST_F(FatImages, ShortNamesKeepTheirTypedCase) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 1;
  struct Named {
    const char* path;
    const char* shown;
    const char* stored;  // the 11 bytes of the short entry (live ones), with its case bits
    uint8_t caseBits;
    bool deleted;
  } const names[] = {
      {"/notes.txt", "/notes.txt", "NOTES   TXT", 0x18, false},
      {"/readme.TXT", "/readme.TXT", "README  TXT", 0x08, false},
      {"/LOG.txt", "/LOG.txt", "LOG     TXT", 0x10, false},
      {"/UPPER.TXT", "/UPPER.TXT", "UPPER   TXT", 0x00, false},
      {"/noext", "/noext", "NOEXT      ", 0x08, false},
      {"/MixEd.txt", "/MixEd.txt", nullptr, 0, false},  // a long name: the case bits play no part
      {"/pics", "/pics", "PICS       ", 0x08, false},
      {"/pics/photo.jpg", "/pics/photo.jpg", nullptr, 0x18, false},
      {"/pics/gone.bin", "/pics/#one.bin", nullptr, 0x18, true},
      {"/old.TXT", "/#ld.TXT", nullptr, 0x08, true},
      {"/DATA.bin", "/#ATA.bin", nullptr, 0x10, true},
      {"/Mixed Gone.dat", "/Mixed Gone.dat", nullptr, 0, true},
  };
  Content content;
  for (const Named& n : names) {
    if (std::strcmp(n.path, "/pics") == 0) {
      content.Dir(n.path);
    } else {
      content.File(n.path, SeededBytes(std::strlen(n.path), 600 + std::strlen(n.path)));
    }
  }
  for (const Named& n : names) {
    if (n.deleted) content.Delete(n.path);
  }
  const KitImage kit = MakeFat(options, content);
  const std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  for (const Named& n : names) {
    if (n.stored == nullptr) continue;
    const uint64_t at = FindEntry(image, g, 0, n.stored);
    ASSERT_NE(at, 0u) << n.path;
    EXPECT_EQ(image[at + 12], n.caseBits) << n.path << ": mtools should store the name as 8.3 with its case bits";
  }

  CDiskDevice device(kit.path, 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  for (const Named& n : names) {
    if (!n.deleted) continue;
    auto found = scan->byPath.find(n.shown);
    ASSERT_NE(found, scan->byPath.end()) << n.shown << ": " << scan->Listing();
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, found->second.node)), kit.manifest.Get(n.path).sha256) << n.path;
  }
  EXPECT_TRUE(scan->byPath.count("/pics")) << scan->Listing();

  FcScan complete(kit.path);
  ASSERT_EQ(complete.rc, 0u);
  const FcRow* row = complete.Kept(0);
  ASSERT_NE(row, nullptr) << complete.KeptText();
  CFileSystemNode* root = complete.RootAt(row->origin);
  ASSERT_NE(root, nullptr);
  std::map<std::string, CFileNode*> rebuilt;
  std::vector<std::pair<CFileNode*, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    const auto [node, path] = stack.back();
    stack.pop_back();
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      const std::string p = path + "/" + c->GetProperties()->GetName();
      rebuilt[p] = c;
      stack.emplace_back(c, p);
    }
  }
  std::string listing;
  for (const auto& [p, node] : rebuilt) listing += p + " ";
  for (const Named& n : names) {
    auto found = rebuilt.find(n.shown);
    ASSERT_NE(found, rebuilt.end()) << n.shown << ": " << listing;
    EXPECT_EQ((found->second->GetProperties()->GetState() & kStateDeleted) != 0, n.deleted) << n.shown;
  }
}

TEST_F(FatImages, DirectoriesSharingAClusterLiveWins) {
  for (int order : {0, 1, 2}) {
    const bool liveFirst = order == 1;
    const bool reuse = order != 2;  // 2: the control, where nothing takes the cluster
    SCOPED_TRACE(order);
    FatOptions options;
    options.fatBits = 16;
    options.sizeBytes = 16 * kMiB;
    options.sectorsPerCluster = 1;
    Content content;
    if (liveFirst) content.Dir("/B");
    content.Dir("/A/X").File("/A/X/f.bin", SeededBytes(60, 700));
    if (!liveFirst) content.Dir("/B");
    content.Delete("/A/X");
    if (reuse) content.Dir("/B/Y");
    const KitImage kit = MakeFat(options, content);
    CDiskDevice device(kit.path, 512);
    auto scan = RunDeletedScan(&device, kFsFAT16);
    ASSERT_EQ(scan->result, 0u);
    // The live folder is not shown (nothing deleted inside); the deleted one must not be.
    EXPECT_EQ(scan->byPath.count("/A/#") != 0, !reuse) << scan->Listing();
  }
}

TEST_F(FatImages, LongNameRunsAcrossReadsAreWhole) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  options.sectorsPerCluster = 1;
  Content content;
  auto name = [](int i, char fill) { return "/big/" + std::string(150, fill) + " " + std::to_string(i) + ".bin"; };
  // 170 names of 13 entries each fill more than 128 contiguous one-sector clusters.
  for (int i = 0; i < 170; ++i) content.File(name(i, 'e'), "");
  for (int i = 0; i < 170; ++i) content.Delete(name(i, 'e'));
  for (int i = 0; i < 170; ++i) content.File(name(i, 'd'), SeededBytes(100 + i, 600));
  for (int i = 0; i < 170; ++i) content.Delete(name(i, 'd'));
  const KitImage kit = MakeFat(options, content);
  CDiskDevice device(kit.path, 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  for (int i = 0; i < 170; ++i) EXPECT_TRUE(scan->byPath.count(name(i, 'd'))) << i;
}

TEST_F(FatImages, Fat32AboveTheOldTableCap) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 9ull * 1024 * kMiB;
  options.sectorsPerCluster = 1;
  Content content;
  for (int i = 0; i < 40; ++i) {
    content.File("/many/a file with a long name " + std::to_string(i) + ".txt", SeededBytes(200 + i, 100));
  }
  content.Delete("/many/a file with a long name 39.txt");
  const KitImage kit = MakeFat(options, content);
  CDiskDevice device(kit.path, 512);
  auto scan = RunDeletedScan(&device, kFsFAT32);
  ASSERT_EQ(scan->result, 0u);
  EXPECT_EQ(scan->Search()->GetStats().fatCopyInUse, 1);
  EXPECT_TRUE(scan->byPath.count("/many/a file with a long name 39.txt")) << scan->Listing();
  EXPECT_EQ(scan->Search()->GetPartition().GetSectorsPerFAT(), 145188u);
}

}  // namespace
}  // namespace nvk::test::fat
