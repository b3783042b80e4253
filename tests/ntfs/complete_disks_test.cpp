// The NTFS complete search end to end over disk images made by the real tools: volumes made
// with mkntfs -p, filled and partly deleted through an ntfs-3g mount, copied into sparse disk
// files whose tables or boot sectors are then damaged. The complete-scan controller runs with
// the NTFS searcher alone (other searchers and carving off); the candidates it kept and the ones
// the evaluation accepted are recorded as the controller hands them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoveryWriter.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "ntfs/BootSector.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "ntfs/NtfsDefaultTables.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsResultBuilder.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanRawScope.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test {
namespace {

// A recycle-bin index file in the Vista layout: version, size, deletion time, 260-unit path.
std::string RecycleIndex(const std::u16string& original) {
  std::string bytes(24, '\0');
  bytes[0] = 1;
  std::u16string path = original;
  path.resize(260);
  for (char16_t ch : path) {
    bytes.push_back(static_cast<char>(ch & 0xFF));
    bytes.push_back(static_cast<char>(ch >> 8));
  }
  return bytes;
}

// The first folder and its file are made first and deleted, and after a remount the next new
// folder takes the folder's record: the file then names a folder that is no longer its own.
// /gone-early.bin is deleted the same way and its record reused by /new.txt, so its clusters are
// free and nothing in the tree claims them.
Content DiskContent() {
  Content c;
  // A folder large enough for index records (INDX) of its own: the search's folder evidence.
  for (int i = 0; i < 120; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/many/a-file-name-long-enough-to-fill-index-records-quickly-%03d.txt", i);
    c.File(name, std::to_string(i));
  }
  return c
      .Dir("/d1")
      .File("/gone-early.bin", SeededBytes(21, 40960))
      .File("/d1/f.txt", "a file whose folder record was reused")
      .Dir("/docs")
      .File("/docs/keep.txt", std::string(5000, 'k'))
      .File("/docs/big.bin", SeededBytes(22, 300000))
      .File("/docs/gone.bin", SeededBytes(23, 120000))
      .Dir("/old")
      .File("/old/inner.bin", SeededBytes(24, 9000))
      .File("/tiny.txt", "resident")
      .Dir("/$Recycle.Bin/S-1-5-21-1")
      .File("/$Recycle.Bin/S-1-5-21-1/$RAB12CD.txt", "recycled text")
      .File("/$Recycle.Bin/S-1-5-21-1/$IAB12CD.txt", RecycleIndex(u"C:\\dir\\orig.txt"))
      .Delete("/docs/gone.bin")
      .Delete("/old")
      .Delete("/d1")
      .Delete("/gone-early.bin")
      .Remount()
      .Dir("/newdir")
      .File("/new.txt", "takes a freed record");
}

struct VolumeSpec {
  uint64_t start;
  uint32_t clusterSize;
  uint64_t sizeBytes;
  const char* label;
};

struct DiskSpec {
  const char* name;
  std::vector<VolumeSpec> volumes;
  uint64_t diskBytes;
  bool keepTable;   // an MBR that describes the volumes
  bool wipeBoot;    // the first volume's primary boot sector zeroed
  uint32_t sectorSize = 512;  // of the disk and its volumes; starts are in these sectors
  bool wipeCopy = false;      // the first volume's boot sector copy, in its last sector, zeroed
};

struct MadeDisk {
  KitImage disk;
  std::vector<KitImage> volumes;
};

MadeDisk MakeTestDisk(const DiskSpec& spec) {
  MadeDisk made;
  DiskOptions d;
  d.sizeBytes = spec.diskBytes;
  std::string table = "label: dos\n";
  for (const VolumeSpec& v : spec.volumes) {
    NtfsOptions options;
    options.sizeBytes = v.sizeBytes;
    options.clusterSize = v.clusterSize;
    options.sectorSize = spec.sectorSize;
    options.label = v.label;
    options.extraArgs = {"-p", std::to_string(v.start), "-H", "255", "-S", "63"};
    made.volumes.push_back(MakeNtfs(options, DiskContent()));
    d.volumes.push_back({v.start, made.volumes.back().path});
    table += "start=" + std::to_string(v.start) + ", size=" + std::to_string(v.sizeBytes / spec.sectorSize) +
             ", type=7\n";
  }
  // A volume from the disk's first sector leaves no room for a table.
  if (spec.volumes.front().start != 0) d.sfdiskScript = table;
  d.sectorSize = spec.sectorSize;
  const KitImage plain = MakeDisk(d);
  if (spec.keepTable && !spec.wipeBoot && !spec.wipeCopy) {
    made.disk = plain;
    return made;
  }
  const bool keep = spec.keepTable, wipe = spec.wipeBoot, wipeCopy = spec.wipeCopy;
  const uint64_t first = spec.volumes.front().start * spec.sectorSize;
  const uint64_t last = first + spec.volumes.front().sizeBytes - spec.sectorSize;
  made.disk =
      CachedImage(std::string("ntfs-complete-disk-") + spec.name + ":" + plain.path,
                  [&plain, keep, wipe, wipeCopy, first, last](const std::string& out, Manifest&) {
                    const std::string copy = WritableCopy(plain, out);
                    if (!keep) PatchFile(copy, 0, std::string(512, '\0'));
                    if (wipe) PatchFile(copy, first, std::string(512, '\0'));
                    if (wipeCopy) PatchFile(copy, last, std::string(512, '\0'));
                  });
  return made;
}

// What the controller hands to the NTFS searcher's caller-visible operations, copied while the
// candidates live.
struct Recording {
  std::vector<CandidateRow> kept;
  std::vector<CandidateRow> built;
  // What the searcher tells of each kept candidate, in the order of `kept`, using the sectors
  // from g_askedSector on, while the candidates live: UsesSectorsIn's answer.
  std::vector<int> usesAsked;
};
Recording* g_recording = nullptr;
// The first sector the recording asks about, as the evaluation asks about a claim's last sector and
// what lies past it; none when UINT64_MAX.
uint64_t g_askedSector = UINT64_MAX;

class RecordingSearcher : public ForwardingSearcher {
 public:
  using ForwardingSearcher::ForwardingSearcher;
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    const size_t before = pOut != nullptr ? pOut->size() : 0;
    ForwardingSearcher::GetSearchedPartitions(pOut);
    if (pOut != nullptr && g_recording != nullptr && g_recording->kept.empty()) {
      for (size_t i = before; i < pOut->size(); ++i) {
        CSearchedPartitionInfo* p = (*pOut)[i];
        g_recording->kept.push_back(RowOf(p));
        ICompleteFileSystemSearchController* its = p->GetSearchController();
        g_recording->usesAsked.push_back(g_askedSector != UINT64_MAX && its != nullptr
                                             ? its->UsesSectorsIn(p, g_askedSector, UINT64_MAX)
                                             : -2);
      }
    }
  }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    if (!partitions.empty() && partitions.front() != nullptr && g_recording != nullptr) {
      g_recording->built.push_back(RowOf(partitions.front()));
    }
    ForwardingSearcher::BuildTree(partitions);
  }
};

// One complete scan; the controller (and with it the trees) lives as long as the object.
class Scan {
 public:
  explicit Scan(const std::string& image, uint32_t sectorSize = 512) : device(image, sectorSize) {
    factories = QuietScanFactories([] { return new RecordingSearcher(CreateNTFSSearchController()); });
    SetScanFactories(&factories);
    filter.SetFlag(127);
    g_recording = &recording;
    controller = CreateRecoveryController(1);
    if (device.IsOpen() && controller != nullptr && controller->Init(&filter) != 0) {
      // Reason 1: the user lost several partitions, so the evaluation may accept more than one.
      rc = controller->Run(&device, &progress, &tree, "disk", 1);
    }
    g_recording = nullptr;
  }
  ~Scan() {
    if (controller != nullptr) controller->Release();
    SetScanFactories(nullptr);
  }
  const CandidateRow* Kept(uint64_t start, uint32_t spc) const {
    for (const CandidateRow& r : recording.kept) {
      if (r.start == start && r.spc == spc) return &r;
    }
    return nullptr;
  }
  bool Built(uint64_t start, uint32_t spc) const {
    return std::any_of(recording.built.begin(), recording.built.end(),
                       [&](const CandidateRow& r) { return r.start == start && r.spc == spc; });
  }
  CFileSystemNode* RootAt(uint64_t start) const { return NtfsRootAt(tree.roots, start); }

  CDiskDevice device;
  ScanFactories factories;
  const ScanRawScope carvingOff{0};  // the carver stays out of the scan; put back at the end
  CRecoveryFilter filter;
  RootsTree tree;
  QuietProgress progress;
  Recording recording;
  IRecoveryController* controller = nullptr;
  uint32_t rc = 0xFFFFFFFF;
};

CNTFSDBR BootOf(const KitImage& volume) {
  CNTFSDBR dbr;
  const std::string bytes = ReadFileBytes(volume.path, 0, 512);
  EXPECT_TRUE(dbr.LoadFromSector(bytes.data()));
  return dbr;
}

const DiskSpec kOneVolume{"one", {{kStart, 4096, 24 * kMiB, "ONE"}}, 40 * kMiB, true, false};
const DiskSpec kOneVolumeNoTable{"one-zeroed", {{kStart, 4096, 24 * kMiB, "ONE"}}, 40 * kMiB, false, false};
const DiskSpec kWiped{"wiped", {{kStart, 4096, 24 * kMiB, "WIPED"}}, 48 * kMiB, false, true};
const DiskSpec kC16{"c16k", {{kStart, 16384, 32 * kMiB, "C16"}}, 48 * kMiB, false, false};
const DiskSpec kC64{"c64k", {{kStart, 65536, 48 * kMiB, "C64"}}, 64 * kMiB, false, false};
const DiskSpec kTwo{"two", {{kStart, 4096, 20 * kMiB, "FIRST"}, {kStart + 45056, 65536, 24 * kMiB, "SECOND"}},
                    64 * kMiB, false, false};
// 4096-byte sectors: FILE records of 4096 bytes, one sector each, and the $MFT four sectors
// after the volume's start.
const DiskSpec kSector4k{"s4k", {{256, 4096, 24 * kMiB, "S4K"}}, 40 * kMiB, false, false, 4096};

// ---- found volumes ----

struct FoundCase {
  const DiskSpec* disk;
  uint32_t flags;  // the evidence flags the true candidate carries at least
};

class FoundVolumes : public ::testing::TestWithParam<FoundCase> {};

TEST_P(FoundVolumes, TrueCandidatesAreKeptAndAccepted) {
  const FoundCase& c = GetParam();
  const MadeDisk made = MakeTestDisk(*c.disk);
  Scan scan(made.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  for (size_t i = 0; i < c.disk->volumes.size(); ++i) {
    const VolumeSpec& v = c.disk->volumes[i];
    const CNTFSDBR boot = BootOf(made.volumes[i]);
    const uint32_t spc = v.clusterSize / 512;
    SCOPED_TRACE(v.start);
    const CandidateRow* row = scan.Kept(v.start, spc);
    std::string kept;
    for (const CandidateRow& r : scan.recording.kept) {
      kept += "start " + std::to_string(r.start) + " spc " + std::to_string(r.spc) + " flags " + std::to_string(r.flags) +
              " points " + std::to_string(r.points) + " sectors " + std::to_string(r.totalSectors) + "\n";
    }
    SCOPED_TRACE("kept:\n" + kept);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->flags & (kNtfsFlagPrimaryBoot | kNtfsFlagBackupBoot | kNtfsFlagMFTAndMirror), c.flags);
    EXPECT_EQ(row->mftSector, static_cast<int64_t>(v.start + boot.GetMFTCluster() * spc));
    // A volume with free space after it is sized by its boot sector copy or its $Bitmap: never
    // up to the disk's end.
    // (sized by its $Bitmap: whole clusters)
    const uint64_t bootSectors = static_cast<uint64_t>(boot.GetTotalSectors());
    EXPECT_LE(row->totalSectors, bootSectors + 1);  // the backup boot sector may be counted
    EXPECT_GE(row->totalSectors, bootSectors / spc * spc);
    EXPECT_GE(row->points, c.flags == 7 ? 50u : 40u);
    EXPECT_TRUE(scan.Built(v.start, spc));
    CFileSystemNode* root = scan.RootAt(v.start);
    ASSERT_NE(root, nullptr);
    int64_t s = -1;
    uint32_t rootSpc = 0;
    root->GetFileSystemInfo(&s, &rootSpc);
    EXPECT_EQ(rootSpc, spc);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, FoundVolumes,
                         ::testing::Values(FoundCase{&kOneVolume, 7}, FoundCase{&kOneVolumeNoTable, 7},
                                           FoundCase{&kWiped, 6}, FoundCase{&kC16, 7}, FoundCase{&kC64, 7},
                                           FoundCase{&kTwo, 7}),
                         [](const ::testing::TestParamInfo<FoundCase>& i) {
                           std::string n = i.param.disk->name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// A volume starting no nearer the disk's start than its own length, its boot sector copy gone (as
// when a later volume wrote over its end): its first boot sector is also read as the copy in the
// last sector of a volume ending there. That reading finds no $MFT, and the same sector read as a
// first sector finds its own: there is no volume before it, with or without a table naming the
// true one. With the copy intact, the copy's own reading already dismisses the one before.
class BootSectorReadBothWays : public ::testing::TestWithParam<const DiskSpec*> {};

TEST_P(BootSectorReadBothWays, TheFirstSectorOfAVolumeEndsNoVolumeBeforeIt) {
  const DiskSpec& disk = *GetParam();
  const MadeDisk made = MakeTestDisk(disk);
  Scan scan(made.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  const VolumeSpec& v = disk.volumes.front();
  const uint32_t spc = v.clusterSize / 512;
  const CNTFSDBR boot = BootOf(made.volumes.front());
  ASSERT_GE(v.start, static_cast<uint64_t>(boot.GetTotalSectors()));
  const uint64_t before = v.start - static_cast<uint64_t>(boot.GetTotalSectors());
  const CandidateRow* row = scan.Kept(v.start, spc);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->mftSector, static_cast<int64_t>(v.start + boot.GetMFTCluster() * spc));
  EXPECT_TRUE(scan.Built(v.start, spc));
  EXPECT_NE(scan.RootAt(v.start), nullptr);
  EXPECT_EQ(scan.Kept(before, spc), nullptr);
  EXPECT_FALSE(scan.Built(before, spc));
  EXPECT_EQ(scan.RootAt(before), nullptr);
}

const DiskSpec kBehind{"behind", {{16384, 4096, 8 * kMiB, "BEHIND"}}, 24 * kMiB, true, false, 512,
                       true};
const DiskSpec kBehindNoTable{
    "behind-zeroed", {{16384, 4096, 8 * kMiB, "BEHIND"}}, 24 * kMiB, false, false, 512, true};

INSTANTIATE_TEST_SUITE_P(Disks, BootSectorReadBothWays,
                         ::testing::Values(&kBehind, &kBehindNoTable),
                         [](const ::testing::TestParamInfo<const DiskSpec*>& i) {
                           std::string n = i.param->name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// The evidence of the folders' index records and the content terms: flag 32 with confirmations
// at the true start, and the points 3.130's weights give from the flags and the tables' matches.
class FoundVolumeEvidence : public ::testing::TestWithParam<const DiskSpec*> {};

// Sectors of a table on the volume that equal the shipped default's.
int64_t EqualSectors(const std::string& table, const uint8_t* shipped, size_t shippedBytes) {
  int64_t n = 0;
  for (size_t off = 0; off + 512 <= std::min(table.size(), shippedBytes); off += 512) {
    if (std::memcmp(table.data() + off, shipped + off, 512) == 0) ++n;
  }
  return n;
}

TEST_P(FoundVolumeEvidence, IndexRecordsConfirmTheTrueStartAndContentTermsScore) {
  const DiskSpec& disk = *GetParam();
  const MadeDisk made = MakeTestDisk(disk);
  Scan scan(made.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  const VolumeSpec& v = disk.volumes.front();
  const CandidateRow* row = scan.Kept(v.start, v.clusterSize / 512);
  ASSERT_NE(row, nullptr);
  EXPECT_NE(row->flags & kNtfsFlagIndex, 0u);
  EXPECT_GT(row->confirmations, 0u);
  const std::string attrDef = ToolOutput({"ntfscat", made.volumes.front().path, "$AttrDef"});
  const std::string upCase = ToolOutput({"ntfscat", made.volumes.front().path, "$UpCase"});
  const uint64_t attrTerm = EqualSectors(attrDef, g_DefaultAttrDef.data(), kDefaultAttrDefBytes) >= 5 ? 10 : 0;
  const uint64_t upTerm = EqualSectors(upCase, g_DefaultUpCase.data(), kDefaultUpCaseBytes) >= 256 ? 10 : 0;
  EXPECT_EQ(row->points, 50 + attrTerm + upTerm);
}

INSTANTIATE_TEST_SUITE_P(Disks, FoundVolumeEvidence, ::testing::Values(&kOneVolumeNoTable, &kC16, &kC64),
                         [](const ::testing::TestParamInfo<const DiskSpec*>& i) {
                           std::string n = i.param->name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// Whether a volume uses sectors from a given one to the device's end, as the evaluation asks when
// a volume begins inside its claim (an older layout in its free clusters ends nothing where the
// volume uses sectors past it). The copy of the boot sector in the last sector counts where the
// search placed the volume apart from it: by its boot sector, or, that sector wiped, by its $MFT
// where the copy puts it, checked against its $MFTMirr; the copy lies past the last whole cluster,
// beyond the $Bitmap when the clusters fill its last byte. With the copy wiped, that sector is in
// no cluster the $Bitmap marks. A volume from the disk's first sector is asked the same way.
const DiskSpec kWipedFullBitmap{
    "wiped-full-bitmap", {{kStart, 4096, 24 * kMiB + 4096, "FULL"}}, 48 * kMiB, false, true};
const DiskSpec kWholeDiskWiped{
    "whole-disk-wiped", {{0, 4096, 24 * kMiB, "WHOLE"}}, 32 * kMiB, false, true};

struct SectorUseCase {
  const char* name;
  const DiskSpec* disk;
  bool fromMft;  // asked from the $MFT's first sector, else from the volume's last sector
  int uses;
};

class VolumeUsesSectors : public ::testing::TestWithParam<SectorUseCase> {};

TEST_P(VolumeUsesSectors, FromASectorToTheDeviceEnd) {
  const SectorUseCase& c = GetParam();
  const MadeDisk made = MakeTestDisk(*c.disk);
  const VolumeSpec& v = c.disk->volumes.front();
  const uint32_t spc = v.clusterSize / 512;
  const uint64_t mft =
      v.start + static_cast<uint64_t>(BootOf(made.volumes.front()).GetMFTCluster()) * spc;
  g_askedSector = c.fromMft ? mft : v.start + v.sizeBytes / 512 - 1;
  Scan scan(made.disk.path);
  g_askedSector = UINT64_MAX;
  ASSERT_EQ(scan.rc, 0u);
  const CandidateRow* row = scan.Kept(v.start, spc);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->mftSector, static_cast<int64_t>(mft));
  const auto kept = static_cast<size_t>(row - scan.recording.kept.data());
  ASSERT_LT(kept, scan.recording.usesAsked.size());
  EXPECT_EQ(scan.recording.usesAsked[kept], c.uses) << "flags " << row->flags;
}

INSTANTIATE_TEST_SUITE_P(
    Disks, VolumeUsesSectors,
    ::testing::Values(SectorUseCase{"copy_after_boot", &kOneVolumeNoTable, false, 1},
                      SectorUseCase{"copy_without_boot", &kWiped, false, 1},
                      SectorUseCase{"copy_past_a_full_bitmap_without_boot", &kWipedFullBitmap,
                                    false, 1},
                      SectorUseCase{"copy_wiped", &kBehindNoTable, false, 0},
                      SectorUseCase{"mft_of_a_volume_at_sector_0", &kWholeDiskWiped, true, 1},
                      SectorUseCase{"copy_of_a_volume_at_sector_0", &kWholeDiskWiped, false, 1}),
    [](const ::testing::TestParamInfo<SectorUseCase>& i) { return std::string(i.param.name); });

// ---- trees and recovery ----

class FoundTrees : public ::testing::TestWithParam<const DiskSpec*> {};

TEST_P(FoundTrees, TreesEqualTheManifestAndRecoverByteExact) {
  const DiskSpec& disk = *GetParam();
  const MadeDisk made = MakeTestDisk(disk);
  Scan scan(made.disk.path, disk.sectorSize);
  ASSERT_EQ(scan.rc, 0u);
  for (size_t i = 0; i < disk.volumes.size(); ++i) {
    const VolumeSpec& v = disk.volumes[i];
    SCOPED_TRACE(v.label);
    CFileSystemNode* root = scan.RootAt(v.start);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->GetVolumeLabel(), v.label);
    EXPECT_EQ(std::string(root->GetProperties()->GetName()).rfind("NTFS ", 0), 0u);
    std::map<std::string, CFileNode*> paths;
    CollectPaths(root, "", &paths);

    // /d1 lost its record to /newdir and /gone-early.bin its record to /new.txt; the data file
    // of the recycle bin shows the name its index file recorded.
    const std::map<std::string, std::string> moved{
        {"/d1/f.txt", "/LostFiles1/f.txt"},
        {"/$Recycle.Bin/S-1-5-21-1/$RAB12CD.txt", "/$Recycle.Bin/S-1-5-21-1/orig.txt"}};
    const std::set<std::string> gone{"/d1", "/gone-early.bin"};
    std::set<std::string> expected{"/LostFiles1"};
    const Manifest& manifest = made.volumes[i].manifest;
    for (const ManifestEntry& e : manifest.entries) {
      if (gone.count(e.path) != 0) continue;
      const std::string path = moved.count(e.path) != 0 ? moved.at(e.path) : e.path;
      expected.insert(path);
      ASSERT_TRUE(paths.count(path)) << path;
      IFileProperties* p = paths[path]->GetProperties();
      EXPECT_EQ((p->GetAttributes() & kAttrDirectory) != 0, e.directory) << path;
      if (!e.directory) {
        EXPECT_EQ(p->GetSize(), e.size) << path;
      }
      EXPECT_EQ((p->GetState() & kStateDeleted) != 0, e.deleted) << path;
    }
    std::set<std::string> got;
    for (auto& entry : paths) got.insert(entry.first);
    EXPECT_EQ(got, expected);

    // Everything recovered, deleted files included, byte for byte.
    root->SetSelectState(kSelected);
    for (auto& entry : paths) entry.second->SetSelectState(kSelected);
    TempDir out;
    std::string folder;
    ASSERT_EQ(RecoverSelected(&scan.device, root, out.path(), &folder), 0);
    size_t checked = 0;
    for (const ManifestEntry& e : manifest.entries) {
      if (e.directory || gone.count(e.path) != 0) continue;
      const std::string path = moved.count(e.path) != 0 ? moved.at(e.path) : e.path;
      EXPECT_EQ(Sha256File(folder + path), e.sha256) << path;
      ++checked;
    }
    EXPECT_GE(checked, 8u);
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, FoundTrees, ::testing::Values(&kOneVolumeNoTable, &kWiped, &kC64, &kTwo, &kSector4k),
                         [](const ::testing::TestParamInfo<const DiskSpec*>& i) {
                           std::string n = i.param->name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// ---- carved hits and the cluster-use map ----

// The first disk sector whose bytes begin a file's content.
uint64_t FindContent(const std::string& image, const std::string& content, uint64_t from, uint64_t sectors) {
  const std::string head = content.substr(0, 512);
  for (uint64_t s = from; s < from + sectors; s += 64) {
    const std::string block = ReadFileBytes(image, s * 512, 64 * 512);
    for (size_t k = 0; k + 512 <= block.size(); k += 512) {
      if (block.compare(k, 512, head) == 0) return s + k / 512;
    }
  }
  return 0;
}

TEST(CompleteDisks, ClusterUseMapSkipsLiveFilesAndKeepsFreedClusters) {
  const MadeDisk made = MakeTestDisk(kOneVolumeNoTable);
  Scan scan(made.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  CFileSystemNode* root = scan.RootAt(kStart);
  ASSERT_NE(root, nullptr);
  const VolumeSpec& v = kOneVolumeNoTable.volumes.front();
  const uint64_t sectors = v.sizeBytes / 512;
  const uint64_t clusters = sectors / (v.clusterSize / 512);
  std::vector<bool> bits(clusters);
  std::unique_ptr<CClusterUseBitMap> map(CNTFSClusterUseBuilder::Build(root, bits, clusters));
  ASSERT_NE(map, nullptr);

  const uint64_t live = FindContent(made.disk.path, SeededBytes(22, 300000), kStart, sectors);
  const uint64_t freed = FindContent(made.disk.path, SeededBytes(21, 40960), kStart, sectors);
  ASSERT_NE(live, 0u);
  ASSERT_NE(freed, 0u);
  EXPECT_EQ(map->IsClusterUsed(live), 1);
  EXPECT_EQ(map->IsClusterUsed(live + 300000 / 512), 1);  // its last sector
  EXPECT_EQ(map->IsClusterUsed(freed), 0);
  EXPECT_EQ(map->IsClusterUsed(freed + 40960 / 512 - 1), 0);
  EXPECT_EQ(map->IsClusterUsed(kStart + sectors), 1);  // past the volume

  // The carver keeps a carved hit whose first sector lies in a cluster the map holds free: of the
  // hits at the live file, in the freed clusters and before the volume, only the second.
  std::vector<uint64_t> kept;
  for (auto [sector, size] :
       {std::pair<uint64_t, uint64_t>{live, 1111}, {freed, 2222}, {kStart - 100, 3333}}) {
    if (map->IsClusterUsed(sector) == 0) kept.push_back(size);
  }
  EXPECT_EQ(kept, std::vector<uint64_t>{2222});
}

// ---- after the scan ----

// Every operation reachable once the scan is over, with the searchers (and every candidate)
// gone: the trees are walked, every node's location asked, everything recovered, then the
// controller is released. Under AddressSanitizer nothing freed may be touched.
TEST(CompleteDisks, EverythingReachableAfterTheScanUsesNoFreedRecord) {
  const MadeDisk made = MakeTestDisk(kTwo);
  auto scan = std::make_unique<Scan>(made.disk.path);
  ASSERT_EQ(scan->rc, 0u);
  ASSERT_GE(scan->tree.roots.size(), 2u);
  size_t nodes = 0;
  for (CFileNode* root : scan->tree.roots) {
    std::map<std::string, CFileNode*> paths;
    CollectPaths(root, "", &paths);
    root->SetSelectState(kSelected);
    for (auto& [path, node] : paths) {
      node->SetSelectState(kSelected);
      int64_t start = -1;
      uint32_t spc = 0;
      scan->controller->GetFileLocation(node, &start, &spc);
      IFileProperties* p = node->GetProperties();
      if (p != nullptr) {
        std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
        (void)p->GetName();
      }
      ++nodes;
    }
    if (root->IsFileSystemNode() != 0) {
      CFileSystemStats stats;
      static_cast<CFileSystemNode*>(root)->RecountStats();
      static_cast<CFileSystemNode*>(root)->GetStats(&stats);
    }
    TempDir out;
    std::string folder;
    EXPECT_EQ(RecoverSelected(&scan->device, root, out.path(), &folder), 0);
  }
  EXPECT_GT(nodes, 20u);
  scan.reset();
}

}  // namespace
}  // namespace nvk::test
