// Dynamic-disk databases and the volumes assembled from them, over member images written by the
// fixture generator (ldmgen.py): every record checked against the generator's manifest, every
// volume read back byte for byte, with members missing, failing and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DiskAccess.h"
#include "storage/DiskDevice.h"
#include "storage/DynamicDisk.h"
#include "storage/MemoryDevice.h"
#include "storage/PartitionTable.h"
#include "storage/VolumeProbe.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/LdmKit.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/storage/ProbeTestUtil.h"
#include "tests/storage/StorageTestUtil.h"

namespace dyndisk_test {

using namespace nvk::test;

// ---- the generated member set (tests/fixtures/LdmKit.h) ------------------------------------

const LdmSet& Set(uint32_t ss) { return LdmKitSet(ss); }

// Members come back in the manifest's order, so index i is disk i throughout the tests. A member
// that does not open is recorded as a failure but keeps its place, which leaves the indexes of the
// others right.
std::vector<std::unique_ptr<CDiskDevice>> OpenMembers(const LdmSet& set) {
  std::vector<std::unique_ptr<CDiskDevice>> out;
  for (const std::string& p : set.members) {
    out.push_back(std::make_unique<CDiskDevice>(p, set.ss));
    EXPECT_TRUE(out.back()->IsOpen()) << p;
  }
  return out;
}

using Records = std::vector<std::unique_ptr<DynamicVolumeRecord>>;

// The analyzer is gone when this returns, while the records live on with devices that read from
// the given disks. The disks therefore have to outlive the records; callers declare them first so
// that they are destroyed last.
Records Collect(const std::list<IStorageDevice*>& disks) {
  Records out;
  CDynamicDiskAnalyze analyze;
  analyze.CollectDynamicVolumes(disks, out);
  return out;
}

// Maps the manifest's kind to the type name held by a record. "STRIPPED" has to keep this
// spelling, because Find compares the strings exactly. A kind that matches none of the four tests
// comes out as "RAID5".
const char* TypeNameOf(const std::string& kind) {
  if (kind == "simple") return "SIMPLE";
  if (kind == "spanned") return "SPANNED";
  if (kind == "striped") return "STRIPPED";
  if (kind == "mirror") return "MIRROR";
  return "RAID5";
}

// The record of a volume: by type name, which the main set gives each volume alone.
DynamicVolumeRecord* Find(const Records& records, const std::string& kind) {
  // The first match wins, so a set with two volumes of one kind must be addressed by position
  // instead, as the test of the small RAID-5 set does. Null means that no such volume was
  // assembled.
  for (const auto& r : records)
    if (std::string(r->typeName) == TypeNameOf(kind)) return r.get();
  return nullptr;
}

// The volume's expected content as the generator wrote it, looked up by manifest volume number. An
// unknown number throws from at() instead of giving empty bytes that would compare too easily.
std::vector<uint8_t> LogicalBytes(const LdmSet& set, int num) {
  return ReadWholeFile(set.logicals.at(num));
}

// Reads the whole device in requests of cycling sizes; returns the bytes and the report.
std::vector<uint8_t> ReadVolume(IStorageDevice* dev, CZeroFillReport* zeroed, bool* allOk) {
  // Sizes around 128 sectors, the 64 KiB chunk at 512 bytes per sector, make requests start and
  // end on both sides of chunk edges: they begin at 0, 1, 8, 135, 263, 392, 592 and 8784, then the
  // cycle repeats from there.
  static const int64_t kSizes[] = {1, 7, 127, 128, 129, 200, 8192};
  const uint32_t ss = dev->GetSectorSize();
  const int64_t total = static_cast<int64_t>(dev->GetTotalSectors());
  // The buffer starts as zeroes, so the bytes alone cannot tell a failed request from real zeroes;
  // callers have to look at allOk and the report too.
  std::vector<uint8_t> out(static_cast<size_t>(total) * ss);
  *allOk = true;
  int64_t pos = 0;
  for (size_t i = 0; pos < total; ++i) {
    // The last request is cut to what is left, so no read runs past the end of the volume.
    const int64_t n = std::min(kSizes[i % 7], total - pos);
    // A fresh report for each request keeps its ranges apart until they are merged into the
    // caller's. A failed request clears allOk but does not end the loop, so the rest of the volume
    // is still read.
    CZeroFillReport r;
    if (!dev->ReadSectorsWithReport(out.data() + static_cast<size_t>(pos) * ss, pos, n, &r)) *allOk = false;
    for (const SectorRange& range : r.Ranges()) zeroed->Add(range.first, range.end);
    pos += n;
  }
  return out;
}

// The parameter is the sector size of the member set, which decides how many 512-byte manifest
// units make up one sector.
class DynamicDiskSet : public ::testing::TestWithParam<uint32_t> {};

// ---- database ---------------------------------------------------------------------------------

TEST_P(DynamicDiskSet, ParsedRecordsEqualTheManifest) {
  const LdmSet& set = Set(GetParam());
  auto members = OpenMembers(set);
  // Manifest sizes count 512-byte units while parsed sizes count sectors. The ratio is 1 at 512
  // bytes per sector and 8 at 4096.
  const uint64_t ratio = set.Ratio();
  // Each member is parsed alone, since each carries its own copy of the database and all copies
  // must describe the whole set, not just the disk they lie on.
  for (size_t m = 0; m < members.size(); ++m) {
    SCOPED_TRACE("member " + std::to_string(m));
    uint8_t ph[kPrivHeadBytes];
    ASSERT_TRUE(CDynamicDiskAnalyze::FindPrivHead(members[m].get(), ph));
    // The m-th disk row belongs to the m-th member file; the guid check below fails if the two
    // orders ever part.
    const ManifestRow& diskRow = *set.Rows("disk")[m];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ph + 48)), diskRow.S("guid"));
    std::list<std::vector<uint8_t>> records;
    CDynamicDiskAnalyze::ReadDatabase(members[m].get(), ph, records);
    LdmDatabase db;
    CDynamicDiskAnalyze::ParseRecords(set.ss, records, db);
    ASSERT_EQ(db.volumes.size(), 5u);
    // Five volumes give six components because the mirror has one for each of its two plexes and
    // the others have one each.
    ASSERT_EQ(db.components.size(), 6u);
    ASSERT_EQ(db.partitions.size(), set.Rows("partition").size());
    ASSERT_EQ(db.disks.size(), 3u);
    for (const ManifestRow* vr : set.Rows("volume")) {
      auto it = std::find_if(db.volumes.begin(), db.volumes.end(),
                             [&](const auto& v) { return v->objectId == vr->U("id"); });
      ASSERT_NE(it, db.volumes.end());
      const LdmVolumeRecord& v = **it;
      // The name field holds 127 characters and a terminator, so a longer manifest name is
      // compared by its first 127.
      EXPECT_EQ(std::string(v.name), vr->S("name").substr(0, 127));
      EXPECT_EQ(v.typeNumber, vr->U("typenum"));
      EXPECT_EQ(v.childCount, vr->U("children"));
      EXPECT_EQ(v.size, vr->U("size") / ratio);
      EXPECT_EQ(v.partitionType, vr->U("ptype"));
      EXPECT_TRUE(CDynamicDiskAnalyze::IsVolumeUsable(&v));
      EXPECT_EQ(std::string(v.driveHint), vr->U("num") == 1 ? "F:" : "");
      // The chain runs in the plexes' order, each with its partitions in the manifest's order.
      const LdmComponentRecord* c = v.firstComponent;
      // Walks the manifest rows and the linked chain in step. A missing link stops the test before
      // it is dereferenced, and the null checks after both loops catch links the manifest does not
      // have.
      for (const ManifestRow& cr : set.rows) {
        if (cr.kind != "component" || cr.U("vol") != vr->U("num")) continue;
        ASSERT_TRUE(c);
        EXPECT_EQ(c->objectId, cr.U("id"));
        EXPECT_EQ(c->componentType, cr.U("type"));
        EXPECT_EQ(c->childCount, cr.U("children"));
        const LdmPartitionRecord* p = c->firstPartition;
        for (const ManifestRow* pr : set.Parts(static_cast<int>(vr->U("num")))) {
          if (pr->U("plex") != cr.U("plex")) continue;
          ASSERT_TRUE(p);
          EXPECT_EQ(p->objectId, pr->U("id"));
          EXPECT_EQ(p->start, pr->U("start") / ratio);
          // No division here: parsing leaves volumeOffset in 512-byte units, unlike start and
          // size. With 4096-byte sectors a start of 64 units is stored as 8 while an offset of 16
          // units stays 16.
          EXPECT_EQ(p->volumeOffset, pr->U("offset"));
          EXPECT_EQ(p->size, pr->U("size") / ratio);
          EXPECT_EQ(p->partitionIndex, pr->U("index"));
          ASSERT_TRUE(p->disk);
          // The manifest names a disk by its position among the disk rows and the database by
          // object id, so the position is turned into the id before comparing.
          EXPECT_EQ(p->disk->objectId, set.Rows("disk")[pr->U("disk")]->U("id"));
          p = p->nextSibling;
        }
        EXPECT_FALSE(p);
        c = c->nextSibling;
      }
      EXPECT_FALSE(c);
    }
    for (const ManifestRow* dr : set.Rows("disk")) {
      auto it = std::find_if(db.disks.begin(), db.disks.end(),
                             [&](const auto& d) { return d->objectId == dr->U("id"); });
      ASSERT_NE(it, db.disks.end());
      // A disk's id may be stored in binary or as text; in both cases diskIdText has to hold the
      // same textual guid.
      EXPECT_EQ((*it)->binaryId, dr->U("binary") == 1);
      EXPECT_EQ(std::string((*it)->diskIdText), dr->S("guid"));
    }
  }
}

// ---- assembly and devices ---------------------------------------------------------------------

TEST_P(DynamicDiskSet, EveryVolumeReadsByteExact) {
  // Checks each volume twice: a full pass with the cycling sizes of ReadVolume against the
  // manifest's hash, then single requests placed on the boundaries. The file system type and label
  // found during assembly follow at the end.
  const LdmSet& set = Set(GetParam());
  auto members = OpenMembers(set);
  Records records = Collect({members[0].get(), members[1].get(), members[2].get()});
  ASSERT_EQ(records.size(), 5u);
  for (const ManifestRow* vr : set.Rows("volume")) {
    const int num = static_cast<int>(vr->U("num"));
    SCOPED_TRACE("volume " + std::to_string(num));
    DynamicVolumeRecord* r = Find(records, vr->S("kind"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->totalSectors, vr->U("size") / set.Ratio());
    EXPECT_EQ(r->driveLetter, 0);  // the hint of volume 1 is no mount point
    CZeroFillReport zeroed;
    bool ok = false;
    const auto bytes = ReadVolume(r->device.get(), &zeroed, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(zeroed.Empty());
    // The hash covers the whole volume, so one wrong sector anywhere fails; the comparisons below
    // then help to show where.
    EXPECT_EQ(Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
              vr->S("sha256"));
    // Requests straddling chunk, row and extent boundaries.
    const auto logical = LogicalBytes(set, num);
    // Sectors in a 64 KiB chunk: 128 with 512-byte sectors, 16 with 4096-byte ones.
    const int64_t S = 65536 / set.ss;
    const int64_t total = static_cast<int64_t>(r->totalSectors);
    // Starts lie just before an edge so that 129 sectors run across it. With 512-byte sectors the
    // first is 127: the request takes the last sector of chunk 0 and all of chunk 1, 127 to 255.
    // The last start ends exactly at the end of the volume.
    for (int64_t at : {S - 1, 2 * S - 3, 3 * S - 1, 1024 / static_cast<int64_t>(set.Ratio()) - 2,
                       2560 / static_cast<int64_t>(set.Ratio()) - 1, total - 129}) {
      // The starts are the same for all volumes, so those outside a small one are passed over, and
      // a request near the end is shortened to fit.
      if (at < 0 || at >= total) continue;
      const int64_t n = std::min<int64_t>(129, total - at);
      std::vector<uint8_t> buf(static_cast<size_t>(n) * set.ss);
      ASSERT_TRUE(r->device->ReadSectors(buf.data(), at, n));
      EXPECT_EQ(0, std::memcmp(buf.data(), logical.data() + at * set.ss, buf.size())) << at;
    }
  }
  DynamicVolumeRecord* ntfs = Find(records, "raid5");
  ASSERT_TRUE(ntfs);
  EXPECT_EQ(ntfs->fileSystemType, kFsNtfs);
  EXPECT_STREQ(ntfs->label, "RAIDVOL");
  DynamicVolumeRecord* ext = Find(records, "striped");
  ASSERT_TRUE(ext);
  // Blkid confirms what the fixture contains. The expected type then comes from probing the plain
  // image, so the assembled volume must be recognised just as the same bytes are when they lie in
  // one piece.
  EXPECT_EQ(Blkid(set.logicals.at(3), 0, "TYPE"), "ext2");
  CDiskDevice extImage(set.logicals.at(3), set.ss);
  CVolumeAnalyzerList probes(&extImage, 0);
  EXPECT_EQ(ext->fileSystemType, probes.FindFirstKnown()->GetFileSystemType());
  EXPECT_STREQ(ext->label, "");  // labels are read for FAT and NTFS only
  for (const char* kind : {"simple", "spanned", "mirror"}) {
    EXPECT_EQ(Find(records, kind)->fileSystemType, kFsUnknown) << kind;
    EXPECT_STREQ(Find(records, kind)->label, "") << kind;
  }
}

// The two collections use the same member devices in a rotated order. IsSameVolume must hold
// although the devices were built separately and met the members in a different sequence.
TEST_P(DynamicDiskSet, DevicesFromTwoMembersDatabasesAreTheSameVolume) {
  const LdmSet& set = Set(GetParam());
  auto members = OpenMembers(set);
  Records a = Collect({members[0].get(), members[1].get(), members[2].get()});
  Records b = Collect({members[1].get(), members[2].get(), members[0].get()});
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 5u);
  for (const auto& r : a) {
    // Matching by type name is enough because the set has one volume of each kind.
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& o) { return std::string(o->typeName) == r->typeName; });
    ASSERT_NE(it, b.end());
    EXPECT_TRUE(r->device->IsSameVolume((*it)->device.get())) << r->typeName;
  }
}


// ---- missing members --------------------------------------------------------------------------

// Sizes and offsets of the manifest count 512-byte units; r of them make one sector.
TEST_P(DynamicDiskSet, VolumesWithAMemberMissing) {
  // Collects the set from some of its members and checks, for one volume per row, whether it is
  // built at all, its size, which sectors are zero-filled and that the remaining sectors are
  // exact.
  const LdmSet& set = Set(GetParam());
  const uint64_t r512 = set.Ratio();
  const size_t ss = set.ss;
  auto members = OpenMembers(set);
  // The eight bytes at 0x28 of an NTFS boot sector are its total sector count. That count leaves
  // out the backup boot sector at the end of the volume, hence the + 1 in the rows that use it.
  const uint64_t ntfsTotal = [&] {
    const std::string boot = ReadFileBytes(set.ntfsImage, 0x28, 8);
    uint64_t v;
    std::memcpy(&v, boot.data(), 8);
    return v;
  }();
  // None: no record may appear. Exact: all sectors read right with nothing zero-filled.
  // ZerosOfMissing: the volume is built, and the sectors of the absent member, and no others, read
  // as zeroes and are reported.
  enum class Expect { None, Exact, ZerosOfMissing };
  // present lists the member indexes in the order they are handed to Collect, and its first entry
  // also appears in the trace. kind and num must name the same volume: one finds the record, the
  // other the manifest rows.
  const struct Row {
    std::vector<int> present;
    const char* kind;
    int num;
    Expect expect;
    uint64_t size;  // 0: the record's
  } rows[] = {
      {{0, 2}, "mirror", 4, Expect::Exact, 2048 / r512},  // without plex 2 (disk 1): plex 1's sum
      {{1, 2}, "mirror", 4, Expect::Exact, 0},     // without plex 1
      {{0, 2}, "raid5", 5, Expect::Exact, ntfsTotal + 1},
      {{1, 2}, "raid5", 5, Expect::Exact, 0},
      {{0, 1}, "raid5", 5, Expect::Exact, ntfsTotal + 1},  // all data members there: NTFS total + 1
      {{0}, "raid5", 5, Expect::None, 0},
      {{0, 2}, "spanned", 2, Expect::ZerosOfMissing, 0},  // without its first member
      {{1, 2}, "spanned", 2, Expect::ZerosOfMissing, 0},  // stamped, member 1 missing
      {{0, 2}, "striped", 3, Expect::ZerosOfMissing, 0},  // ext2 without member 1
      {{1, 2}, "simple", 1, Expect::None, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " present " + std::to_string(row.present.size()) + " first " +
                 std::to_string(row.present[0]));
    std::list<IStorageDevice*> disks;
    for (int i : row.present) disks.push_back(members[static_cast<size_t>(i)].get());
    Records records = Collect(disks);
    DynamicVolumeRecord* r = Find(records, row.kind);
    if (row.expect == Expect::None) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    const uint64_t recordSize = set.Volume(row.num).U("size") / r512;
    // A size given in the row is capped by the record's own, so a file system claiming more than
    // the volume has cannot enlarge it.
    EXPECT_EQ(r->totalSectors, row.size ? std::min(row.size, recordSize) : recordSize);
    const auto logical = LogicalBytes(set, row.num);
    CZeroFillReport zeroed;
    bool ok = false;
    // With the switch on, sectors that cannot be read are zero-filled and reported and the read
    // still succeeds. It is turned on only after Collect, so assembly in this test does not depend
    // on it.
    SkipSwitch skip(true);
    const auto bytes = ReadVolume(r->device.get(), &zeroed, &ok);
    EXPECT_TRUE(ok);
    // Which sectors the missing members held.
    CZeroFillReport expectZero;
    if (row.expect == Expect::ZerosOfMissing) {
      for (const ManifestRow* p : set.Parts(row.num)) {
        const int disk = static_cast<int>(p->U("disk"));
        // Parts on a present member are readable and add nothing to the expected ranges.
        if (std::find(row.present.begin(), row.present.end(), disk) != row.present.end()) continue;
        // In the spanned volume a part is one unbroken run at its offset, so its whole range goes
        // missing at once.
        if (row.num == 2) {
          expectZero.Add(static_cast<int64_t>(p->U("offset") / r512),
                         static_cast<int64_t>((p->U("offset") + p->U("size")) / r512));
        } else {  // a striped column
          // A column's chunks of 128 units are spread over three columns. For index 1 the second
          // chunk has c = 128 and starts at unit (1 * 3 + 1) * 128 = 512: sectors 512 to 639 at
          // 512 bytes, 64 to 79 at 4096.
          for (uint64_t c = 0; c < p->U("size"); c += 128) {
            const int64_t v = static_cast<int64_t>((c / 128 * 3 + p->U("index")) * 128 / r512);
            expectZero.Add(v, v + static_cast<int64_t>(128 / r512));
          }
        }
      }
    }
    // ReadVolume adds ranges request by request and the loop above by part or chunk. The two lists
    // are equal only because the report joins neighbouring ranges.
    EXPECT_EQ(zeroed.Ranges(), expectZero.Ranges());
    // A degraded volume can be shorter than the generated image, for instance when its size comes
    // from the NTFS boot sector, so only the sectors both have are compared.
    const uint64_t n = std::min<uint64_t>(bytes.size(), logical.size()) / ss;
    for (uint64_t s = 0; s < n; ++s) {
      const uint8_t* got = &bytes[s * ss];
      // Zeroes are checked as well as the report: a sector reported as filled but holding stale
      // data would be just as wrong as a silent one.
      if (expectZero.Contains(static_cast<int64_t>(s))) {
        ASSERT_TRUE(std::all_of(got, got + ss, [](uint8_t b) { return b == 0; })) << s;
      } else {
        ASSERT_EQ(0, std::memcmp(got, &logical[s * ss], ss)) << s;
      }
    }
    if (!expectZero.Empty()) {
      // With the switch off the same volume must refuse a read that covers missing sectors instead
      // of passing zeroes off as data.
      SkipSwitch off(false);
      std::vector<uint8_t> buf(static_cast<size_t>(r->totalSectors) * ss);
      EXPECT_FALSE(r->device->ReadSectors(buf.data(), 0, static_cast<int64_t>(r->totalSectors)));
    }
  }
}

// 512 gives a ratio of 1 and 4096 a ratio of 8, so a forgotten or doubled unit conversion shows
// only in the second run.
INSTANTIATE_TEST_SUITE_P(Sectors, DynamicDiskSet, ::testing::Values(512u, 4096u));

TEST(DynamicDiskMissing, Raid5SizesAndBootSectorsClaimingTooMuch) {
  const LdmSet& main = Set(512);
  // Three 1000-unit members of a stamped RAID-5, and an NTFS whose record is half its boot
  // sector's size.
  const std::string spec = std::string(R"({"sector": 512, "group": "Small", "disk_bytes": 8388608,
 "disks": [{"layout":"mbr"},{"layout":"mbr"},{"layout":"mbr"}],
 "volumes": [
  {"num":1,"name":"Small5","kind":"raid5","size":2000,"content":"stamp","plexes":[[{"disk":0,"size":1000,"offset":0,"index":0},{"disk":1,"size":1000,"offset":0,"index":1},{"disk":2,"size":1000,"offset":0,"index":2}]]},
  {"num":2,"name":"Cut5","kind":"raid5","size":8192,"ptype":7,"content":")") + main.ntfsImage + R"(","plexes":[[{"disk":0,"size":4096,"offset":0,"index":0},{"disk":1,"size":4096,"offset":0,"index":1},{"disk":2,"size":4096,"offset":0,"index":2}]]}
 ]})";
  // The members are generated from the spec above. The same spec string has to be passed for the
  // logical image below, so that both come from one generated set.
  std::vector<std::unique_ptr<CDiskDevice>> members;
  for (int i = 0; i < 3; ++i)
    members.push_back(std::make_unique<CDiskDevice>(LdmGeneratedFile(spec, "member-" + std::to_string(i) + ".img"), 512));
  Records all = Collect({members[0].get(), members[1].get(), members[2].get()});
  // Both volumes are RAID-5, so Find could not tell them apart; they are taken by position, in the
  // order of the spec.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->totalSectors, 2000u);  // 3000 x 2 / 3
  EXPECT_EQ(all[1]->totalSectors, 8192u);
  // Member 2 is left out. Two of three columns are enough to rebuild a RAID-5, so both volumes
  // must still be there.
  Records degraded = Collect({members[0].get(), members[1].get()});
  ASSERT_EQ(degraded.size(), 2u);
  EXPECT_EQ(degraded[0]->totalSectors, 2000u);  // stamped: the record's size
  EXPECT_EQ(degraded[1]->totalSectors, 8192u);  // the boot sector's 16384 capped
  // Columns of 1000 sectors end inside their eighth chunk: row 7's chunk on member 2 (volume
  // sectors 1792..1919) has column sectors 1000..1023 in no extent, with or without member 2.
  const auto logical = ReadWholeFile(LdmGeneratedFile(spec, "logical-1.img"));
  for (Records* set : {&all, &degraded}) {
    SkipSwitch skip(true);
    std::vector<uint8_t> buf(2000 * 512);
    CZeroFillReport report;
    ASSERT_TRUE((*set)[0]->device->ReadSectorsWithReport(buf.data(), 0, 2000, &report));
    // Row 7 starts at column sector 7 * 128 = 896, so 1000 - 896 = 104 sectors of the chunk exist
    // and the gap begins at 1792 + 104 = 1896. It ends with the chunk at 1920.
    EXPECT_EQ(report.Ranges(), (std::vector<SectorRange>{{1896, 1920}}));
    EXPECT_EQ(0, std::memcmp(buf.data(), logical.data(), 1896 * 512));
    // The last 80 sectors belong to the next chunk of the same row, at column sectors 896 to 975.
    // These lie inside the 1000, so data must resume right after the gap.
    EXPECT_EQ(0, std::memcmp(&buf[1920 * 512], &logical[1920 * 512], 80 * 512));
  }
}

// ---- failing member reads ---------------------------------------------------------------------

std::unique_ptr<CDiskDevice> FaultyMember(const std::string& path, uint32_t ss, FaultyReader** faults) {
  // Opens a member behind a reader whose sectors can be made to fail. The device owns that reader;
  // the pointer handed out through faults is only borrowed and is valid no longer than the device.
  std::string error;
  auto inner = nvk::platform::CFileDiskReader::OpenPath(path, &error);
  EXPECT_TRUE(inner) << error;
  // The size is taken before the inner reader is moved into the faulty one, after which inner is
  // empty.
  const uint64_t size = inner->SizeBytes();
  auto reader = std::make_unique<FaultyReader>(std::move(inner), ss);
  *faults = reader.get();
  return std::make_unique<CDiskDevice>(std::move(reader), size, ss);
}

TEST(DynamicDiskFaults, FailedMemberSectorsAreTakenFromTheRedundancy) {
  // Needed for the sectors that no member can supply: they are then zero-filled and reported while
  // the read goes on.
  SkipSwitch skip(true);
  const LdmSet& set = Set(512);
  FaultyReader* f[3];
  std::vector<std::unique_ptr<CDiskDevice>> members;
  for (int i = 0; i < 3; ++i) members.push_back(FaultyMember(set.members[static_cast<size_t>(i)], 512, &f[i]));
  // Finds where a part starts on its member; plex and part count from 0. These members have
  // 512-byte sectors, so the unit is also the sector number and offsets can be added directly. The
  // result is -1 if the manifest has no such part.
  auto unitOf = [&](int num, int plex, int part) {
    for (const ManifestRow* p : set.Parts(num))
      if (p->U("plex") == static_cast<uint64_t>(plex) && p->U("part") == static_cast<uint64_t>(part))
        return static_cast<int64_t>(p->U("member_unit"));
    return int64_t{-1};
  };
  // Mirror: plex 1 is disk 0; plex 2's first part is disk 1.
  f[0]->FailSector(unitOf(4, 0, 0) + 5);
  // Sector 5 fails on one plex only and must come from the other. Sector 9 fails on both, so it is
  // the one mirror sector expected to be zero-filled.
  f[0]->FailSector(unitOf(4, 0, 0) + 9);
  f[1]->FailSector(unitOf(4, 1, 0) + 9);
  // RAID-5 volume sector 130 lies on member 1 at column sector 2 (row 0): rebuilt. Row 2 keeps
  // its parity on member 0, volume sector 572 on member 1 and 700 on member 2, both at column
  // sector 316: with both members failing there, neither can be rebuilt.
  f[1]->FailSector(unitOf(5, 0, 1) + 2);
  // Column sector 256 + 60 = 316 is sector 60 of row 2. That row's data chunks are volume chunks 4
  // and 5, so the lost sectors are 4 * 128 + 60 = 572 and 5 * 128 + 60 = 700.
  f[2]->FailSector(unitOf(5, 0, 2) + 256 + 60);
  f[1]->FailSector(unitOf(5, 0, 1) + 256 + 60);
  // The faults are set before this call, so assembly also works on the failing members and must
  // still find all five volumes.
  Records records = Collect({members[0].get(), members[1].get(), members[2].get()});
  ASSERT_EQ(records.size(), 5u);
  const struct {
    const char* kind;
    int num;
    std::vector<SectorRange> zeroed;
  } rows[] = {{"mirror", 4, {{9, 10}}}, {"raid5", 5, {{572, 573}, {700, 701}}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    DynamicVolumeRecord* r = Find(records, row.kind);
    ASSERT_TRUE(r);
    CZeroFillReport zeroed;
    bool ok = false;
    const auto bytes = ReadVolume(r->device.get(), &zeroed, &ok);
    EXPECT_TRUE(ok);
    // Mirror sector 5 and RAID-5 sector 130 must not be listed: they were recovered, and the loop
    // below compares them with the real content.
    EXPECT_EQ(zeroed.Ranges(), row.zeroed);
    const auto logical = LogicalBytes(set, row.num);
    for (size_t s = 0; s < logical.size() / 512; ++s) {
      if (zeroed.Contains(static_cast<int64_t>(s))) continue;
      ASSERT_EQ(0, std::memcmp(&bytes[s * 512], &logical[s * 512], 512)) << s;
    }
  }
}

// ---- whole-set properties -----------------------------------------------------------------------

TEST(DynamicDiskSetShape, UnflaggedMembersBuildNothingAndGptHidesItsLdmPartitions) {
  const LdmSet& set = Set(512);
  // The overlays point into these devices, so the bases are declared first and outlive them.
  std::vector<std::unique_ptr<CMemoryStorageDevice>> bases;
  std::vector<std::unique_ptr<OverlayDevice>> overlays;
  for (const std::string& p : set.members) {
    bases.push_back(std::make_unique<CMemoryStorageDevice>(ReadWholeFile(p)));
    overlays.push_back(std::make_unique<OverlayDevice>(bases.back().get()));
  }
  // Flagged as they are: found through the in-memory devices as well.
  EXPECT_EQ(Collect({overlays[0].get(), overlays[1].get(), overlays[2].get()}).size(), 5u);
  // Offset 446 is the first MBR partition entry and its byte 4 the partition type. Giving it 0x07
  // takes away the mark of a dynamic disk and leaves the database untouched.
  overlays[0]->Sector(0)[446 + 4] = 0x07;
  overlays[1]->Sector(0)[446 + 4] = 0x07;
  // Sector 2 starts the GPT entries, 128 bytes each with the name at byte 56. This changes the
  // first letter in the name of the second entry.
  overlays[2]->Sector(2)[128 + 56] = 'X';  // "XDM data partition"
  for (auto& o : overlays) {
    uint8_t ph[kPrivHeadBytes];
    // The private headers are still found, so the empty result below comes from the missing marks
    // and not from lost databases.
    EXPECT_TRUE(CDynamicDiskAnalyze::FindPrivHead(o.get(), ph));
  }
  EXPECT_TRUE(Collect({overlays[0].get(), overlays[1].get(), overlays[2].get()}).empty());

  std::list<PartitionRecord*> parts;
  // Uses the unchanged GPT member: its partitions belong to the dynamic disk and must not be
  // listed as ordinary ones.
  AnalyzePartitionTable(bases[2].get(), parts, nullptr);
  EXPECT_TRUE(parts.empty());
  // The check above does not stop the test, so any records that did turn up are still released.
  FreePartitionRecords(parts);
}

TEST(DynamicDiskPrivHead, FoundInEachPlaceInTheOrderOfPreference) {
  const LdmSet& set = Set(512);
  CMemoryStorageDevice mbr(ReadWholeFile(set.members[0]));
  CMemoryStorageDevice gpt(ReadWholeFile(set.members[2]));
  // In the MBR member the private header sits in the last sector; it is copied from there to build
  // the variants.
  const int64_t last = static_cast<int64_t>(mbr.GetTotalSectors()) - 1;
  std::vector<uint8_t> ph(512);
  mbr.ReadSectors(ph.data(), last, 1);
  // Builds a view of the MBR member with headers only in the given sectors. The original is
  // blanked first, as it would otherwise be found in every case. Byte 240 of each copy is marked
  // by place, so the returned header tells where it came from.
  auto withPrivHeadAt = [&](std::vector<int64_t> places, char groupMark) {
    auto o = std::make_unique<OverlayDevice>(&mbr);
    std::fill(o->Sector(last).begin(), o->Sector(last).end(), 0);
    for (int64_t s : places) {
      o->Sector(s) = ph;
      // With 'a' the marks are 'a' for the last sector, 'b' for sector 6 and 'c' for sector 2081,
      // matching the numbers in the found column below.
      o->Sector(s)[240] = static_cast<uint8_t>(groupMark + (s == last ? 0 : s == 6 ? 1 : 2));
    }
    return o;
  };
  const struct {
    std::vector<int64_t> places;
    int found;  // 0 last, 1 sector 6, 2 sector 2081, -1 none
  } rows[] = {{{last}, 0}, {{6}, 1}, {{2081}, 2}, {{6, 2081}, 1}, {{last, 6}, 0}, {{}, -1}};
  // Rows with two places settle the preference: {6, 2081} must return 'b' and {last, 6} must
  // return 'a'.
  for (const auto& row : rows) {
    auto o = withPrivHeadAt(row.places, 'a');
    uint8_t out[kPrivHeadBytes];
    const bool found = CDynamicDiskAnalyze::FindPrivHead(o.get(), out);
    EXPECT_EQ(found, row.found >= 0);
    if (found) {
      EXPECT_EQ(out[240], 'a' + row.found);
    }
  }
  // A configuration area beyond the disk yields no records.
  for (uint64_t start : {mbr.GetTotalSectors(), UINT64_MAX, UINT64_MAX - 1}) {
    std::vector<uint8_t> bad = ph;
    // Writes the start big-endian at byte 299. The first value is just past the disk; the two near
    // UINT64_MAX would wrap to a small sector number if an offset were added without a check.
    for (int i = 0; i < 8; ++i) bad[299 + i] = static_cast<uint8_t>(start >> (56 - 8 * i));
    OverlayDevice o(&mbr);
    o.Sector(last) = bad;
    std::list<std::vector<uint8_t>> records;
    CDynamicDiskAnalyze::ReadDatabase(&o, bad.data(), records);
    EXPECT_TRUE(records.empty()) << start;
  }
  // The GPT member through its metadata partition; headers that must not be searched.
  uint8_t out[kPrivHeadBytes];
  EXPECT_TRUE(CDynamicDiskAnalyze::FindPrivHead(&gpt, out));
  // Offsets 80 and 84 of the GPT header are the number of entries and the size of one entry.
  // Counts above 128 and the unusable entry sizes here must make the search give up.
  const struct {
    size_t offset;
    uint32_t value;
  } bad[] = {{80, 129}, {80, 0xFFFFFFFF}, {84, 0}, {84, 8192}, {84, 1024}};
  for (const auto& b : bad) {
    OverlayDevice o(&gpt);
    std::memcpy(&o.Sector(1)[b.offset], &b.value, 4);
    EXPECT_FALSE(CDynamicDiskAnalyze::FindPrivHead(&o, out)) << b.offset << " " << b.value;
  }
}

// ---- record groups and fields, hand-built -----------------------------------------------------

std::vector<uint8_t> Var(uint64_t v) {
  // Encodes a number as a length byte followed by its big-endian bytes without leading zeroes.
  // 1000 becomes 2, 0x03, 0xE8. Zero still takes one byte and becomes 1, 0, because a length of 0
  // does not read as a number.
  std::vector<uint8_t> b;
  for (int i = 7; i >= 0; --i)
    if ((v >> (8 * i)) != 0 || i == 0) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  b.insert(b.begin(), static_cast<uint8_t>(b.size()));
  return b;
}
// The length is a single byte, so a string may have at most 255 characters.
std::vector<uint8_t> Str(const std::string& s) {
  std::vector<uint8_t> b{static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Stores the low n bytes of v, highest first: 300 in two bytes gives 0x01, 0x2C. Higher bytes of a
// larger value are dropped.
void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The slots of one record: head first, then continuations (count = slots needed unless given).
std::vector<std::vector<uint8_t>> Slots(uint8_t type, uint8_t flags, const std::vector<uint8_t>& data,
                                        uint32_t group, int count = 0, uint32_t dataSize = 0) {
  // A 128-byte slot holds 104 data bytes after the head's 24-byte header and 112 after a
  // continuation's 16. 244 bytes need 1 + (140 + 111) / 112 = 3 slots.
  const size_t need = data.size() <= 104 ? 1 : 1 + (data.size() - 104 + 111) / 112;
  // count and dataSize change only what the headers claim. The slots written always follow the
  // real data, which lets tests build records whose header disagrees with their content.
  if (count == 0) count = static_cast<int>(need);
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> head(128, 0);
  std::memcpy(head.data(), "VBLK", 4);
  PutBe(&head[8], group, 4);
  PutBe(&head[14], static_cast<uint64_t>(count), 2);
  head[18] = flags;
  head[19] = type;
  PutBe(&head[20], dataSize ? dataSize : data.size(), 4);
  std::memcpy(&head[24], data.data(), std::min<size_t>(104, data.size()));
  out.push_back(head);
  for (size_t k = 1; k < need; ++k) {
    std::vector<uint8_t> s(128, 0);
    // A continuation repeats the signature, group number and record count from the head; only its
    // own number at byte 12 differs. The head keeps number 0 there.
    std::memcpy(s.data(), head.data(), 16);
    PutBe(&s[12], k, 2);
    const size_t from = 104 + (k - 1) * 112;
    std::memcpy(&s[16], data.data() + from, std::min<size_t>(112, data.size() - from));
    out.push_back(s);
  }
  return out;
}

// Runs hand-built slots through the same two steps as a real database, splitting and then parsing.
// The sector size matters only for the unit conversion in ParseRecords.
LdmDatabase ParseSlots(const std::vector<std::vector<uint8_t>>& slots, uint32_t ss = 512) {
  std::vector<uint8_t> area(128, 0);  // a non-VBLK slot first
  for (const auto& s : slots) Append(area, s);
  std::list<std::vector<uint8_t>> records;
  CDynamicDiskAnalyze::SplitVblks(area.data(), area.size(), records);
  LdmDatabase db;
  CDynamicDiskAnalyze::ParseRecords(ss, records, db);
  return db;
}

// Fields in the order the parser expects for record type 0x34: id, name, guid as text, alternate
// name. With a 200-character name this is 2 + 201 + 37 + 4 = 244 bytes.
std::vector<uint8_t> DiskData(uint64_t id, const std::string& name) {
  std::vector<uint8_t> d = Var(id);
  Append(d, Str(name));
  Append(d, Str("12345678-90ab-cdef-0000-00005a5a0000"));
  Append(d, Str("alt"));
  return d;
}

TEST(DynamicDiskRecords, GroupsAreJoinedByRecordNumber) {
  const std::string longName(200, 'd');  // three slots; the name field keeps 127 characters
  const auto slots = Slots(0x34, 0, DiskData(7, longName), 9);
  ASSERT_EQ(slots.size(), 3u);
  using S = std::vector<std::vector<uint8_t>>;
  const struct {
    const char* what;
    S slots;
    size_t disks;
  } rows[] = {
      {"in order", slots, 1},
      {"reversed", {slots[2], slots[1], slots[0]}, 1},
      {"continuation missing", {slots[0], slots[2]}, 0},
      {"duplicated continuation", {slots[0], slots[1], slots[1], slots[2]}, 1},
      {"short data with count 2", Slots(0x34, 0, DiskData(7, "x"), 9, 2), 1},
      {"data size beyond the count", Slots(0x34, 0, DiskData(7, longName), 9, 2), 0},
      {"data size 0xFFFFFFFF", Slots(0x34, 0, DiskData(7, "x"), 9, 2, 0xFFFFFFFF), 0},
      {"record count 0xFFFF", Slots(0x34, 0, DiskData(7, longName), 9, 0xFFFF), 0},
  };
  // A group is parsed only when its data is complete. Order and repeated slots do not matter, and
  // a claimed extra slot is tolerated if the data already fits in the slots present. A gap or an
  // oversized claim drops the record.
  for (const auto& row : rows) {
    LdmDatabase db = ParseSlots(row.slots);
    ASSERT_EQ(db.disks.size(), row.disks) << row.what;
    if (row.disks) {
      EXPECT_EQ(db.disks[0]->objectId, 7u) << row.what;
      // Accepted rows with several slots carry the long name, cut to 127 characters; the
      // single-slot row has the name "x".
      EXPECT_EQ(std::strlen(db.disks[0]->name), row.slots.size() > 1 ? 127u : 1u) << row.what;
      EXPECT_STREQ(db.disks[0]->diskIdText, "12345678-90ab-cdef-0000-00005a5a0000") << row.what;
    }
  }
}

// Builds record type 0x33. After the name come 12 bytes left at zero, then start 64 and volume
// offset 16 as fixed eight-byte numbers, then size 80, parent, disk and index with length bytes.
std::vector<uint8_t> PartitionData(uint64_t id, uint64_t parent, uint64_t disk, uint64_t index) {
  std::vector<uint8_t> d = Var(id);
  Append(d, Str("p"));
  d.resize(d.size() + 12 + 16, 0);
  PutBe(&d[d.size() - 16], 64, 8);
  PutBe(&d[d.size() - 8], 16, 8);
  Append(d, Var(80));
  Append(d, Var(parent));
  Append(d, Var(disk));
  Append(d, Var(index));
  return d;
}

TEST(DynamicDiskRecords, FieldsFlagsAndConversions) {
  // The index bytes are in the data each time, but they count only when flag 0x08 is set. 0x40
  // beside it changes nothing, while 0x01 beside it makes the index 0.
  for (const auto& [flags, index] : std::vector<std::pair<uint8_t, uint64_t>>{{0x08, 3}, {0x48, 3}, {0x09, 0}, {0x00, 0}}) {
    LdmDatabase db = ParseSlots(Slots(0x33, flags, PartitionData(5, 6, 7, 3), 1));
    ASSERT_EQ(db.partitions.size(), 1u);
    EXPECT_EQ(db.partitions[0]->partitionIndex, index) << int(flags);
    EXPECT_EQ(db.partitions[0]->size, 80u);
  }
  // 4096-byte sectors: 8 units are one sector.
  LdmDatabase db = ParseSlots(Slots(0x33, 0x08, PartitionData(5, 6, 7, 3), 1), 4096);
  EXPECT_EQ(db.partitions[0]->size, 10u);
  EXPECT_EQ(db.partitions[0]->start, 8u);
  EXPECT_EQ(db.partitions[0]->volumeOffset, 16u);  // converted with the extents

  // Numbers of length 0, 65 or past the data read as all bits set and count one byte.
  const uint8_t zero[] = {0, 1, 5};
  uint64_t v = 0;
  // The last argument counts the bytes after the length byte, here 2 of the array's 3. Returning 1
  // for a bad length still moves the caller forward.
  EXPECT_EQ(CDynamicDiskAnalyze::ReadVarNumber(zero, &v, 2), 1);
  EXPECT_EQ(v, UINT64_MAX);
  std::vector<uint8_t> long65(70, 1);
  long65[0] = 65;
  EXPECT_EQ(CDynamicDiskAnalyze::ReadVarNumber(long65.data(), &v, 69), 1);
  EXPECT_EQ(v, UINT64_MAX);
  const uint8_t past[] = {4, 1, 2};
  EXPECT_EQ(CDynamicDiskAnalyze::ReadVarNumber(past, &v, 2), 1);
  const uint8_t wide[] = {9, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8};
  // Nine bytes are allowed and all are consumed, 10 with the length, but only the last eight fit
  // the result, so the leading 0xAA is lost.
  EXPECT_EQ(CDynamicDiskAnalyze::ReadVarNumber(wide, &v, 9), 10);
  EXPECT_EQ(v, 0x0102030405060708u);
  char text[8];
  const uint8_t longText[] = {12, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  // The text is cut to seven characters and a terminator, yet the return value covers the whole
  // field, so the next field is read from the right place. With only 5 bytes available the field
  // is refused and the text left empty.
  EXPECT_EQ(CDynamicDiskAnalyze::ReadVarString(longText, text, sizeof text, 12), 13);
  EXPECT_STREQ(text, "abcdefg");
  EXPECT_EQ(CDynamicDiskAnalyze::ReadVarString(longText, text, sizeof text, 5), 1);
  EXPECT_STREQ(text, "");
}

TEST(DynamicDiskRecords, UsableVolumesAndLinkingOnce) {
  // Builds record type 0x51. The type number sits at byte 14 of a fixed 21-byte block; the zero
  // runs are fields these cases leave unset, but their lengths must stay as they are or the later
  // numbers would be read from the wrong place.
  auto volume = [](uint64_t id, uint8_t typeNumber, uint64_t children) {
    std::vector<uint8_t> d = Var(id);
    Append(d, Str("v"));
    Append(d, Str("gen"));
    d.push_back(0);
    std::vector<uint8_t> block(21, 0);
    block[14] = typeNumber;
    Append(d, block);
    Append(d, Var(children));
    d.resize(d.size() + 16, 0);
    Append(d, Var(1000));
    d.resize(d.size() + 4 + 1 + 16, 0);
    return d;
  };
  // Builds record type 0x32 with a child count of 1. The parent must be the id of a volume in the
  // same area for the component to be linked.
  auto component = [](uint64_t id, uint64_t parent, uint8_t type) {
    std::vector<uint8_t> d = Var(id);
    Append(d, Str("c"));
    Append(d, Str("ACTIVE"));
    d.push_back(type);
    d.resize(d.size() + 4, 0);
    Append(d, Var(1));
    d.resize(d.size() + 16, 0);
    Append(d, Var(parent));
    d.push_back(0);
    return d;
  };
  using S = std::vector<std::vector<uint8_t>>;
  // Strings records together into one slot area. Each record needs a group number of its own,
  // since slots sharing one would be taken as parts of a single record.
  auto join = [](std::initializer_list<S> parts) {
    S all;
    for (const S& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const S disk = Slots(0x34, 0, DiskData(9, "d"), 40);
  // Each failing row differs from the complete one in a single respect, so a wrong verdict points
  // to the rule that broke.
  const struct {
    const char* what;
    S slots;
    bool usable;
  } rows[] = {
      {"complete", join({Slots(0x51, 0, volume(1, 3, 1), 1), Slots(0x32, 0, component(2, 1, 2), 2),
                         Slots(0x33, 0, PartitionData(3, 2, 9, 0), 3), disk}), true},
      {"type number 5", join({Slots(0x51, 0, volume(1, 5, 1), 1), Slots(0x32, 0, component(2, 1, 2), 2),
                              Slots(0x33, 0, PartitionData(3, 2, 9, 0), 3), disk}), false},
      {"component type 4", join({Slots(0x51, 0, volume(1, 3, 1), 1), Slots(0x32, 0, component(2, 1, 4), 2),
                                 Slots(0x33, 0, PartitionData(3, 2, 9, 0), 3), disk}), false},
      {"disk record missing", join({Slots(0x51, 0, volume(1, 3, 1), 1), Slots(0x32, 0, component(2, 1, 2), 2),
                                    Slots(0x33, 0, PartitionData(3, 2, 9, 0), 3)}), false},
      {"no components", join({Slots(0x51, 0, volume(1, 3, 1), 1), disk}), false},
  };
  for (const auto& row : rows) {
    LdmDatabase db = ParseSlots(row.slots);
    ASSERT_EQ(db.volumes.size(), 1u) << row.what;
    EXPECT_EQ(CDynamicDiskAnalyze::IsVolumeUsable(db.volumes[0].get()), row.usable) << row.what;
  }
  // Duplicate ids everywhere: two volumes 1, two components 2 (a child of both), partitions 3
  // twice, one of them naming component 2 as parent twice. Every chain ends.
  LdmDatabase db = ParseSlots(join({Slots(0x51, 0, volume(1, 3, 1), 1), Slots(0x51, 0, volume(1, 3, 1), 2),
                                    Slots(0x32, 0, component(2, 1, 2), 3), Slots(0x32, 0, component(2, 1, 2), 4),
                                    Slots(0x33, 0, PartitionData(2, 2, 9, 0), 5),
                                    Slots(0x33, 0, PartitionData(2, 2, 9, 0), 6), disk}));
  // One counter runs over all volumes, so a chain looping back on itself passes 10 and stops the
  // test instead of hanging it.
  size_t links = 0;
  for (const auto& v : db.volumes)
    for (const LdmComponentRecord* c = v->firstComponent; c; c = c->nextSibling)
      for (const LdmPartitionRecord* p = c->firstPartition; p; p = p->nextSibling) ASSERT_LT(++links, 10u);
  // Two partition records give two links in all: each is attached once, although two components
  // match its parent id.
  EXPECT_EQ(links, 2u);
}

// ---- hostile members ----------------------------------------------------------------------------

// Notes every read, so that reads outside the built devices' extents show.
class ReadLog : public IStorageDevice {
 public:
  // Takes the sector size from the inner device, which is borrowed and must outlive the log.
  explicit ReadLog(IStorageDevice* inner) : m_inner(inner) { m_nSectorSize = inner->GetSectorSize(); }
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    // The range is noted before the read is passed on, so reads that fail are logged too. Its end
    // is exclusive.
    if (logging) reads.push_back({first, first + count});
    return m_inner->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return m_inner->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  // Off at first, so the reads of assembly, which rightly go to the database and partition tables,
  // are not held against the extents.
  bool logging = false;
  std::vector<SectorRange> reads;

 private:
  IStorageDevice* m_inner;
};

TEST(DynamicDiskHostile, FlippedDatabasesNeverCrashOrReadOutsideExtents) {
  SkipSwitch skip(true);
  const LdmSet& set = Set(512);
  std::vector<std::unique_ptr<CMemoryStorageDevice>> bases;
  std::vector<std::vector<int64_t>> targets;  // sectors worth flipping, per member
  for (size_t i = 0; i < 3; ++i) {
    bases.push_back(std::make_unique<CMemoryStorageDevice>(ReadWholeFile(set.members[i])));
    const ManifestRow& d = *set.Rows("disk")[i];
    // The partition table sectors, the private header and the first ten sectors of the
    // configuration area: damage here reaches the parsers, while a flip elsewhere would mostly hit
    // volume data.
    std::vector<int64_t> t{0, 1, 2, static_cast<int64_t>(d.U("privhead"))};
    for (int64_t s = 0; s < 10; ++s) t.push_back(static_cast<int64_t>(d.U("config_start")) + s);
    targets.push_back(t);
  }
  // The fixed seed makes every run damage the same bytes, so the case number in a failure message
  // is enough to find it again.
  ByteFlipper flip(2929);
  const size_t cases = FuzzCases(300);
  size_t built = 0;
  for (size_t c = 0; c < cases; ++c) {
    // New overlays for each case start again from the images loaded above. The records declared
    // later are destroyed before the overlays and logs their devices read through.
    std::vector<std::unique_ptr<OverlayDevice>> overlays;
    std::vector<std::unique_ptr<ReadLog>> logs;
    std::list<IStorageDevice*> disks;
    for (size_t i = 0; i < 3; ++i) {
      overlays.push_back(std::make_unique<OverlayDevice>(bases[i].get()));
      // Zero to three changes per member, so some members stay intact and volumes can still be
      // assembled around damaged ones.
      const int flips = static_cast<int>(flip.Below(4));
      for (int k = 0; k < flips; ++k) {
        const auto& t = targets[i];
        auto& sector = overlays[i]->Sector(t[flip.Below(t.size())]);
        // One change in three plants an edge value; the others flip one to six times, which gives
        // milder damage.
        if (flip.Below(3) == 0) {
          flip.PlantEdgeValue(sector);
        } else {
          flip.Flip(sector, 1 + flip.Below(6));
        }
      }
      logs.push_back(std::make_unique<ReadLog>(overlays[i].get()));
      disks.push_back(logs.back().get());
    }
    Records records = Collect(disks);
    built += records.size();
    for (auto& l : logs) l->logging = true;
    for (const auto& r : records) {
      // A damaged record may claim a size beyond int64_t; the cap keeps the signed arithmetic
      // below from overflowing.
      const int64_t total = static_cast<int64_t>(std::min<uint64_t>(r->totalSectors, INT64_MAX / 2));
      const uint32_t ss = r->device->GetSectorSize();
      std::vector<uint8_t> buf(200 * static_cast<size_t>(ss));
      for (int64_t at : {int64_t{0}, total / 2, total - 200}) {
        if (at < 0 || total <= 0) continue;
        // The result is ignored on purpose: a read of a damaged volume may fail, but it must not
        // stray.
        r->device->ReadSectors(buf.data(), at, std::min<int64_t>(200, total - at));
      }
    }
    // Every read the devices made lies inside an extent of its member.
    std::list<const DynamicVolumeExtent*> extents;
    for (const auto& r : records) r->device->GetExtents(extents);
    for (size_t i = 0; i < 3; ++i) {
      for (const SectorRange& read : logs[i]->reads) {
        // A read has to fit in one extent. For start 1000 and length 500, 1400 to 1500 passes and
        // 1400 to 1501 does not. The first comparison keeps the subtraction from wrapping, and
        // comparing the difference avoids start + length, which damaged values could overflow.
        const bool inside = std::any_of(extents.begin(), extents.end(), [&](const DynamicVolumeExtent* e) {
          return e->device == logs[i].get() && static_cast<uint64_t>(read.first) >= e->startSector &&
                 static_cast<uint64_t>(read.end) - e->startSector <= e->length;
        });
        ASSERT_TRUE(inside) << "case " << c << " member " << i << " read " << read.first << "-" << read.end;
      }
    }
  }
  // Guards against an empty success: if the damage kept volumes from being assembled, the extent
  // checks would have nothing to look at. An intact set gives five volumes.
  EXPECT_GT(built, cases);  // most cases still assemble volumes
}

}  // namespace dyndisk_test
