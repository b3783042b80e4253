// Volumes made by mkfs.fat and mtools for one case each, some patched where no tool writes the
// case: a FAT12 chain loop, a fragmented folder with long names across reads, media F0, a deleted
// folder pointing at a deleted ancestor, hostile recycle-bin index files and names that try to
// leave the target folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/recover/RecoverJob.h"
#include "platform/Log.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::fat {
namespace {

// A FAT12 chain that loops (FAT12 tables carry no chain check): the folder is read once, the
// loop ends its read, and the rest of the volume is walked as before.
TEST_F(FatCases, Fat12ChainLoopIsReadOnce) {
  FatOptions options;
  options.fatBits = 12;
  options.sizeBytes = 8 * kMiB;
  options.sectorsPerCluster = 4;  // 64 entries per cluster
  Content content;
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/LOOP/F%03d.BIN", i);
    content.File(name, SeededBytes(100 + i, 300));
  }
  content.Delete("/LOOP/F005.BIN").Delete("/LOOP/F090.BIN");
  content.File("/OTHER/G1.BIN", SeededBytes(7, 900)).Delete("/OTHER/G1.BIN");
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  ASSERT_EQ(g.kind, kFatKind12);
  const uint32_t loop = EntryCluster(image, FindEntry(image, g, 0, Name11("LOOP", "").c_str()));
  const uint32_t second = NextCluster(image, g, loop);
  ASSERT_GE(second, 2u);
  ASSERT_LT(second, kFatBadCluster);

  CMemoryStorageDevice clean(image, 512);
  auto reference = RunDeletedScan(&clean, kFsFAT12);
  ASSERT_EQ(reference->result, 0u);
  ASSERT_TRUE(reference->byPath.count("/LOOP/#090.BIN")) << reference->Listing();

  SetFatEntry(image, g, second, loop);
  CMemoryStorageDevice looped(std::move(image), 512);
  auto scan = RunDeletedScan(&looped, kFsFAT12);
  EXPECT_EQ(scan->result, 0u);
  EXPECT_EQ(scan->Search()->GetStats().fatCopyInUse, 1) << "FAT12 tables carry no chain check";
  EXPECT_EQ(scan->Listing(), reference->Listing());
  EXPECT_EQ(scan->Search()->GetStats().entriesReported, reference->Search()->GetStats().entriesReported);
  EXPECT_TRUE(scan->byPath.count("/OTHER/#1.BIN"));
}

// A folder of one-sector clusters that grows between file data: every cluster is its own read,
// and 13-entry long names straddle them.
TEST_F(FatCases, FragmentedFolderLongNamesAcrossReads) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 1;
  Content content;
  auto name = [](int i) { return "/frag/" + std::string(140, static_cast<char>('a' + i % 26)) + " " + std::to_string(i) + ".bin"; };
  // One file at a time (a file elsewhere in between), so that each copy grows the folder anew.
  for (int i = 0; i < 40; ++i) {
    content.File(name(i), SeededBytes(300 + i, 700)).File("/pad/P" + std::to_string(i) + ".BIN", SeededBytes(i, 100));
  }
  for (int i = 0; i < 40; ++i) content.Delete(name(i));
  const KitImage kit = MakeFat(options, content);
  const std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  uint64_t clusterBytes = 0;
  const std::vector<uint64_t> areas =
      DirectoryAreas(image, g, EntryCluster(image, FindEntry(image, g, 0, Name11("FRAG", "").c_str())), &clusterBytes);
  ASSERT_GT(areas.size(), 20u);
  int jumps = 0;
  for (size_t i = 1; i < areas.size(); ++i) jumps += areas[i] != areas[i - 1] + clusterBytes ? 1 : 0;
  ASSERT_GT(jumps, 10) << "the folder should be fragmented";

  CDiskDevice device(kit.path, 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  for (int i = 0; i < 40; ++i) {
    const std::string shown = name(i);
    ASSERT_TRUE(scan->byPath.count(shown)) << i << ": " << scan->Listing();
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, scan->byPath[shown].node)), kit.manifest.Get(name(i)).sha256) << i;
  }
}

// A 1.44 MB FAT12 with media byte F0 in its boot sector and FATs.
TEST_F(FatCases, MediaF0IsScannedNormally) {
  FatOptions options;
  options.fatBits = 12;
  options.sizeBytes = 1474560;
  options.extraArgs = {"-M", "0xF0"};
  Content content;
  content.File("/keep.txt", TextBytes(1, 3000)).File("/Gone file.txt", TextBytes(2, 5000)).Delete("/Gone file.txt");
  const KitImage kit = MakeFat(options, content);
  const std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  ASSERT_EQ(image[21], 0xF0);
  ASSERT_EQ(image[g.FatByte(0)], 0xF0);
  CDiskDevice device(kit.path, 512);
  auto scan = RunDeletedScan(&device, kFsFAT12);
  ASSERT_EQ(scan->result, 0u);
  ASSERT_TRUE(scan->byPath.count("/Gone file.txt")) << scan->Listing();
  EXPECT_EQ(Sha256Hex(scan->ReadData(&device, scan->byPath["/Gone file.txt"].node)),
            kit.manifest.Get("/Gone file.txt").sha256);
  EXPECT_FALSE(scan->byPath.count("/KEEP.TXT"));
}

// A deleted folder whose entry is patched to the first cluster of a deleted ancestor, with a
// later write time (which would otherwise win the cluster): the ancestor stays, the walk ends.
TEST_F(FatCases, DeletedFolderPointingAtADeletedAncestor) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 1;
  Content content;
  content.Dir("/ALPHA").File("/ALPHA/F1.BIN", SeededBytes(1, 800));
  content.Dir("/ALPHA/BETA").File("/ALPHA/BETA/F2.BIN", SeededBytes(2, 800));
  content.Dir("/ALPHA/BETA/GAMMA").File("/ALPHA/BETA/GAMMA/F3.BIN", SeededBytes(3, 800));
  content.Delete("/ALPHA");
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  const uint64_t alphaAt = FindEntry(image, g, 0, Name11("ALPHA", "", true).c_str());
  ASSERT_NE(alphaAt, 0u);
  const uint32_t alpha = EntryCluster(image, alphaAt);
  // Deleted folders keep no chain: their first clusters are enough here.
  auto inFolder = [&](uint32_t cluster, const std::string& name11) -> uint64_t {
    for (uint64_t at = g.ClusterByte(cluster); at < g.ClusterByte(cluster) + 512; at += 32) {
      if (std::memcmp(&image[at], name11.data(), 11) == 0) return at;
    }
    return 0;
  };
  const uint64_t betaAt = inFolder(alpha, Name11("BETA", "", true));
  ASSERT_NE(betaAt, 0u);
  const uint64_t gammaAt = inFolder(EntryCluster(image, betaAt), Name11("GAMMA", "", true));
  ASSERT_NE(gammaAt, 0u);
  SetEntryCluster(image, gammaAt, alpha);
  // mmd stamps folders with the time of the call: a year later makes GAMMA the winner by time.
  const uint16_t alphaDate = static_cast<uint16_t>(image[alphaAt + 24] | (image[alphaAt + 25] << 8));
  const uint16_t laterDate = static_cast<uint16_t>(alphaDate + (1 << 9));
  image[gammaAt + 24] = static_cast<uint8_t>(laterDate);
  image[gammaAt + 25] = static_cast<uint8_t>(laterDate >> 8);
  CMemoryStorageDevice device(std::move(image), 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  EXPECT_TRUE(scan->byPath.count("/#LPHA/#1.BIN")) << scan->Listing();
  EXPECT_TRUE(scan->byPath.count("/#LPHA/#ETA/#2.BIN")) << scan->Listing();
  EXPECT_FALSE(scan->byPath.count("/#LPHA/#ETA/#AMMA")) << scan->Listing();
}

std::string Utf16(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Index files that lie: 1024 bytes without a terminator, a length past the file, a path whose
// name part climbs out of its folder. The data file keeps its own name in each case; the
// writer, given the tree, puts everything inside the target folder.
TEST_F(FatCases, HostileRecycleBinIndexFilesAndNamesThatClimb) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 1;
  const std::string bin = "/$RECYCLE.BIN/S-1-5-21-1-2-3-1001";
  std::string longLength(28, '\0');
  longLength[0] = 2;
  longLength[24] = '\xFF', longLength[25] = '\xFF', longLength[26] = '\xFF', longLength[27] = '\x7F';
  longLength += Utf16(u"C:\\a\\b.txt");  // no terminator, length far past the file
  std::string climbing(28, '\0');
  climbing[0] = 2;
  climbing[24] = 16;
  climbing += Utf16(u"C:\\x\\../../evil") + std::string(2, '\0');
  struct Case {
    const char* id;
    std::string index;
    const char* shown;  // the data file's name in the listing
  } cases[] = {
      {"AAA001", std::string(1024, 'A'), "#RAAA001.txt"},
      {"BBB002", std::string(1024, '\\'), "#RBBB002.txt"},
      {"CCC003", longLength, "b.txt"},
      {"DDD004", climbing, "#RDDD004.txt"},
  };
  Content content;
  content.Dir(bin);
  for (const Case& c : cases) {
    content.File(bin + "/$R" + c.id + ".txt", SeededBytes(c.id[0], 700));
    content.File(bin + "/$I" + c.id + ".txt", c.index);
  }
  for (const Case& c : cases) content.Delete(bin + "/$R" + c.id + ".txt").Delete(bin + "/$I" + c.id + ".txt");
  // A deleted folder whose long name becomes "..", and one whose long name is a slash path.
  // Written after the recycled files were deleted (it takes their clusters), and so stamped later.
  content.File("/Long folder name/inner.bin", SeededBytes(40, 900), kDefaultMtime + 60).Delete("/Long folder name");
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  // The folder's long-name entry sits right before its short entry (the name fits one entry).
  uint64_t shortAt = 0;
  for (uint64_t at = g.rootStart * 512; at < g.dataStart * 512; at += 32) {
    if (image[at] == 0xE5 && image[at + 11] == 0x10 && std::memcmp(&image[at + 1], "ONGFO~1", 7) == 0) shortAt = at;
  }
  ASSERT_NE(shortAt, 0u) << ReadFileBytes(kit.path, g.rootStart * 512, 512);
  uint64_t longAt = shortAt - 32;
  ASSERT_EQ(image[longAt + 11], 0x0F);
  ASSERT_EQ(image[longAt - 32 + 11], 0x0F) << "a 16-character name takes two long-name entries";
  longAt -= 32;  // the last part comes first: make the whole name ".."
  std::memset(&image[longAt + 1], 0, 2);  // the second part ends at once
  std::memset(&image[longAt + 32 + 1], 0xFF, 10);
  std::memset(&image[longAt + 32 + 14], 0xFF, 12);
  std::memset(&image[longAt + 32 + 28], 0xFF, 4);
  const uint8_t dots[] = {'.', 0, '.', 0, 0, 0};
  std::memcpy(&image[longAt + 32 + 1], dots, sizeof dots);

  CMemoryStorageDevice device(std::move(image), 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  const std::string folder = "/$RECYCLE.BIN/S-1-5-21-1-2-3-1001/";
  for (const Case& c : cases) {
    EXPECT_TRUE(scan->byPath.count(folder + c.shown)) << c.id << ": " << scan->Listing();
  }
  ASSERT_TRUE(scan->byPath.count("/../#nner.bin")) << scan->Listing();

  ASSERT_EQ(scan->tree.roots.size(), 1u);
  CFileNode* root = *scan->tree.roots.begin();
  root->SetSelectState(kSelected);
  for (auto& [path, listed] : scan->byPath) listed.node->SetSelectState(kSelected);
  TempDir outer;
  const std::string target = outer.path() + "/target";
  std::filesystem::create_directories(target);
  CRecoverJob job;
  char made[4096] = {};
  job.RecoverFolder(nullptr, &device, root, target.c_str(), made, sizeof made);
  for (const auto& item : std::filesystem::directory_iterator(outer.path())) {
    EXPECT_EQ(item.path().filename().string(), "target") << "written outside the target folder";
  }
  bool innerWritten = false;
  for (const auto& item : std::filesystem::recursive_directory_iterator(target)) {
    if (item.path().filename() == "#nner.bin") {
      innerWritten = true;
      EXPECT_EQ(Sha256File(item.path().string()), kit.manifest.Get("/Long folder name/inner.bin").sha256);
    }
  }
  EXPECT_TRUE(innerWritten);
}

// Two deleted folders on one cluster (mtools gives the freed cluster of XRAY to YANKEE): the
// later write time keeps the cluster, whichever of the two it is.
TEST_F(FatCases, TwoDeletedFoldersOnOneClusterLaterWins) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 1;
  Content content;
  content.Dir("/ALPHA/XRAY").Dir("/BRAVO");
  content.File("/ALPHA/XRAY/X.BIN", SeededBytes(1, 700)).Delete("/ALPHA/XRAY");
  content.Dir("/BRAVO/YANKEE").File("/BRAVO/YANKEE/Y.BIN", SeededBytes(2, 700)).Delete("/BRAVO/YANKEE");
  const KitImage kit = MakeFat(options, content);
  const std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  const uint32_t alpha = EntryCluster(image, FindEntry(image, g, 0, Name11("ALPHA", "").c_str()));
  const uint32_t bravo = EntryCluster(image, FindEntry(image, g, 0, Name11("BRAVO", "").c_str()));
  const uint64_t xray = FindEntry(image, g, alpha, Name11("XRAY", "", true).c_str());
  const uint64_t yankee = FindEntry(image, g, bravo, Name11("YANKEE", "", true).c_str());
  ASSERT_NE(xray, 0u);
  ASSERT_NE(yankee, 0u);
  ASSERT_EQ(EntryCluster(image, xray), EntryCluster(image, yankee)) << "mtools should reuse the freed cluster";
  for (bool yankeeLater : {true, false}) {
    SCOPED_TRACE(yankeeLater ? "YANKEE written later" : "XRAY written later");
    std::vector<uint8_t> copy = image;
    // Write dates a year apart: 2020-01-01 and 2021-01-01.
    const uint16_t early = (40 << 9) | (1 << 5) | 1, late = (41 << 9) | (1 << 5) | 1;
    for (uint64_t at : {xray, yankee}) {
      const uint16_t date = (at == yankee) == yankeeLater ? late : early;
      copy[at + 24] = static_cast<uint8_t>(date);
      copy[at + 25] = static_cast<uint8_t>(date >> 8);
    }
    CMemoryStorageDevice device(std::move(copy), 512);
    auto scan = RunDeletedScan(&device, kFsFAT16);
    ASSERT_EQ(scan->result, 0u);
    EXPECT_EQ(scan->byPath.count("/BRAVO/#ANKEE") != 0, yankeeLater) << scan->Listing();
    EXPECT_EQ(scan->byPath.count("/ALPHA/#RAY") != 0, !yankeeLater) << scan->Listing();
  }
}

// A third "." entry in a folder: the rest of that read is refused, so the deleted files after
// it are not listed; those before it are.
TEST_F(FatCases, ThirdDotEntryEndsTheFolder) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 4;
  Content content;
  for (int i = 0; i < 6; ++i) content.File("/D/F" + std::to_string(i) + ".BIN", SeededBytes(i, 600));
  for (int i = 0; i < 6; ++i) content.Delete("/D/F" + std::to_string(i) + ".BIN");
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  const uint32_t d = EntryCluster(image, FindEntry(image, g, 0, Name11("D", "").c_str()));
  {
    CMemoryStorageDevice clean(image, 512);
    auto scan = RunDeletedScan(&clean, kFsFAT16);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(scan->byPath.count("/D/#" + std::to_string(i) + ".BIN")) << i;
  }
  // Entry 5 (F3) becomes a third "." entry.
  const uint64_t at = g.ClusterByte(d) + 5 * 32;
  std::memcpy(&image[at], ".          ", 11);
  image[at + 11] = 0x10;
  image[at + 28] = image[at + 29] = image[at + 30] = image[at + 31] = 0;
  CMemoryStorageDevice device(std::move(image), 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(scan->byPath.count("/D/#" + std::to_string(i) + ".BIN") != 0, i < 3) << i << ": " << scan->Listing();
  }
}

// Deleted entries that claim more than the volume holds: a size of 0xFFFFFFFF, a first cluster
// past the last one, and a file that starts in the volume's last cluster but runs on. None goes
// without a word: each is counted and logged with its path, and the last is listed with the one
// cluster that lies inside the volume.
TEST_F(FatCases, EntriesClaimingMoreThanTheVolumeAreCountedAndLogged) {
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  options.sectorsPerCluster = 1;
  Content content;
  const char* const names[] = {"/D/HUGE.BIN", "/D/PAST.BIN", "/D/EDGE.BIN", "/D/FINE.BIN"};
  for (const char* name : names) content.File(name, SeededBytes(static_cast<uint64_t>(name[3]), 1500));
  for (const char* name : names) content.Delete(name);
  const KitImage kit = MakeFat(options, content);
  std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image);
  const uint32_t d = EntryCluster(image, FindEntry(image, g, 0, Name11("D", "").c_str()));
  const uint32_t lastCluster =
      static_cast<uint32_t>((CFATBootSector(image.data(), 512).GetTotalSectors() - g.dataStart) / g.spc + 1);
  const uint64_t huge = FindEntry(image, g, d, Name11("HUGE", "BIN", true).c_str());
  const uint64_t past = FindEntry(image, g, d, Name11("PAST", "BIN", true).c_str());
  const uint64_t edge = FindEntry(image, g, d, Name11("EDGE", "BIN", true).c_str());
  ASSERT_NE(huge, 0u) << ReadFileBytes(kit.path, g.ClusterByte(d), 256);
  ASSERT_NE(past, 0u);
  ASSERT_NE(edge, 0u);
  std::memset(&image[huge + 28], 0xFF, 4);
  SetEntryCluster(image, past, lastCluster + 1);
  SetEntryCluster(image, edge, lastCluster);
  TempDir logs;
  const std::string logFile = logs.path() + "/scan.log";
  nvk::log::SetLogFilePath(logFile.c_str());
  CMemoryStorageDevice device(std::move(image), 512);
  auto scan = RunDeletedScan(&device, kFsFAT16);
  nvk::log::SetLogFilePath("");
  ASSERT_EQ(scan->result, 0u);
  const FatQuickSearchStats& stats = scan->Search()->GetStats();
  EXPECT_EQ(stats.largerThanVolume, 1u);
  EXPECT_EQ(stats.droppedPastVolumeEnd, 1u);
  std::ifstream in(logFile);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("/D/#UGE.BIN (4294967295)"), std::string::npos) << log;
  EXPECT_NE(log.find("/D/#AST.BIN"), std::string::npos) << log;
  // The tree builder keeps no file as large as the device it was given.
  EXPECT_FALSE(scan->byPath.count("/D/#UGE.BIN")) << scan->Listing();
  EXPECT_FALSE(scan->byPath.count("/D/#AST.BIN")) << scan->Listing();
  ASSERT_TRUE(scan->byPath.count("/D/#DGE.BIN")) << scan->Listing();
  std::unique_ptr<IDataRunList> runs(scan->byPath["/D/#DGE.BIN"].node->GetProperties()->GetDataRunList());
  ASSERT_NE(runs, nullptr);
  ASSERT_EQ(runs->GetRunCount(), 1);
  EXPECT_EQ(runs->GetFirstRun()->start, int64_t{lastCluster} - 2);
  EXPECT_EQ(runs->GetFirstRun()->length, 1);
  EXPECT_EQ(Sha256Hex(scan->ReadData(&device, scan->byPath["/D/#INE.BIN"].node)), kit.manifest.Get("/D/FINE.BIN").sha256);
}

}  // namespace
}  // namespace nvk::test::fat
