// The $MFT walk of the quick search over the kit's NTFS volumes, intact and damaged, against the
// kit's manifests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include "model/nodes/DataRun.h"
#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NtfsQuickSearch.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/QuickSearchSupport.h"
#include "tests/ntfs/RecordBuilder.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::ntfs;

// What the walk must report for a kit image: one entry per record the manifest names (a record
// freed and taken again counts as its last owner).
std::map<int64_t, Reported> Expected(const Manifest& manifest) {
  // Maps each path to the record its children should name as parent. A live entry replaces
  // whatever was stored, while a deleted one is stored just when the path is still unknown, so of
  // two deleted folders with one path the first in the manifest counts.
  std::map<std::string, int64_t> recordOf;
  for (const ManifestEntry& e : manifest.entries) {
    if (!e.deleted || recordOf.find(e.path) == recordOf.end()) recordOf[e.path] = static_cast<int64_t>(e.record);
  }
  std::map<int64_t, Reported> out;
  for (const ManifestEntry& e : manifest.entries) {
    if (e.path == "/" || e.path.empty()) continue;
    Reported r;
    r.id = static_cast<int64_t>(e.record);
    // Record 5 is the NTFS root directory. For other parents at() throws if the manifest names a
    // child without its folder, which ends the test instead of inventing a parent.
    r.parentId = e.Parent() == "/" ? 5 : recordOf.at(e.Parent());
    r.name = e.Name();
    r.size = e.directory ? 0 : e.size;
    r.directory = e.directory;
    r.deleted = e.deleted;
    auto it = out.find(r.id);
    // Two entries can share a record after reuse. A live owner is not overwritten by a deleted
    // one; in the other cases the later manifest entry wins, so the result depends on manifest
    // order when both are deleted.
    if (it != out.end() && !it->second.deleted && r.deleted) continue;
    out[r.id] = r;
  }
  return out;
}

// Compares the id sets first, so missing and surplus records appear together in one failure, then
// the fields of the ids found on both sides. Sizes are compared for files alone.
void ExpectListing(const std::map<int64_t, Reported>& expected, const RecordingBuilder& b, const std::string& what) {
  std::set<int64_t> want, got;
  for (auto& [id, r] : expected) want.insert(id);
  for (auto& [id, r] : b.byId) got.insert(id);
  EXPECT_EQ(got, want) << what;
  for (auto& [id, e] : expected) {
    auto it = b.byId.find(id);
    // The set comparison above has already reported this id as missing.
    if (it == b.byId.end()) continue;
    const Reported& r = it->second;
    EXPECT_EQ(r.parentId, e.parentId) << what << " record " << id << " " << e.name;
    EXPECT_EQ(r.name, e.name) << what << " record " << id;
    EXPECT_EQ(r.directory, e.directory) << what << " record " << id << " " << e.name;
    EXPECT_EQ(r.deleted, e.deleted) << what << " record " << id << " " << e.name;
    if (!e.directory) {
      EXPECT_EQ(r.size, e.size) << what << " record " << id << " " << e.name;
    }
  }
}

class QuickSearchKit : public ::testing::TestWithParam<NtfsKitCase> {};

TEST_P(QuickSearchKit, ReportsExactlyTheManifestUnderTheRootOfTheLabel) {
  Volume& v = GetVolume(GetParam());
  auto run = RunQuickSearch(v.device.get());
  ASSERT_EQ(run->result, 0u);
  ASSERT_NE(run->builder->root, nullptr);
  CFileSystemNode* root = run->builder->root;
  EXPECT_EQ(root->GetId(), 5);
  EXPECT_EQ(root->GetFileSystemType(), static_cast<uint32_t>(kFsNTFS));
  ASSERT_NE(root->GetProperties(), nullptr);
  const std::string rootName = root->GetProperties()->GetName();
  if (v.options.label.empty()) {
    EXPECT_EQ(rootName, "NTFS");
  } else {
    // An empty name would pass the prefix check that follows, so it is ruled out first. The check
    // accepts a root name that holds just the beginning of the label.
    EXPECT_FALSE(rootName.empty());
    EXPECT_EQ(v.options.label.compare(0, rootName.size(), rootName), 0) << rootName;
  }
  int64_t start = -1;
  uint32_t spc = 0;
  EXPECT_EQ(root->GetFileSystemInfo(&start, &spc), 1);
  // The image holds the bare volume, so it starts at sector 0. Sectors per cluster follow from the
  // device's 512-byte sectors: 4096-byte clusters give 8.
  EXPECT_EQ(start, 0);
  EXPECT_EQ(spc, v.mft.clusterBytes / 512);
  for (uint32_t k : run->builder->kinds) EXPECT_EQ(k, static_cast<uint32_t>(kEntryNTFS));

  ExpectListing(Expected(v.kit.manifest), *run->builder, NtfsKitCaseName(GetParam()));
  ASSERT_FALSE(run->progress.reports.empty());
  // Without this check a final report of 0 out of 0 would count as a completed walk.
  EXPECT_GT(run->progress.reports.back().first, 0u);
  EXPECT_EQ(run->progress.reports.back().first, run->progress.reports.back().second);
  for (uint32_t s : run->progress.stages) EXPECT_EQ(s, 2u);
}

// Opens the same image file with larger sectors and compares it with the listing from the volume's
// own device, so both runs see identical bytes and differ in addressing alone.
TEST_P(QuickSearchKit, DeviceOf4096ByteSectorsGivesTheSameRecords) {
  Volume& v = GetVolume(GetParam());
  CDiskDevice disk(v.kit.path, 4096);
  ASSERT_TRUE(disk.IsOpen());
  auto run = RunQuickSearch(&disk);
  if (v.mft.clusterBytes < 4096) {
    // A cluster smaller than a device sector cannot be addressed.
    EXPECT_EQ(run->result, static_cast<uint32_t>(kNtfsQuickNoBootSector));
    EXPECT_EQ(run->builder->root, nullptr);
    return;
  }
  ASSERT_EQ(run->result, 0u);
  auto plain = RunQuickSearch(v.device.get());
  std::set<int64_t> a, b;
  for (auto& [id, r] : run->builder->byId) a.insert(id);
  for (auto& [id, r] : plain->builder->byId) b.insert(id);
  // Extension records of records smaller than a device sector cannot be addressed: a file whose
  // names live only in them is listed by its number among the lost files, and nothing else
  // differs.
  if (v.mft.recordSize < 4096) {
    EXPECT_EQ(run->search->GetStats().unnamed, v.kit.manifest.WithKind("attrlist").size());
    for (const ManifestEntry* e : v.kit.manifest.WithKind("attrlist")) {
      const int64_t n = static_cast<int64_t>(e->record);
      ASSERT_TRUE(run->builder->byId.count(n)) << e->path;
      EXPECT_EQ(run->builder->byId[n].name, "Record_" + std::to_string(n));
      EXPECT_EQ(run->builder->byId[n].parentId, -1);
      // These files were checked by number just above; taking them out of both sets leaves the
      // records that must agree exactly.
      a.erase(n);
      b.erase(n);
    }
  }
  std::vector<int64_t> onlyPlain, onlyLarge;
  // The difference is taken in both directions so a failure shows which run lacks a record.
  // set_difference needs sorted input, which std::set supplies.
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyPlain));
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyLarge));
  EXPECT_EQ(onlyPlain, std::vector<int64_t>{});
  EXPECT_EQ(onlyLarge, std::vector<int64_t>{});
  int64_t start = -1;
  uint32_t spc = 0;
  run->builder->root->GetFileSystemInfo(&start, &spc);
  // The count is in sectors of the device, not of the boot sector: a 4096-byte cluster is 1 here
  // and 8 on a 512-byte device.
  EXPECT_EQ(spc, v.mft.clusterBytes / 4096);
}

INSTANTIATE_TEST_SUITE_P(Kit, QuickSearchKit, ::testing::ValuesIn(AllNtfsKitCases()),
                         [](const auto& info) { return std::string(NtfsKitCaseName(info.param)); });

// ---- damaged volumes ----

struct DamageCase {
  const char* name;
  // Changes a private copy of the image in place; v supplies the geometry for locating records.
  // The table's lambdas capture nothing, which lets them convert to this plain function pointer.
  void (*apply)(Volume& v, std::vector<uint8_t>& bytes);
  uint32_t result;
  // True demands the same record ids as the intact volume; false demands no root, no entries and
  // no read above 8 sectors.
  bool sameListing;
};

// Byte 0x40 of the boot sector gives the record size. As a signed byte, a negative value -n means
// 2^n bytes: 0xEC is -20, hence 1 MiB, and 0xF7 is -9, hence 512 bytes. Neither fits the records
// really on the volume, so the search must fail with an error instead of listing garbage.
const DamageCase kDamages[] = {
    {"record0_wiped",
     [](Volume& v, std::vector<uint8_t>& b) {
       // Wipes the primary copy of record 0 alone. The expected result is still success, because
       // $MFTMirr holds a second copy; the last row wipes both.
       std::memset(b.data() + v.mft.boot.GetMFTCluster() * v.mft.clusterBytes, 0, v.mft.recordSize);
     },
     0, true},
    {"sector0_wiped", [](Volume&, std::vector<uint8_t>& b) { std::memset(b.data(), 0, 512); },
     kNtfsQuickNoBootSector, false},
    {"record_size_byte_1MiB", [](Volume&, std::vector<uint8_t>& b) { b[0x40] = 0xEC; }, kNtfsQuickNoMFTRecord, false},
    {"record_size_byte_512", [](Volume&, std::vector<uint8_t>& b) { b[0x40] = 0xF7; }, kNtfsQuickNoMFTRecord, false},
    {"record0_and_mirror_wiped",
     [](Volume& v, std::vector<uint8_t>& b) {
       std::memset(b.data() + v.mft.boot.GetMFTCluster() * v.mft.clusterBytes, 0, v.mft.recordSize);
       std::memset(b.data() + v.mft.boot.GetMFTMirrCluster() * v.mft.clusterBytes, 0, v.mft.recordSize);
     },
     kNtfsQuickNoMFTRecord, false},
};

TEST(QuickSearchDamage, TableOfDamagedBootSectorsAndRecordZero) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  auto intact = RunQuickSearch(v.device.get());
  ASSERT_EQ(intact->result, 0u);
  for (const DamageCase& d : kDamages) {
    // Each row starts from a fresh copy, so damages do not add up and the volume stays intact for
    // later use.
    std::vector<uint8_t> bytes = v.bytes;
    d.apply(v, bytes);
    CMemoryStorageDevice memory(bytes, 512);
    // The wrapper logs each read as first sector and count, which is how the size limit below is
    // checked.
    RecordingDevice device(&memory);
    auto run = RunQuickSearch(&device);
    EXPECT_EQ(run->result, d.result) << d.name;
    if (d.sameListing) {
      std::set<int64_t> a, b;
      for (auto& [id, r] : run->builder->byId) a.insert(id);
      for (auto& [id, r] : intact->builder->byId) b.insert(id);
      EXPECT_EQ(a, b) << d.name;
    } else {
      EXPECT_EQ(run->builder->root, nullptr) << d.name;
      EXPECT_TRUE(run->builder->nodes.empty()) << d.name;
      // Nothing is read in sizes a damaged field chose.
      for (auto& [first, count] : device.reads) EXPECT_LE(count, 8) << d.name;
    }
  }
}

// One search object and one builder go through all the failures in turn, so the later checks also
// show that an earlier failed call does not spoil the next. The order matters: nodes must still be
// empty when the root is refused.
TEST(QuickSearchDamage, ArgumentsAndRefusedRoot) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  CNTFSQuickSearch search;
  RecordingProgress progress;
  RecordingBuilder builder;
  search.SetTreeBuilder(&builder);
  EXPECT_EQ(search.Search(nullptr, &progress), static_cast<uint32_t>(kNtfsQuickMissingArgument));
  EXPECT_EQ(search.Search(v.device.get(), nullptr), static_cast<uint32_t>(kNtfsQuickMissingArgument));
  builder.refuseRoot = true;
  EXPECT_EQ(search.Search(v.device.get(), &progress), static_cast<uint32_t>(kNtfsQuickRootRefused));
  EXPECT_TRUE(builder.nodes.empty());
  // A refused entry ends the walk with the builder's error word.
  builder.refuseRoot = false;
  // Three entries are accepted and the fourth is refused, so exactly three nodes remain in the
  // builder.
  builder.refuseAfter = 3;
  EXPECT_EQ(search.Search(v.device.get(), &progress), 0x123456u);
  EXPECT_EQ(builder.nodes.size(), 3u);
  // The partition stays available although the walk ended in an error, and there is one entry even
  // though Search was called repeatedly on this object.
  std::vector<CSearchedPartitionInfo*> parts;
  search.GetSearchedPartitions(&parts);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->dwFileSystemType, static_cast<uint32_t>(kFsNTFS));
  EXPECT_EQ(parts[0]->dwSectorsPerCluster, 8u);
  // NTFS keeps its backup boot sector in the last sector of the partition and leaves that sector
  // out of the total in the boot sector, hence one less than the device.
  EXPECT_EQ(parts[0]->GetTotalSectors(), v.device->GetTotalSectors() - 1);
}

TEST(QuickSearchDamage, StopRequestEndsTheWalkWithoutReportingTheRest) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  CNTFSQuickSearch search;
  RecordingProgress progress;
  // The first wait lets the search go on and the second asks it to stop. A stop is not an error:
  // the result is 0, the root has been added, and the last progress report still shows done equal
  // to total.
  progress.stopAfterWaits = 1;
  RecordingBuilder builder;
  search.SetTreeBuilder(&builder);
  EXPECT_EQ(search.Search(v.device.get(), &progress), 0u);
  EXPECT_NE(builder.root, nullptr);
  EXPECT_TRUE(builder.nodes.empty());
  EXPECT_EQ(progress.reports.back().first, progress.reports.back().second);
}

// Rewrites the $DATA run list of record 0 in an image to one run; false when the pairs do not lie
// in the record's first sector (they always do on mkntfs volumes).
bool SetMftRun(Volume& v, std::vector<uint8_t>& bytes, int64_t lcn, int64_t clusters) {
  const uint64_t at = static_cast<uint64_t>(v.mft.boot.GetMFTCluster()) * v.mft.clusterBytes;
  // The record is parsed from a copy; the image itself receives nothing but the new pairs, at the
  // offset found here.
  std::vector<uint8_t> copy(bytes.begin() + at, bytes.begin() + at + v.mft.recordSize);
  CNTFSFileRecord view(copy.data(), static_cast<int32_t>(copy.size()), false);
  if (!view.IsValid()) return false;
  const uint8_t* data = view.FindAttribute(kNtfsAttrData, 0);
  if (data == nullptr || IsResidentAttribute(data)) return false;
  const size_t off = static_cast<size_t>(GetMappingPairs(data) - copy.data());
  std::vector<uint8_t> pairs;
  const uint32_t lw = MinimalSignedWidth(clusters), ow = MinimalSignedWidth(lcn);
  // The header byte holds the width of the length in its low half and the width of the cluster
  // number in its high half, followed by both values in little-endian order. For 125 clusters at
  // cluster 4 the bytes are 0x11 0x7D 0x04 0x00. The widths are signed: 200 clusters would need
  // two bytes, since 0xC8 alone reads as negative. The first run's cluster is relative to 0, so
  // lcn is stored as it is.
  pairs.push_back(static_cast<uint8_t>(ow << 4 | lw));
  for (uint32_t i = 0; i < lw; ++i) pairs.push_back(static_cast<uint8_t>(clusters >> (8 * i)));
  for (uint32_t i = 0; i < ow; ++i) pairs.push_back(static_cast<uint8_t>(lcn >> (8 * i)));
  pairs.push_back(0);
  // The last two bytes of each 512-byte sector belong to the update sequence, so pairs written
  // there would be replaced when the record is read. The limit keeps clear of bytes 510 and 511.
  if (off + pairs.size() > 508) return false;
  // The sizes and the last VCN in the attribute header keep their old values. The tests that use
  // this rely on the walk taking its length from the run list.
  std::memcpy(bytes.data() + at + off, pairs.data(), pairs.size());
  return true;
}

// 125 clusters of 8 sectors are 1000 sectors; seven batches of 128 cover 896 and leave 104 for the
// last.
TEST(QuickSearchWalk, MftOf1000SectorsWalksAsSevenFullBatchesAndOneOf104) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  std::vector<uint8_t> bytes = v.bytes;
  ASSERT_TRUE(SetMftRun(v, bytes, v.mft.boot.GetMFTCluster(), 125));
  CMemoryStorageDevice memory(bytes, 512);
  RecordingDevice device(&memory);
  auto run = RunQuickSearch(&device);
  ASSERT_EQ(run->result, 0u);
  const int64_t first = v.mft.boot.GetMFTCluster() * 8;
  std::vector<int64_t> counts;
  for (auto& [sector, count] : device.reads) {
    // Reads of up to 8 sectors are single lookups such as the boot sector and are left out. The
    // number of batches collected so far gives the expected start of the next, so a gap, overlap
    // or changed order fails.
    if (count > 8) {
      EXPECT_EQ(sector, first + static_cast<int64_t>(counts.size()) * 128);
      counts.push_back(count);
    }
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{128, 128, 128, 128, 128, 128, 128, 104}));
  std::vector<uint64_t> done;
  for (auto& [total, d] : run->progress.reports) {
    EXPECT_EQ(total, 1000u);
    done.push_back(d);
  }
  // The first report comes before any batch has been counted and then one follows each batch,
  // which makes nine reports for eight batches.
  EXPECT_EQ(done, (std::vector<uint64_t>{0, 128, 256, 384, 512, 640, 768, 896, 1000}));
  // 1000 sectors hold 500 records of 1024 bytes, two sectors each; unused records count as walked
  // too.
  EXPECT_EQ(run->search->GetStats().recordsWalked, 500u);
}

TEST(QuickSearchWalk, RecordZeroClaimingClustersPastTheVolumeIsClipped) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  std::vector<uint8_t> bytes = v.bytes;
  // Billions of clusters: the walk must stop at the volume's end.
  ASSERT_TRUE(SetMftRun(v, bytes, v.mft.boot.GetMFTCluster(), 0x7FFFFFFFFFll));
  CMemoryStorageDevice memory(bytes, 512);
  RecordingDevice device(&memory);
  auto run = RunQuickSearch(&device);
  ASSERT_EQ(run->result, 0u);
  uint64_t walked = 0;
  for (auto& [sector, count] : device.reads) {
    EXPECT_LE(static_cast<uint64_t>(sector + count), memory.GetTotalSectors());
    // Batches are told from small lookups by size, so a final batch of 8 sectors or fewer would be
    // missing from this sum.
    if (count > 8) walked += static_cast<uint64_t>(count);
  }
  EXPECT_EQ(walked, memory.GetTotalSectors() - static_cast<uint64_t>(v.mft.boot.GetMFTCluster()) * 8);
  // The real records are all still there.
  auto intact = RunQuickSearch(v.device.get());
  // Checked in one direction, because the walk also covers clusters behind the real $MFT and may
  // find further records there.
  for (auto& [id, r] : intact->builder->byId) EXPECT_TRUE(run->builder->byId.count(id)) << id;
}

TEST(QuickSearchWalk, TruncatedInsideTheMftScansWhatExists) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  auto intact = RunQuickSearch(v.device.get());
  // Cut just after record 70 so that the low records with the kit's files remain.
  const int64_t cut = v.mft.ByteOf(70ull * v.mft.recordSize);
  ASSERT_GT(cut, 0);
  std::vector<uint8_t> bytes(v.bytes.begin(), v.bytes.begin() + cut);
  CMemoryStorageDevice memory(bytes, 512);
  auto run = RunQuickSearch(&memory);
  // The boot sector and run list still describe the full volume, yet the shorter device must not
  // turn the walk into a failure.
  EXPECT_EQ(run->result, 0u);
  for (auto& [id, r] : run->builder->byId) {
    EXPECT_LT(id, 70);
    EXPECT_TRUE(intact->builder->byId.count(id));
  }
}

TEST(QuickSearchWalk, ParentRuleTable) {
  // The first two fields describe the folder's record as it is now; reference is the sequence
  // number stored in the child's parent reference. A folder in use must match exactly, while a
  // freed one must be one step ahead, as with 8 against 7.
  struct Case {
    uint16_t folderSequence;
    bool inUse;
    uint16_t reference;
    bool matches;
  };
  const Case cases[] = {
      {7, true, 7, true},      // live folder
      {8, false, 7, true},     // deleted folder: the deletion raised its sequence
      {8, true, 7, false},     // record taken by a new folder
      {9, false, 7, false},    // taken and freed again
      {7, false, 7, false},    // freed without the raise: not proven to be the folder
      {1, false, 0xFFFF, true},  // the sequence wraps past 0 to 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NtfsParentMatches(c.folderSequence, c.inUse, c.reference), c.matches)
        << c.folderSequence << " " << c.inUse << " " << c.reference;
  }
}

// An $MFT whose own record has an attribute list; the extension record holding its third extent
// lies in the second extent, which only the other extension record names. No tool makes one.
TEST(QuickSearchWalk, MftExtentsThroughAnAttributeListResolveInPasses) {
  // The boot sector comes from the kit volume with 512-byte clusters, so one cluster is one sector
  // and the cluster numbers below can be multiplied by 512 directly. A record takes two clusters,
  // which puts record n at VCN 2n.
  Volume& kit = GetVolume(NtfsKitCase::Cluster512);
  Bytes image(8192 * 512, 0);
  std::memcpy(image.data(), kit.bytes.data(), 512);
  Put(image, 0x28, 8191, 8);   // total sectors
  Put(image, 0x30, 16, 8);     // $MFT cluster
  Put(image, 0x38, 3000, 8);   // $MFTMirr cluster (left empty)
  // As a signed byte 0xF6 is -10, and 2^10 is 1024.
  image[0x40] = 0xF6;          // 1024-byte records
  auto place = [&](int64_t byte, const Bytes& record) { std::memcpy(image.data() + byte, record.data(), record.size()); };
  // Builds one attribute list entry of 32 bytes: type, entry length, starting VCN, and the
  // reference to the record holding that piece. The reference keeps the record number in its low
  // 48 bits and the sequence, here 1, in the top 16.
  auto listEntry = [](uint32_t type, uint64_t vcn, uint64_t record) {
    Bytes e(32, 0);
    Put(e, 0, type, 4);
    Put(e, 4, 32, 2);
    Put(e, 8, vcn, 8);
    Put(e, 16, record | (uint64_t{1} << 48), 8);
    return e;
  };
  // At first VCN 0 to 31 are known, which reaches record 3 at VCN 6 but not record 20 at VCN 40.
  // Record 3 adds VCN 32 to 63, and a second look at the list can then read record 20. A resolver
  // that went through the list once would end with two extents.
  Bytes list;
  // The record of the third extent is listed first: it can only be found in a later pass.
  for (const Bytes& e : {listEntry(0x10, 0, 0), listEntry(0x30, 0, 0), listEntry(0x80, 0, 0), listEntry(0x80, 64, 20),
                         listEntry(0x80, 32, 3)}) {
    list.insert(list.end(), e.begin(), e.end());
  }
  // Each piece carries its own run list, whose first cluster counts from 0 again: 0x21 0x20 0xE8
  // 0x03 means 0x20 clusters at 0x03E8, which is 1000. The first piece alone states the sizes of
  // the whole attribute, 96 clusters; the others leave them at 0.
  auto data = [](Bytes pairs, int64_t first, int64_t last) {
    NonResidentSpec s;
    s.pairs = std::move(pairs);
    s.startVcn = first;
    s.lastVcn = last;
    s.allocated = s.dataSize = s.initialized = first == 0 ? 96 * 512 : 0;
    return NonResidentAttr(s);
  };
  FileNameSpec mftName;
  mftName.parent = 5 | (uint64_t{5} << 48);
  mftName.name = u"$MFT";
  mftName.flags = 0x06;
  place(16 * 512, RecordBuilder()
                      .Number(0)
                      .Add(StandardInfoAttr(0x06))
                      .Add(ResidentAttr(0x20, list))
                      .Add(FileNameAttr(mftName))
                      .Add(data({0x11, 0x20, 0x10, 0}, 0, 31))
                      .Build());
  // Record 3 (VCN 6, in the first extent) names the second extent at cluster 1000.
  place((16 + 6) * 512, RecordBuilder().Number(3).Base(uint64_t{1} << 48).Add(data({0x21, 0x20, 0xE8, 0x03, 0}, 32, 63)).Build());
  // Record 20 (VCN 40, in the second extent) names the third at cluster 2000.
  place((1000 + 8) * 512, RecordBuilder().Number(20).Base(uint64_t{1} << 48).Add(data({0x21, 0x20, 0xD0, 0x07, 0}, 64, 95)).Build());
  // The five bytes of content are resident, so these files need no clusters of their own in the
  // image.
  auto file = [](uint32_t number, const std::u16string& name) {
    FileNameSpec f;
    f.parent = 5 | (uint64_t{5} << 48);
    f.name = name;
    f.dataSize = 5;
    return RecordBuilder().Number(number).Add(StandardInfoAttr(0x20)).Add(FileNameAttr(f)).Add(ResidentAttr(0x80, {'h', 'e', 'l', 'l', 'o'})).Build();
  };
  // Record 17 starts at VCN 34, two clusters into the second extent at 1000. Record 40 starts at
  // VCN 80, 16 clusters into the third at 2000, so it is found just when all extents were
  // resolved.
  place((1000 + 2) * 512, file(17, u"seventeen.txt"));
  place((2000 + 16) * 512, file(40, u"forty.txt"));

  CMemoryStorageDevice device(image, 512);
  auto run = RunQuickSearch(&device);
  ASSERT_EQ(run->result, 0u);
  ASSERT_NE(run->builder->root, nullptr);
  // No record sector is known, so no label either.
  EXPECT_STREQ(run->builder->root->GetProperties()->GetName(), "NTFS");
  const CNTFSExtentList& extents = run->search->GetMFTExtents();
  ASSERT_EQ(extents.GetCount(), 3u);
  // VCN 70 lies 6 clusters into the extent that starts at VCN 64, giving 2000 + 6.
  EXPECT_EQ(extents.GetLCNOfVCN(70), 2006);
  std::map<int64_t, std::string> names;
  for (auto& [id, r] : run->builder->byId) names[id] = r.name;
  // The whole map is compared, so reporting record 0, the extension records 3 and 20 or an empty
  // slot as a file would fail as well.
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{17, "seventeen.txt"}, {40, "forty.txt"}}));
  // The image has no record 5, yet a file that names the root as its folder must still be placed
  // there and not among the lost ones.
  EXPECT_EQ(run->builder->byId[40].parentId, 5);
}

}  // namespace
