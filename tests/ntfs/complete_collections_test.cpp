// NTFS record collections: the shipped default tables against volumes made by mkntfs, matching
// sectors counted inside a file's runs ($UpCase found by content), $MFT sequences placing
// candidates (flags 4, 8, 16) and sizing them by $Bitmap, $LogFile restart and record pages
// written with python3 (ntfs-3g writes none) placing candidates (flags 64, 128, 192), the evidence
// bounds, and damaged input.
//
// A small driver feeds the collections the way the complete search does: per sector the restart
// page test, the FILE record view, the two table tests; per chunk the log record pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "model/scan/ScanOptions.h"
#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsDefaultTables.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsRecordCollections.h"
#include "tests/fixtures/Kit.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/RecordBuilder.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test::ntfs {
namespace {

// ---------------------------------------------------------------- the driver

struct Collections {
  explicit Collections(uint64_t deviceSectors) {
    updater.SetDeviceSectorCount(deviceSectors);
    log.SetDeviceSectorCount(deviceSectors);
    mft.SetDeviceSectorCount(deviceSectors);
  }
  ~Collections() {
    for (CSearchedNTFSPartitionInfo* c : candidates) delete c;
    for (CMFTRecordPair* p : pairs) delete p;
    for (CMFTRecordEntry* e : mftEntries) delete e;
    for (CSystemFileRecordInfoEx* m : mirrors) delete m;
  }

  // One sector as the search tests it (the whole image is at hand, so records are never split).
  void Sector(const uint8_t* disk, uint64_t total, uint64_t cur) {
    const uint8_t* p = disk + cur * 512;
    const uint32_t avail = static_cast<uint32_t>(std::min<uint64_t>(16, total - cur) * 512);
    if (!IsValidNTFSDBR(p) && IsRestartPage(p, avail)) log.AnalyzeRSTRRecord(cur, p, avail);
    uint8_t record[1024] = {};
    std::memcpy(record, p, std::min<uint32_t>(avail, 1024));
    CNTFSFileRecord view(record, avail >= 1024 ? 1024 : 0, false);
    mft.AddFileRecord(cur, &view);
    if (view.IsValid() && !IsFolderWithIndexAllocation(record, 1024)) {
      if (IsLogFileRecord(record, 1024)) {
        log.AddFileRecord(cur, record, 1024);
      } else if (IsAttrDefRecord(record, 1024)) {
        attrDef.AddFileRecord(cur, record, 1024);
      } else if (IsUpCaseRecord(record, 1024)) {
        upCase.AddFileRecord(cur, record, 1024);
      }
    }
    attrDef.AnalyzeSector(cur, p);
    upCase.AnalyzeSector(cur, p);
  }

  // Every sector, then what the search does once all are seen (unless `finish` is false).
  void Walk(const std::vector<uint8_t>& disk, uint64_t chunkSectors = 8192, bool finish = true) {
    const uint64_t total = disk.size() / 512;
    for (uint64_t first = 0; first < total; first += chunkSectors) {
      const uint64_t count = std::min(chunkSectors, total - first);
      for (uint64_t cur = first; cur < first + count; ++cur) Sector(disk.data(), total, cur);
      log.AnalyzeLogPages(disk.data() + first * 512, first, count);
    }
    if (finish) mft.ReadLoneMirrorCopies();
  }

  void AttachAll() {
    for (CSearchedNTFSPartitionInfo* c : candidates) {
      attrDef.AttachToPartition(c);
      upCase.AttachToPartition(c);
      log.AttachToPartition(c);
    }
  }

  // The first candidate at (start, spc), null when none.
  CSearchedNTFSPartitionInfo* At(uint64_t start, uint32_t spc) const {
    for (CSearchedNTFSPartitionInfo* c : candidates) {
      if (c->u64StartSector == start && c->dwSectorsPerCluster == spc) return c;
    }
    return nullptr;
  }

  CNTFSCandidateSet candidates;
  CPartitionFlagUpdater updater{&candidates};
  std::list<CMFTRecordEntry*> mftEntries;
  std::list<CSystemFileRecordInfoEx*> mirrors;
  std::list<CMFTRecordPair*> pairs;
  CAttrDefCollection attrDef;
  CUpCaseCollection upCase;
  CLogFileCollection log{&candidates, &updater, nullptr};
  CMFTRecordCollection mft{&mftEntries, &mirrors, &candidates, &updater, &pairs, nullptr};
};

std::vector<uint8_t> Ntfscat(const std::string& image, const std::string& file) {
  const std::string out = ToolOutput({"ntfscat", image, file});
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Sectors of a volume's own table that equal some sector of the shipped table.
uint64_t SectorsLikeShipped(const std::vector<uint8_t>& own, const uint8_t* shipped, size_t shippedBytes) {
  uint64_t n = 0;
  for (size_t at = 0; at + 512 <= own.size(); at += 512) {
    for (size_t k = 0; k + 512 <= shippedBytes; k += 512) {
      if (std::memcmp(own.data() + at, shipped + k, 512) == 0) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// First LCN and extents of a system file of a kit volume.
int64_t FirstLCNOf(Volume& v, uint64_t record) {
  std::vector<uint8_t> r = v.mft.Record(record);
  CNTFSExtentList extents;
  EXPECT_TRUE(GetDataExtents(r.data(), static_cast<uint32_t>(r.size()), &extents, false, nullptr));
  return extents.GetLCNOfVCN(0);
}

// ---------------------------------------------------------------- the shipped tables

TEST(DefaultTables, EqualTheTablesOfAFreshMkntfsVolume) {
  for (NtfsKitCase kc : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster64K}) {
    const KitImage kit = NtfsKitImage(kc);
    const std::vector<uint8_t> attrDef = Ntfscat(kit.path, "$AttrDef");
    const std::vector<uint8_t> upCase = Ntfscat(kit.path, "$UpCase");
    ASSERT_EQ(attrDef.size(), kDefaultAttrDefBytes);
    ASSERT_EQ(upCase.size(), kDefaultUpCaseBytes);
    EXPECT_TRUE(std::equal(attrDef.begin(), attrDef.end(), g_DefaultAttrDef.begin()));
    EXPECT_TRUE(std::equal(upCase.begin(), upCase.end(), g_DefaultUpCase.begin()));
  }
}

TEST(DefaultTables, EveryTableSectorIsFoundByItsContent) {
  CUpCaseCollection upCase;
  CAttrDefCollection attrDef;
  int byteOneWrong = 0;
  for (uint32_t k = 0; k < 256; ++k) {
    const uint8_t* s = g_DefaultUpCase.data() + 512 * k;
    EXPECT_EQ(upCase.FindTableSector(s), static_cast<int>(k));
    EXPECT_EQ(attrDef.FindTableSector(s), -1);
    if (s[1] != k) ++byteOneWrong;
  }
  // Why the table sector cannot be told by byte 1: one sector of the real table breaks the rule.
  EXPECT_GE(byteOneWrong, 1);
  for (uint32_t k = 0; k < 5; ++k) {
    const uint8_t* s = g_DefaultAttrDef.data() + 512 * k;
    EXPECT_EQ(attrDef.FindTableSector(s), static_cast<int>(k));
    EXPECT_EQ(upCase.FindTableSector(s), -1);
  }
  // Zeros match neither (the $UpCase table starts 0x0000 0x0001; three $AttrDef sectors start with
  // zeros); one changed byte anywhere breaks a match.
  std::vector<uint8_t> sector(512, 0);
  EXPECT_EQ(upCase.FindTableSector(sector.data()), -1);
  EXPECT_EQ(attrDef.FindTableSector(sector.data()), -1);
  for (size_t at : {size_t{0}, size_t{9}, size_t{300}, size_t{511}}) {
    for (int k : {1, 2, 45, 255}) {
      std::memcpy(sector.data(), g_DefaultUpCase.data() + 512 * k, 512);
      sector[at] ^= 0x40;
      EXPECT_EQ(upCase.FindTableSector(sector.data()), -1) << k << " " << at;
    }
    for (int k : {0, 1, 4}) {
      std::memcpy(sector.data(), g_DefaultAttrDef.data() + 512 * k, 512);
      sector[at] ^= 0x40;
      EXPECT_EQ(attrDef.FindTableSector(sector.data()), -1) << k << " " << at;
    }
  }
}

// ---------------------------------------------------------------- sector runs

TEST(SectorRuns, RunsAndCounts) {
  CSectorRunCollection runs;
  for (uint64_t s : {10, 11, 12, 20, 13, 21, 40}) runs.AddSector(s);
  ASSERT_EQ(runs.GetRunCount(), 3u);
  EXPECT_EQ(runs.GetRuns()[0].u64FirstSector, 10u);
  EXPECT_EQ(runs.GetRuns()[0].u64SectorCount, 4u);
  EXPECT_EQ(runs.GetRuns()[1].u64SectorCount, 2u);
  struct Case {
    uint64_t a, b, want;
  };
  for (const Case& c : {Case{0, 100, 7}, Case{11, 12, 2}, Case{12, 20, 3}, Case{14, 19, 0}, Case{13, 40, 4},
                        Case{41, UINT64_MAX, 0}, Case{40, 40, 1}, Case{12, 11, 0}, Case{0, 9, 0}}) {
    EXPECT_EQ(runs.CountInRange(c.a, c.b), c.want) << c.a << ".." << c.b;
  }
  // Extents at partition start 8 with 2 sectors per cluster: LCN 1 x 3 covers 10..15, LCN 6 x 1
  // covers 20..21; a sparse extent covers nothing.
  CNTFSExtentList extents;
  extents.Append(NTFSExtent{1, 0, 3});
  extents.Append(NTFSExtent{-1, 3, 100});
  extents.Append(NTFSExtent{6, 103, 1});
  EXPECT_EQ(runs.CountInExtents(extents, 8, 2), 6u);
  CNTFSExtentList huge;
  huge.Append(NTFSExtent{INT64_MAX, 0, INT64_MAX});
  EXPECT_EQ(runs.CountInExtents(huge, UINT64_MAX - 1, 128), 0u);

  // The last sector of the range starts a run that nothing follows.
  CSectorRunCollection edge;
  edge.AddSector(UINT64_MAX);
  edge.AddSector(0);
  EXPECT_EQ(edge.GetRunCount(), 2u);
  EXPECT_EQ(edge.CountInRange(0, UINT64_MAX), 2u);
}

TEST(SectorRuns, TwoCopiesOfTheTableFormOneRunButOnlyTheFilesSectorsCount) {
  CAttrDefCollection attrDef;
  std::vector<uint8_t> disk(20 * 512, 0);
  std::memcpy(disk.data() + 5 * 512, g_DefaultAttrDef.data(), kDefaultAttrDefBytes);
  std::memcpy(disk.data() + 10 * 512, g_DefaultAttrDef.data(), kDefaultAttrDefBytes);
  for (uint64_t s = 0; s < 20; ++s) attrDef.AnalyzeSector(s, disk.data() + s * 512);
  ASSERT_EQ(attrDef.GetSectorRuns().GetRunCount(), 1u);
  EXPECT_EQ(attrDef.GetSectorRuns().GetRuns()[0].u64SectorCount, 10u);
  // A file of one 8-sector cluster at LCN 1 of a volume starting at sector 2 holds sectors 10..17:
  // the second copy only.
  CNTFSExtentList extents;
  extents.Append(NTFSExtent{1, 0, 1});
  EXPECT_EQ(attrDef.GetSectorRuns().CountInExtents(extents, 2, 8), 5u);
  EXPECT_EQ(attrDef.GetSectorRuns().CountInRange(10, 17), 5u);
}

TEST(SectorRuns, StopGrowingAtTheEvidenceBound) {
  CSectorRunCollection runs;
  for (uint64_t i = 0; i <= kNtfsEvidenceLimit; ++i) runs.AddSector(2 * i);
  EXPECT_EQ(runs.GetRunCount(), kNtfsEvidenceLimit);
  EXPECT_TRUE(runs.IsFull());
  runs.AddSector(1);  // grows an existing run
  EXPECT_EQ(runs.CountInRange(0, 2), 3u);
  EXPECT_EQ(runs.CountInRange(0, UINT64_MAX), kNtfsEvidenceLimit + 1);
}

// ---------------------------------------------------------------- real volumes: table terms

// A kit volume walked as found at sector 0: each candidate that knows its $MFT sector gets the
// $AttrDef and $UpCase records and counts; the counts are what the volume's own tables share with
// the shipped ones.
TEST(TableTerms, AttrDefAndUpCaseCountsOnRealVolumes) {
  for (NtfsKitCase kc : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::Cluster64K}) {
    SCOPED_TRACE(NtfsKitCaseName(kc));
    Volume& v = GetVolume(kc);
    const uint32_t spc = v.mft.clusterBytes / 512;
    const uint64_t wantAttrDef =
        SectorsLikeShipped(Ntfscat(v.kit.path, "$AttrDef"), g_DefaultAttrDef.data(), kDefaultAttrDefBytes);
    const uint64_t wantUpCase =
        SectorsLikeShipped(Ntfscat(v.kit.path, "$UpCase"), g_DefaultUpCase.data(), kDefaultUpCaseBytes);
    EXPECT_EQ(wantUpCase, 256u);  // every sector, 45 included

    Collections all(v.bytes.size() / 512);
    all.Walk(v.bytes);
    CSearchedNTFSPartitionInfo c(512);
    c.u64StartSector = 0;
    c.dwSectorsPerCluster = spc;
    c.u64TotalSectors = v.bytes.size() / 512;
    c.i64MFTSector = v.mft.boot.GetMFTCluster() * spc;
    all.attrDef.AttachToPartition(&c);
    all.upCase.AttachToPartition(&c);
    EXPECT_EQ(c.i64AttrDefRecordSector, c.i64MFTSector + 8);
    EXPECT_EQ(c.i64UpCaseRecordSector, c.i64MFTSector + 20);
    EXPECT_EQ(c.i64AttrDefSectorsMatched, static_cast<int64_t>(wantAttrDef));
    EXPECT_EQ(c.i64UpCaseSectorsMatched, static_cast<int64_t>(wantUpCase));

    // Without a known $MFT sector the first record inside the candidate counts; a candidate that
    // holds no record gets 0 and keeps its record sectors unknown.
    CSearchedNTFSPartitionInfo noMft(512);
    noMft.dwSectorsPerCluster = spc;
    noMft.u64TotalSectors = v.bytes.size() / 512;
    all.upCase.AttachToPartition(&noMft);
    EXPECT_EQ(noMft.i64UpCaseSectorsMatched, static_cast<int64_t>(wantUpCase));
    CSearchedNTFSPartitionInfo elsewhere(512);
    elsewhere.u64StartSector = v.bytes.size() / 512;
    elsewhere.dwSectorsPerCluster = spc;
    elsewhere.u64TotalSectors = 1000;
    all.attrDef.AttachToPartition(&elsewhere);
    all.upCase.AttachToPartition(&elsewhere);
    all.log.AttachToPartition(&elsewhere);
    EXPECT_EQ(elsewhere.i64AttrDefSectorsMatched, 0);
    EXPECT_EQ(elsewhere.i64UpCaseSectorsMatched, 0);
    EXPECT_EQ(elsewhere.i64LogFileSectorsMatched, 0);
    EXPECT_EQ(elsewhere.i64UpCaseRecordSector, -1);
    EXPECT_EQ(elsewhere.i64LogFileRecordSector, -1);
  }
}

// ---------------------------------------------------------------- real disks: $MFT sequences

KitImage DiskWithVolume(NtfsKitCase kc) {
  DiskOptions d;
  d.sizeBytes = 40 * kMiB;
  d.volumes = {{kStart, NtfsKitImage(kc).path}};
  return MakeDisk(d);
}

// The primary $MFT sequence gives flag 8 at the true start; the mirror copy, a pair whose primary
// was seen as a pair, trades it for flag 4. $Bitmap sizes the candidate.
TEST(MFTSequences, RealDisksGiveFlag4AtTheTrueStart) {
  for (NtfsKitCase kc : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::Cluster16K,
                         NtfsKitCase::Cluster64K}) {
    SCOPED_TRACE(NtfsKitCaseName(kc));
    Volume& v = GetVolume(kc);
    const uint32_t spc = v.mft.clusterBytes / 512;
    const std::vector<uint8_t> disk = LoadImage(DiskWithVolume(kc));
    Collections all(disk.size() / 512);
    all.Walk(disk);
    CSearchedNTFSPartitionInfo* c = all.At(kStart, spc);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dwFlags & (kNtfsFlagMFTAndMirror | kNtfsFlagMFTOnly), kNtfsFlagMFTAndMirror);
    EXPECT_EQ(c->i64MFTSector, static_cast<int64_t>(kStart + v.mft.boot.GetMFTCluster() * spc));
    const uint64_t clusters = v.bytes.size() / v.mft.clusterBytes;
    // The $Bitmap covers whole bytes of clusters: at least the volume's clusters, and less than the
    // device's rest.
    EXPECT_GE(static_cast<uint64_t>(c->i64ClusterCount), clusters);
    EXPECT_LT(c->u64TotalSectors, disk.size() / 512 - kStart);
    EXPECT_EQ(c->u64TotalSectors, static_cast<uint64_t>(c->i64ClusterCount) * spc);
    EXPECT_EQ(c->i64BitmapSectors, c->i64ClusterCount * spc);
    EXPECT_EQ(all.mftEntries.size(), 2u);
    EXPECT_EQ(all.mirrors.size(), 2u);
    EXPECT_EQ(all.pairs.size(), 2u);
  }
}

// Hand-placed copies of a real volume's system records (cluster 4 KiB, $MFT at LCN m).
class PlacedRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    v = &GetVolume(NtfsKitCase::Cluster4096);
    m = v->mft.boot.GetMFTCluster();
    disk.assign(64 * kMiB / 512 * 512, 0);
    total = disk.size() / 512;
  }
  void Place(uint64_t sector, uint64_t record) {
    std::vector<uint8_t> r = v->mft.Record(record);
    ASSERT_EQ(r.size(), 1024u);
    std::memcpy(disk.data() + sector * 512, r.data(), 1024);
  }
  void Place(uint64_t sector, const Bytes& r) { std::memcpy(disk.data() + sector * 512, r.data(), r.size()); }
  // The sector of record n of a volume starting at `start`.
  uint64_t At(uint64_t start, uint64_t n) const { return start + m * 8 + 2 * n; }

  Volume* v = nullptr;
  int64_t m = 0;
  std::vector<uint8_t> disk;
  uint64_t total = 0;
};

TEST_F(PlacedRecords, SequenceTable) {
  const uint64_t start = 80000;
  struct Case {
    const char* name;
    std::vector<uint64_t> records;  // placed at start + m x 8 + 2 k
    bool bitmapOption;
    size_t mftEntries, mirrors, pairs;
    uint32_t flags;   // of the candidate at start (0: none there)
    int64_t clusters; // -2: reaches the device end
  };
  const int64_t bitmapClusters = [&] {
    std::vector<uint8_t> r = v->mft.Record(6);
    CNTFSExtentList e;
    uint64_t size = 0;
    GetDataExtents(r.data(), 1024, &e, true, &size);
    return static_cast<int64_t>(size * 8);
  }();
  const Case cases[] = {
      {"$MFT then a non-system record", {0, 64}, true, 1, 0, 0, kNtfsFlagMFTOnly, -2},
      {"$MFT alone, zeros after", {0}, true, 1, 0, 0, kNtfsFlagMFTOnly, -2},
      {"$MFTMirr without $MFT", {1}, true, 0, 1, 0, 0, 0},
      {"records 0..8, $Bitmap sizing on", {0, 1, 2, 3, 4, 5, 6, 7, 8}, true, 1, 1, 1, kNtfsFlagMFTOnly,
       bitmapClusters},
      {"records 0..8, $Bitmap sizing off", {0, 1, 2, 3, 4, 5, 6, 7, 8}, false, 1, 1, 1, kNtfsFlagMFTOnly, -2},
      {"$Bitmap out of its place", {0, 1, 2, 6}, true, 1, 1, 1, kNtfsFlagMFTOnly, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(disk.begin(), disk.end(), 0);
    for (size_t k = 0; k < c.records.size(); ++k) Place(At(start, k), c.records[k]);
    GetScanOptions()->bNTFSBitmapRecords = c.bitmapOption;
    Collections all(total);
    all.Walk(disk);
    GetScanOptions()->bNTFSBitmapRecords = 1;
    EXPECT_EQ(all.mftEntries.size(), c.mftEntries);
    EXPECT_EQ(all.mirrors.size(), c.mirrors);
    EXPECT_EQ(all.pairs.size(), c.pairs);
    CSearchedNTFSPartitionInfo* got = all.At(start, 8);
    if (c.flags == 0) {
      EXPECT_TRUE(all.candidates.empty());
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->dwFlags, c.flags);
    EXPECT_EQ(got->i64MFTSector, static_cast<int64_t>(At(start, 0)));
    const int64_t clusters = c.clusters == -2 ? static_cast<int64_t>((total - start) / 8) : c.clusters;
    EXPECT_EQ(got->i64ClusterCount, clusters);
    EXPECT_EQ(got->u64TotalSectors, static_cast<uint64_t>(clusters) * 8);
    EXPECT_EQ(got->i64BitmapSectors, c.clusters == bitmapClusters ? bitmapClusters * 8 : -8);
  }
}

// The mirror copy of a volume ($MFT and $MFTMirr copies at the mirror's LCN) after its primary:
// flag 8 becomes 4; a copy without a primary pair gives flag 16 to an equal candidate, or, being
// just the mirrored records, a flag-16 candidate of its own at the volume's start.
TEST_F(PlacedRecords, MirrorCopyConfirmsThePrimary) {
  const uint64_t start = 80000;
  const int64_t mirror = FirstLCNOf(*v, 1);
  const uint64_t copyAt = start + mirror * 8;
  {
    for (uint64_t k = 0; k < 4; ++k) Place(At(start, k), k);
    for (uint64_t k = 0; k < 4; ++k) Place(copyAt + 2 * k, k);
    Collections all(total);
    all.Walk(disk);
    CSearchedNTFSPartitionInfo* c = all.At(start, 8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dwFlags, kNtfsFlagMFTAndMirror);
    EXPECT_EQ(all.pairs.size(), 2u);
  }
  {
    std::fill(disk.begin(), disk.end(), 0);
    for (uint64_t k = 0; k < 4; ++k) Place(copyAt + 2 * k, k);
    Collections all(total);
    CSearchedNTFSPartitionInfo* pre = new CSearchedNTFSPartitionInfo(512);
    pre->u64StartSector = start;
    pre->dwSectorsPerCluster = 8;
    pre->dwFlags = kNtfsFlagPrimaryBoot;
    pre->i64ClusterCount = 100;
    pre->u64TotalSectors = 800;
    all.candidates.insert(pre);
    all.Walk(disk);
    EXPECT_EQ(pre->dwFlags, kNtfsFlagPrimaryBoot | kNtfsFlagMirrorOnly);
    EXPECT_EQ(pre->i64MFTSector, static_cast<int64_t>(copyAt));
    EXPECT_EQ(pre->u64TotalSectors, 800u);
    EXPECT_EQ(all.candidates.size(), 1u);
  }
  {
    // Nothing equal: the copy, four records and no $AttrDef after them, stands for the volume
    // whose mirror it is, not for one whose $MFT would lie there.
    Collections all(total);
    all.Walk(disk);
    ASSERT_EQ(all.candidates.size(), 1u);
    EXPECT_EQ((*all.candidates.begin())->u64StartSector, start);
    EXPECT_EQ((*all.candidates.begin())->dwFlags, kNtfsFlagMirrorOnly);
    EXPECT_EQ((*all.candidates.begin())->i64MFTSector, static_cast<int64_t>(copyAt));
  }
}

// A sequence of just the records a $MFTMirr copies, confirmed by nothing while it is read, is
// that mirror copy once every sector has been seen: the volume it stands for begins the mirror's
// LCN before it, and takes it as its mirror if found otherwise (its backup boot sector lying
// further on), wherever in the walk that was found. A sequence going on with $AttrDef, or whose
// $MFT reading a boot sector confirms, keeps that reading.
TEST_F(PlacedRecords, AMirrorCopyAloneIsReadAsTheMirror) {
  const uint64_t start = 80000;
  const int64_t mirror = FirstLCNOf(*v, 1);
  const uint64_t copyAt = start + mirror * 8;
  const uint64_t mftReading = copyAt - m * 8;
  enum class Known { kNothing, kBackupBootLater, kPrimaryBootAtMFTReading };
  const struct {
    const char* what;
    uint64_t records;  // records 0.. placed at the copy
    Known known;
    uint64_t at;  // where the one candidate is
    uint32_t flags;
  } cases[] = {
      {"the four mirrored records", 4, Known::kNothing, start, kNtfsFlagMirrorOnly},
      {"a backup boot sector found after them", 4, Known::kBackupBootLater, start,
       kNtfsFlagBackupBoot | kNtfsFlagMirrorOnly},
      {"a boot sector at the $MFT reading", 4, Known::kPrimaryBootAtMFTReading, mftReading,
       kNtfsFlagPrimaryBoot | kNtfsFlagMFTOnly},
      {"going on with $AttrDef", 5, Known::kNothing, mftReading, kNtfsFlagMFTOnly},
      {"three records only", 3, Known::kNothing, mftReading, kNtfsFlagMFTOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(disk.begin(), disk.end(), 0);
    for (uint64_t k = 0; k < c.records; ++k) Place(copyAt + 2 * k, k);
    Collections all(total);
    auto boot = [&](uint64_t at, uint32_t flags) {
      auto* b = new CSearchedNTFSPartitionInfo(512);
      b->u64StartSector = at;
      b->dwSectorsPerCluster = 8;
      b->dwFlags = flags;
      b->i64ClusterCount = mirror * 2;
      b->u64TotalSectors = mirror * 16;
      all.candidates.insert(b);
    };
    if (c.known == Known::kPrimaryBootAtMFTReading) boot(mftReading, kNtfsFlagPrimaryBoot);
    all.Walk(disk, 8192, false);
    if (c.known == Known::kBackupBootLater) boot(start, kNtfsFlagBackupBoot);
    all.mft.ReadLoneMirrorCopies();
    ASSERT_EQ(all.candidates.size(), 1u);
    const CSearchedNTFSPartitionInfo* got = *all.candidates.begin();
    EXPECT_EQ(got->u64StartSector, c.at);
    EXPECT_EQ(got->dwFlags, c.flags);
    EXPECT_EQ(got->i64MFTSector, static_cast<int64_t>(copyAt));
    if (c.known != Known::kNothing) {
      EXPECT_EQ(got->u64TotalSectors, static_cast<uint64_t>(mirror * 16));
    }
  }
}

// A candidate made from a primary boot sector keeps its size when a sequence knows a smaller
// $Bitmap; its $MFT sector and bitmap sectors are still set.
TEST_F(PlacedRecords, PrimaryBootCandidateKeepsItsSize) {
  const uint64_t start = 80000;
  for (uint64_t k = 0; k <= 8; ++k) Place(At(start, k), k);
  for (uint32_t flags : {kNtfsFlagPrimaryBoot, kNtfsFlagBackupBoot}) {
    Collections all(total);
    auto* boot = new CSearchedNTFSPartitionInfo(512);
    boot->u64StartSector = start;
    boot->dwSectorsPerCluster = 8;
    boot->dwFlags = flags;
    boot->i64ClusterCount = 1000000;
    boot->u64TotalSectors = 8000000;
    all.candidates.insert(boot);
    all.Walk(disk);
    ASSERT_EQ(all.candidates.count(boot), 1u);
    EXPECT_EQ(boot->dwFlags, flags | kNtfsFlagMFTOnly);
    EXPECT_EQ(boot->i64MFTSector, static_cast<int64_t>(At(start, 0)));
    EXPECT_GT(boot->i64BitmapSectors, 0);
    if (flags == kNtfsFlagPrimaryBoot) {
      EXPECT_EQ(boot->u64TotalSectors, 8000000u);
    } else {
      EXPECT_EQ(boot->u64TotalSectors, static_cast<uint64_t>(boot->i64BitmapSectors));
    }
  }
}

// ---------------------------------------------------------------- $LogFile evidence

// Writes restart ("rstr"), log record ("rcrd") and damaged log record ("bad") pages, 4096 bytes
// each, at the given 512-byte sectors of an image: python3 IMAGE kind:sector ...
const char* kLogPagesScript = R"PY(
import struct, sys
def page(magic, usa_off, usn, extra):
    b = bytearray(4096)
    b[0:4] = magic
    struct.pack_into('<HH', b, 4, usa_off, 9)
    struct.pack_into('<H', b, usa_off, usn)
    for k, v in extra.items():
        b[k:k + len(v)] = v
    for i in range(8):
        b[i * 512 + 510:i * 512 + 512] = b[usa_off:usa_off + 2]
    return b
with open(sys.argv[1], 'r+b') as f:
    for item in sys.argv[2:]:
        kind, sector = item.split(':')
        if kind == 'rstr':
            b = page(b'RSTR', 0x1E, 0x0102, {0x90: 'NTFS'.encode('utf-16-le'), 0x20: b'\x30\x00'})
        else:
            b = page(b'RCRD', 40, 0x0304, {0x48: b'log record data'})
            if kind == 'bad':
                b[3 * 512 + 510] ^= 0xFF
        f.seek(int(sector) * 512)
        f.write(b)
)PY";

KitImage LogDisk(const std::string& name, const std::vector<std::string>& pages) {
  const KitImage plain = DiskWithVolume(NtfsKitCase::Cluster4096);
  std::string recipe = "log-pages-" + name + ":" + plain.path;
  for (const std::string& p : pages) recipe += " " + p;
  return CachedImage(recipe, [&](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(plain, out);
    std::vector<std::string> argv{"python3", "-c", kLogPagesScript, copy};
    argv.insert(argv.end(), pages.begin(), pages.end());
    RunTool(argv);
  });
}

TEST(LogEvidence, RestartPagesGiveFlags64And128AndRecordPagesTheLogTerm) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  const int64_t logLCN = FirstLCNOf(v, 2);
  ASSERT_GT(logLCN, 0);
  const uint64_t first = kStart + logLCN * 8;
  const std::string p1 = std::to_string(first);
  const std::string p2 = std::to_string(first + 8);
  // Record pages inside the $LogFile (two valid, one damaged), one valid page before the volume.
  const std::vector<std::string> recordPages{"rcrd:" + std::to_string(first + 16), "rcrd:" + std::to_string(first + 24),
                                             "bad:" + std::to_string(first + 32), "rcrd:100"};
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    uint32_t flags;  // of the candidate at the true start
  };
  const Case cases[] = {
      {"pair", {"rstr:" + p1, "rstr:" + p2}, kNtfsFlagRestart | kNtfsFlagSecondRestart},
      {"first only", {"rstr:" + p1}, kNtfsFlagRestart},
      {"second only", {"rstr:" + p2}, kNtfsFlagSecondRestart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pages = c.pages;
    pages.insert(pages.end(), recordPages.begin(), recordPages.end());
    const std::vector<uint8_t> disk = LoadImage(LogDisk(c.name, pages));
    Collections all(disk.size() / 512);
    all.Walk(disk);
    CSearchedNTFSPartitionInfo* got = all.At(kStart, 8);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->dwFlags & (kNtfsFlagRestart | kNtfsFlagSecondRestart), c.flags);
    all.AttachAll();
    EXPECT_EQ(got->i64LogFileRecordSector, got->i64MFTSector + 4);
    EXPECT_EQ(got->i64LogFileSectorsMatched, 16);
    // 8 sectors for each valid record page wherever it lies.
    EXPECT_EQ(all.log.GetLogPageRuns().CountInRange(0, UINT64_MAX), 24u);
  }
}

// Chunks that cut a record page: each page is counted once when the next chunk continues it; a
// chunk that does not continue drops the held part.
TEST(LogEvidence, RecordPagesAcrossChunkEnds) {
  std::vector<uint8_t> disk(200 * 512, 0);
  auto rcrd = [&](uint64_t s) {
    uint8_t* p = disk.data() + s * 512;
    std::memcpy(p, "RCRD", 4);
    p[4] = 40;
    p[6] = 9;
    p[40] = 0x11;
    p[41] = 0x22;
    for (int i = 0; i < 8; ++i) {
      p[i * 512 + 510] = 0x11;
      p[i * 512 + 511] = 0x22;
    }
  };
  for (uint64_t s : {3, 30, 57, 100, 150}) rcrd(s);
  for (uint64_t chunk : {1, 2, 5, 7, 8, 13, 31, 64, 200}) {
    SCOPED_TRACE(chunk);
    CLogFileCollection log(nullptr, nullptr, nullptr);
    for (uint64_t first = 0; first < 200; first += chunk) {
      const uint64_t n = std::min<uint64_t>(chunk, 200 - first);
      log.AnalyzeLogPages(disk.data() + first * 512, first, n);
    }
    EXPECT_EQ(log.GetLogPageRuns().CountInRange(0, 199), 40u);
    EXPECT_EQ(log.GetLogPageRuns().CountInRange(57, 64), 8u);
  }
  // The page at 30 begins in the last 2 sectors of a chunk; the next chunk starts elsewhere.
  CLogFileCollection log(nullptr, nullptr, nullptr);
  log.AnalyzeLogPages(disk.data(), 0, 32);
  log.AnalyzeLogPages(disk.data() + 40 * 512, 40, 160);
  EXPECT_EQ(log.GetLogPageRuns().CountInRange(30, 37), 0u);
  EXPECT_EQ(log.GetLogPageRuns().CountInRange(0, 199), 32u);
}

// Restart pages seen before and after the $LogFile record, in pairs and alone, and near sector 0.
TEST(LogEvidence, RestartPageDerivations) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  std::vector<uint8_t> record = v.mft.Record(2);
  const int64_t L = FirstLCNOf(v, 2);
  struct Case {
    const char* name;
    bool recordFirst;
    std::vector<uint64_t> pages;
    std::vector<std::pair<uint64_t, uint32_t>> want;  // start, flags
  };
  const uint64_t s = 5000 + L * 8;
  const Case cases[] = {
      {"pair after the record", true, {s, s + 8}, {{5000, 192}, {4992, 128}}},
      {"pair before the record", false, {s, s + 8}, {{5000, 192}}},
      {"lone page after the record", true, {s}, {{5000, 64}, {4992, 128}}},
      {"lone page before the record", false, {s}, {{5000, 64}, {4992, 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collections all(1000000);
    auto addRecord = [&] { all.log.AddFileRecord(9000, record.data(), 1024); };
    if (c.recordFirst) addRecord();
    for (uint64_t p : c.pages) all.log.AnalyzeRSTRRecord(p, nullptr, 4096);
    if (!c.recordFirst) addRecord();
    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (CSearchedNTFSPartitionInfo* x : all.candidates) got.emplace_back(x->u64StartSector, x->dwFlags);
    std::sort(got.begin(), got.end());
    std::vector<std::pair<uint64_t, uint32_t>> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Near sector 0 nothing is second-page evidence: a page at sector 8 or below makes no flag-128
  // candidate (and its flag-64 one only when the start fits).
  for (uint64_t p : {0, 4, 8}) {
    Collections all(1000000);
    all.log.AddFileRecord(9000, record.data(), 1024);
    all.log.AnalyzeRSTRRecord(p, nullptr, 4096);
    for (CSearchedNTFSPartitionInfo* x : all.candidates) EXPECT_FALSE(x->dwFlags & kNtfsFlagSecondRestart) << p;
  }
}

TEST(LogEvidence, RestartPageTest) {
  auto make = [] {
    std::vector<uint8_t> page(4096, 0);
    std::memcpy(page.data(), "RSTR", 4);
    page[0x1E] = 0x07;
    page[0x1F] = 0x09;
    const char16_t text[] = u"NTFS";
    for (int i = 0; i < 4; ++i) page[0x90 + 2 * i] = static_cast<uint8_t>(text[i]);
    for (int i = 1; i <= 8; ++i) {
      page[i * 512 - 2] = 0x07;
      page[i * 512 - 1] = 0x09;
    }
    return page;
  };
  EXPECT_TRUE(IsRestartPage(make().data(), 4096));
  EXPECT_FALSE(IsRestartPage(make().data(), 4095));
  EXPECT_FALSE(IsRestartPage(nullptr, 4096));
  for (size_t at : {size_t{0}, size_t{0x90}, size_t{0x96}, size_t{511}, size_t{7 * 512 + 510}, size_t{4095}}) {
    std::vector<uint8_t> page = make();
    page[at] ^= 1;
    EXPECT_FALSE(IsRestartPage(page.data(), 4096)) << at;
  }
}

// ---------------------------------------------------------------- bounds and damaged input

TEST(Bounds, RestartPageListStopsAtTheBound) {
  CNTFSCandidateSet set;
  CPartitionFlagUpdater updater(&set);
  CLogFileCollection log(&set, &updater, nullptr);
  for (uint64_t i = 0; i <= kNtfsEvidenceLimit; ++i) log.AnalyzeRSTRRecord(16 * i + 1, nullptr, 4096);
  EXPECT_EQ(log.GetRestartPages().size(), kNtfsEvidenceLimit);
  EXPECT_TRUE(set.empty());
}

// The $MFT and $MFTMirr lists stop at the bound: IsFull tells the search to skip such records and
// AddFileRecord makes no entry; other records still pass.
TEST(Bounds, MFTListsStopAtTheBound) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  std::vector<uint8_t> mftRecord = v.mft.Record(0);
  std::vector<uint8_t> mirrRecord = v.mft.Record(1);
  std::vector<uint8_t> logRecord = v.mft.Record(2);
  Collections all(1u << 20);
  for (size_t i = 0; i < kNtfsEvidenceLimit; ++i) {
    all.mftEntries.push_back(new CMFTRecordEntry);
    all.mirrors.push_back(new CSystemFileRecordInfoEx);
  }
  CNTFSFileRecord mft(mftRecord.data(), 1024, false);
  CNTFSFileRecord mirr(mirrRecord.data(), 1024, false);
  CNTFSFileRecord log(logRecord.data(), 1024, false);
  EXPECT_TRUE(all.mft.IsFull(&mft));
  EXPECT_TRUE(all.mft.IsFull(&mirr));
  EXPECT_FALSE(all.mft.IsFull(&log));
  EXPECT_FALSE(all.mft.AddFileRecord(1000, &mft));
  EXPECT_FALSE(all.mft.AddFileRecord(1002, &mirr));
  EXPECT_EQ(all.mftEntries.size(), kNtfsEvidenceLimit);
  EXPECT_EQ(all.mirrors.size(), kNtfsEvidenceLimit);
  EXPECT_TRUE(all.candidates.empty());

  Collections fresh(1u << 20);
  EXPECT_FALSE(fresh.mft.IsFull(&mft));
  EXPECT_TRUE(fresh.mft.AddFileRecord(1000, &mft));
  EXPECT_EQ(fresh.mftEntries.size(), 1u);
}

// A disk crafted full of restart pages and $LogFile records of different placements: the pairwise
// derivations stop at the budget instead of running quadratic.
TEST(Bounds, LogDerivationsStopAtTheBudget) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> original = v.mft.Record(2);
  for (uint64_t budget : {uint64_t{0}, uint64_t{150}, uint64_t{1000000}}) {
    SCOPED_TRACE(budget);
    Collections all(1u << 30);
    all.log.SetDerivationBudget(budget);
    // Pages 1000 sectors apart and records 3 clusters apart place no two candidates alike.
    for (uint64_t i = 0; i < 30; ++i) all.log.AnalyzeRSTRRecord(100000 + 1000 * i, nullptr, 4096);
    for (uint64_t i = 0; i < 20; ++i) {
      // The same record moved to other clusters: the low byte of its run's LCN.
      std::vector<uint8_t> record = original;
      ptrdiff_t at = 0;
      {
        CNTFSFileRecord view(record.data(), 1024, false);
        ASSERT_TRUE(view.IsValid());
        const uint8_t* data = view.FindAttribute(kNtfsAttrData, 0);
        ASSERT_NE(data, nullptr);
        at = GetMappingPairs(data) - view.GetData();
      }
      uint8_t* pairs = record.data() + at;
      const int lengthBytes = pairs[0] & 0x0F;
      pairs[1 + lengthBytes] = static_cast<uint8_t>(pairs[1 + lengthBytes] + 3 * i);
      all.log.AddFileRecord(5000 + 2 * i, record.data(), 1024);
    }
    for (uint64_t i = 30; i < 40; ++i) all.log.AnalyzeRSTRRecord(100000 + 1000 * i, nullptr, 4096);
    EXPECT_EQ(all.log.GetRecordCount(), 20u);
    EXPECT_EQ(all.log.GetRestartPages().size(), 40u);
    // Each derivation makes at most two candidates.
    if (budget == 0) {
      EXPECT_TRUE(all.candidates.empty());
    } else if (budget == 150) {
      EXPECT_LE(all.candidates.size(), 300u);
    } else {
      EXPECT_EQ(all.candidates.size(), 40u * 20 * 2);
    }
    EXPECT_EQ(all.log.GetDerivationBudget(), budget == 1000000 ? budget - 20 * 30 - 10 * 20 : 0);
  }
}

// Floods: every record slot the same $MFT record, every sector the same $UpCase sector, every
// eighth sector the same restart page. Each $MFT record is a sequence of its own with a candidate
// of its own; the table sectors form one run; the restart pages wait for a $LogFile record.
TEST(DamagedInput, Floods) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> mftRecord = v.mft.Record(0);
  const uint64_t sectors = 16 * kMiB / 512;
  std::vector<uint8_t> disk(sectors * 512);
  for (uint64_t s = 0; s < sectors / 2; s += 2) std::memcpy(disk.data() + s * 512, mftRecord.data(), 1024);
  for (uint64_t s = sectors / 2; s < 3 * sectors / 4; ++s) {
    std::memcpy(disk.data() + s * 512, g_DefaultUpCase.data() + 512 * 7, 512);
  }
  for (uint64_t s = 3 * sectors / 4; s < sectors; s += 8) {
    uint8_t* p = disk.data() + s * 512;
    std::memcpy(p, "RSTR", 4);
    p[0x1E] = 0x05;
    for (int i = 0; i < 4; ++i) p[0x90 + 2 * i] = static_cast<uint8_t>("NTFS"[i]);
    for (int i = 1; i <= 8; ++i) p[i * 512 - 2] = 0x05;
  }
  Collections all(sectors);
  all.Walk(disk);
  const size_t records = sectors / 4;
  EXPECT_EQ(all.mftEntries.size(), records);
  const uint64_t m = static_cast<uint64_t>(v.mft.boot.GetMFTCluster());
  // Records (at even sectors) less than m clusters from the disk's start place no volume.
  EXPECT_EQ(all.candidates.size(), records - (m * 8 + 1) / 2);
  EXPECT_EQ(all.upCase.GetSectorRuns().GetRunCount(), 1u);
  EXPECT_EQ(all.log.GetRestartPages().size(), sectors / 4 / 8);
  all.AttachAll();
}

// Damaged copies of real system records and of hand-made pages, each in a heap buffer of exactly
// its size, through every entry point: nothing reads outside, nothing crashes.
TEST(DamagedInput, FlippedRecordsAndPages) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  std::vector<std::vector<uint8_t>> originals;
  for (uint64_t n : {0, 1, 2, 4, 6, 10}) originals.push_back(v.mft.Record(n));
  ByteFlipper flipper(106);
  Collections all(1u << 20);
  for (size_t i = 0; i < FuzzCases(3000); ++i) {
    std::vector<uint8_t> copy = originals[i % originals.size()];
    if (i % 4 == 3) {
      flipper.PlantEdgeValue(copy);
    } else {
      flipper.Flip(copy, 1 + flipper.Below(6));
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[1024]);
    std::memcpy(exact.get(), copy.data(), 1024);
    const uint64_t sector = 1000 + 2 * i;
    {
      CNTFSFileRecord view(exact.get(), 1024, false);
      all.mft.IsFull(&view);
      all.mft.AddFileRecord(sector, &view);
    }
    all.log.AddFileRecord(sector, exact.get(), 1024);
    all.attrDef.AddFileRecord(sector, exact.get(), 1024);
    all.upCase.AddFileRecord(sector, exact.get(), 1024);
    all.log.AnalyzeRSTRRecord(sector * 8, exact.get(), 1024);
    all.attrDef.AnalyzeSector(sector, exact.get());
    all.upCase.AnalyzeSector(sector, exact.get() + 512);
  }
  // Flipped log pages in exact-size chunks.
  std::vector<uint8_t> page(4096, 0);
  std::memcpy(page.data(), "RCRD", 4);
  page[4] = 40;
  page[6] = 9;
  for (size_t i = 0; i < FuzzCases(500); ++i) {
    std::vector<uint8_t> copy = page;
    flipper.Flip(copy, 1 + flipper.Below(4));
    const size_t sectors = 1 + flipper.Below(8);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sectors * 512]);
    std::memcpy(exact.get(), copy.data(), sectors * 512);
    all.log.AnalyzeLogPages(exact.get(), 7 * i, sectors);
    std::vector<uint8_t> rstr(copy);
    std::memcpy(rstr.data(), "RSTR", 4);
    std::unique_ptr<uint8_t[]> exactPage(new uint8_t[4096]);
    std::memcpy(exactPage.get(), rstr.data(), 4096);
    IsRestartPage(exactPage.get(), 4096);
  }
  all.AttachAll();
  for (CSearchedNTFSPartitionInfo* c : all.candidates) {
    EXPECT_NE(c->dwFlags, 0u);
    EXPECT_NE(c->dwSectorsPerCluster, 0u);
  }
}

}  // namespace
}  // namespace nvk::test::ntfs
