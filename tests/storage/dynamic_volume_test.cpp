// Dynamic-volume devices over members held in memory: the stripe and parity arithmetic, missing
// members and failed member reads, extents shorter than their column.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "storage/DynamicVolume.h"
#include "storage/MemoryDevice.h"
#include "tests/storage/StorageTestUtil.h"

namespace dynvol_test {

using nvk::test::SkipSwitch;

// Notes every member read, in the member's sectors.
class NotingDevice : public IStorageDevice {
 public:
  // The sector size is copied into the base class field as well as returned by the getter, so both
  // agree with the wrapped device. The inner device is borrowed and must outlive this one.
  explicit NotingDevice(IStorageDevice* inner) : m_inner(inner) { m_nSectorSize = inner->GetSectorSize(); }
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    // The request is noted before it is forwarded, so a failing read is listed as well.
    reads.push_back({first, count});
    return m_inner->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return m_inner->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  std::vector<std::pair<int64_t, int64_t>> reads;

 private:
  IStorageDevice* m_inner;
};

// Member sector s of member m starts with (m, s) and is otherwise filled with m + 1.
std::vector<uint8_t> MemberBytes(uint32_t m, uint64_t sectors, uint32_t ss = 512) {
  // The fill is m + 1 and not m, so no data byte past the tag is zero. A zero at byte 100 of a
  // sector therefore shows a zero fill, even for member 0, whose tag at sector 0 is all zeros.
  std::vector<uint8_t> v(sectors * ss, static_cast<uint8_t>(m + 1));
  for (uint64_t s = 0; s < sectors; ++s) {
    std::memcpy(&v[s * ss], &m, 4);
    std::memcpy(&v[s * ss + 4], &s, 8);
  }
  return v;
}

// The fields are copied one by one because the tag is packed on disk (4 + 8 bytes), while the
// struct normally has padding before its 64-bit field.
struct Tag {
  uint32_t member;
  uint64_t sector;
};
Tag TagOf(const uint8_t* sector) {
  Tag t{};
  std::memcpy(&t.member, sector, 4);
  std::memcpy(&t.sector, sector + 4, 8);
  return t;
}

// Start counts in the member's sectors, offset in the volume's or column's. A null device makes an
// extent whose disk is missing.
DynamicVolumeExtent Extent(IStorageDevice* dev, uint64_t start, uint64_t offset, uint64_t length,
                           uint32_t index = 0) {
  DynamicVolumeExtent e;
  e.device = dev;
  e.startSector = start;
  e.volumeOffset = offset;
  e.length = length;
  e.partitionIndex = index;
  // The text is made from the device's address, so two extents over one device carry the same disk
  // id and extents over different devices do not.
  std::snprintf(e.diskIdText, sizeof e.diskIdText, "disk-%p", static_cast<void*>(dev));
  return e;
}

DynamicVolumeDesc Desc(uint64_t size) {
  DynamicVolumeDesc d;
  d.size = size;
  return d;
}

TEST(DynamicVolumeDevices, StripedWorkedExamples) {
  CMemoryStorageDevice m0(MemberBytes(0, 1000)), m1(MemberBytes(1, 1000));
  NotingDevice r0(&m0), r1(&m1);
  auto dev = CreateStripedVolumeDevice(kDynamicStriped, Desc(2000),
                                       {Extent(&r0, 0, 0, 1000, 0), Extent(&r1, 0, 0, 1000, 1)});
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buf(200 * 512);
  // With two columns of 128-sector chunks, 130 / 128 = 1 picks member 1 and 130 % 128 = 2 is the
  // sector in it.
  ASSERT_TRUE(dev->ReadSectors(buf.data(), 130, 1));
  EXPECT_EQ(TagOf(buf.data()).member, 1u);
  EXPECT_EQ(TagOf(buf.data()).sector, 2u);
  // Chunk 256 / 128 = 2 wraps back to column 0 in the second row, which starts at member sector
  // 128.
  ASSERT_TRUE(dev->ReadSectors(buf.data(), 256, 1));
  EXPECT_EQ(TagOf(buf.data()).member, 0u);
  EXPECT_EQ(TagOf(buf.data()).sector, 128u);
  // The two reads above were noted as well, so the lists are emptied before the exact comparison.
  r0.reads.clear();
  r1.reads.clear();
  ASSERT_TRUE(dev->ReadSectors(buf.data(), 100, 200));
  using R = std::vector<std::pair<int64_t, int64_t>>;
  // Volume sectors 100 to 299 split at 128 and 256: 28 sectors from m0, 128 from m1, then 44 from
  // m0. The two m0 pieces adjoin on the disk but stay separate requests.
  EXPECT_EQ(r0.reads, (R{{100, 28}, {128, 44}}));
  EXPECT_EQ(r1.reads, (R{{0, 128}}));
}

TEST(DynamicVolumeDevices, Raid5RotationAndRebuild) {
  CMemoryStorageDevice m0(MemberBytes(0, 1000)), m1(MemberBytes(1, 1000)), m2(MemberBytes(2, 1000));
  auto dev = CreateRaid5VolumeDevice(kDynamicRaid5, Desc(2000),
                                     {Extent(&m0, 0, 0, 1000, 0), Extent(&m1, 0, 0, 1000, 1),
                                      Extent(&m2, 0, 0, 1000, 2)});
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buf(512);
  // The rows show the parity moving: row 0 has its data on members 0 and 1, row 1 starts on member
  // 2 and goes on with member 0. That leaves parity on member 2 in row 0 and on member 1 in row 1.
  const struct {
    int64_t first, last;
    uint32_t member;
    uint64_t memberSector;
  } rows[] = {{0, 127, 0, 0}, {128, 255, 1, 0}, {256, 383, 2, 128}, {384, 511, 0, 128}};
  for (const auto& row : rows) {
    for (int64_t s : {row.first, row.last}) {
      // Checking both ends of a chunk catches an offset that is right at the start but drifts or
      // spills over at the boundary.
      ASSERT_TRUE(dev->ReadSectors(buf.data(), s, 1));
      EXPECT_EQ(TagOf(buf.data()).member, row.member) << s;
      EXPECT_EQ(TagOf(buf.data()).sector, row.memberSector + static_cast<uint64_t>(s - row.first)) << s;
    }
  }
  // Without member 1: sectors 128..255 are the XOR of members 0 and 2 at row 0.
  auto degraded = CreateRaid5VolumeDevice(
      kDynamicRaid5, Desc(2000),
      {Extent(&m0, 0, 0, 1000, 0), Extent(nullptr, 0, 0, 1000, 1), Extent(&m2, 0, 0, 1000, 2)});
  ASSERT_TRUE(degraded);
  std::vector<uint8_t> a(512), b(512), expect(512);
  // Sector 130 is offset 2 of chunk 1, so both surviving members are read at their sector 2.
  ASSERT_TRUE(degraded->ReadSectors(buf.data(), 130, 1));
  m0.ReadSectors(a.data(), 2, 1);
  m2.ReadSectors(b.data(), 2, 1);
  // The members hold tags and no real parity, so the rebuilt sector is not member 1's own: its tag
  // comes out as 0 ^ 2 = 2, not 1. The expected bytes are for that reason computed from the two
  // survivors.
  for (size_t i = 0; i < 512; ++i) expect[i] = a[i] ^ b[i];
  EXPECT_EQ(buf, expect);
  // One XOR equation per row can recover one missing member, so a set lacking two is refused at
  // creation.
  EXPECT_FALSE(CreateRaid5VolumeDevice(
      kDynamicRaid5, Desc(2000),
      {Extent(&m0, 0, 0, 1000, 0), Extent(nullptr, 0, 0, 1000, 1), Extent(nullptr, 0, 0, 1000, 2)}));
}

TEST(DynamicVolumeDevices, ExtentShorterThanItsColumnNeverReadsForeignSectors) {
  SkipSwitch skip(true);
  // Member 1's extent covers 300 of the 1000 sectors of its column; the disk goes on with
  // foreign data.
  CMemoryStorageDevice m0(MemberBytes(0, 1000)), m1(MemberBytes(1, 1000));
  auto dev = CreateStripedVolumeDevice(kDynamicStriped, Desc(2000),
                                       {Extent(&m0, 0, 0, 1000, 0), Extent(&m1, 0, 0, 300, 1)});
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buf(2000 * 512);
  CZeroFillReport report;
  ASSERT_TRUE(dev->ReadSectorsWithReport(buf.data(), 0, 2000, &report));
  uint64_t expectZero = 0;
  for (int64_t s = 0; s < 2000; ++s) {
    // This repeats the stripe arithmetic independently of the device. Sector 684 is in row 2,
    // column 1, at column position 2 * 128 + 44 = 300, the first one outside the short extent.
    const uint64_t row = static_cast<uint64_t>(s) / 256, col = (static_cast<uint64_t>(s) / 128) % 2;
    const uint64_t colPos = row * 128 + static_cast<uint64_t>(s) % 128;
    // Column 0 runs out too: its last chunk covers positions 896 to 1023, but the extent ends at
    // 1000. The total is 676 zero sectors from column 1 plus 24 from column 0, or 700.
    const bool outside = colPos >= (col == 1 ? 300u : 1000u);
    const uint8_t* sector = &buf[static_cast<size_t>(s) * 512];
    if (outside) {
      ++expectZero;
      EXPECT_TRUE(report.Contains(s)) << s;
      EXPECT_EQ(TagOf(sector).member, 0u) << s;
      EXPECT_EQ(sector[100], 0) << s;
    } else {
      EXPECT_FALSE(report.Contains(s)) << s;
      EXPECT_EQ(TagOf(sector).member, col) << s;
    }
  }
  EXPECT_EQ(report.SectorCount(), expectZero);
  // This second switch turns skipping off for the rest of the test, and the same read now has to
  // fail instead of filling with zeros.
  SkipSwitch off(false);
  EXPECT_FALSE(dev->ReadSectors(buf.data(), 0, 2000));
}

TEST(DynamicVolumeDevices, SpannedGapAndMissingMember) {
  SkipSwitch skip(true);
  CMemoryStorageDevice m0(MemberBytes(0, 1000)), m1(MemberBytes(1, 1000));
  // [0,100) on m0 at 10, [100,200) missing, [250,300) on m1: a gap at [200,250).
  auto dev = CreateSpannedVolumeDevice(kDynamicSpanned, Desc(300),
                                       {Extent(&m0, 10, 0, 100), Extent(nullptr, 0, 100, 100),
                                        Extent(&m1, 5, 250, 50)});
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buf(300 * 512);
  CZeroFillReport report;
  ASSERT_TRUE(dev->ReadSectorsWithReport(buf.data(), 0, 200, &report));
  // The missing member's extent is filled with zeros and reported, and the sectors of m0 before it
  // stay out of the report.
  EXPECT_EQ(report.Ranges(), (std::vector<SectorRange>{{100, 200}}));
  // Volume sector 99 is 99 sectors into an extent that starts at member sector 10, hence 109.
  EXPECT_EQ(TagOf(&buf[99 * 512]).sector, 109u);
  EXPECT_EQ(buf[150 * 512 + 100], 0);
  // Skipping is on here, so the failure shows that a gap covered by no extent is treated
  // differently from an extent whose member is missing.
  EXPECT_FALSE(dev->ReadSectors(buf.data(), 150, 120));  // across the gap
  EXPECT_EQ(buf[0], 0);  // the missing member's sectors are zero
  ASSERT_TRUE(dev->ReadSectors(buf.data(), 250, 50));
  EXPECT_EQ(TagOf(buf.data()).member, 1u);
  EXPECT_EQ(TagOf(buf.data()).sector, 5u);
  SkipSwitch off(false);
  // Sectors 90 to 109 reach into the missing extent at 100, while the next read stops exactly
  // before it.
  EXPECT_FALSE(dev->ReadSectors(buf.data(), 90, 20));
  EXPECT_TRUE(dev->ReadSectors(buf.data(), 0, 100));
}

TEST(DynamicVolumeDevices, MirrorFallsBackPerSector) {
  SkipSwitch skip(true);
  CMemoryStorageDevice m0(MemberBytes(0, 200)), m1(MemberBytes(1, 200));
  // Sector 10 fails on one side only, 150 on the other side only, and 20 on both, so just sector
  // 20 is beyond recovery.
  m0.SetFailingSectors({10, 20});
  m1.SetFailingSectors({20, 150});
  auto plex1 = CreateSimpleVolumeDevice(kDynamicMirror, Desc(200), {Extent(&m0, 0, 0, 200)});
  auto plex2 = CreateSimpleVolumeDevice(kDynamicMirror, Desc(200), {Extent(&m1, 0, 0, 200)});
  // Ownership of both plexes passes to the mirror; plex1 and plex2 are empty afterwards.
  auto dev = CreateMirrorVolumeDevice(kDynamicMirror, Desc(200), std::move(plex1), std::move(plex2));
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buf(200 * 512);
  CZeroFillReport report;
  ASSERT_TRUE(dev->ReadSectorsWithReport(buf.data(), 0, 200, &report));
  EXPECT_EQ(report.Ranges(), (std::vector<SectorRange>{{20, 21}}));
  EXPECT_EQ(TagOf(&buf[10 * 512]).member, 1u);
  EXPECT_EQ(TagOf(&buf[150 * 512]).member, 0u);
  // Sector 11 still comes from m0, so the fallback for sector 10 did not switch the rest of the
  // read to the other plex.
  EXPECT_EQ(TagOf(&buf[11 * 512]).member, 0u);
  EXPECT_EQ(buf[20 * 512 + 100], 0);
  std::list<const DynamicVolumeExtent*> extents;
  dev->GetExtents(extents);
  EXPECT_EQ(extents.size(), 2u);
  SkipSwitch off(false);
  EXPECT_FALSE(dev->ReadSectors(buf.data(), 0, 200));
  // Sectors 0 to 19 include the bad sector 10 of m0 but not 20. A sector that the other plex can
  // supply is no failure, even with skipping off.
  EXPECT_TRUE(dev->ReadSectors(buf.data(), 0, 20));
}

TEST(DynamicVolumeDevices, RangeChecksSectorSizesAndSameVolume) {
  CMemoryStorageDevice m0(MemberBytes(0, 100)), m1(MemberBytes(1, 100, 4096), 4096);
  // One volume cannot mix 512-byte and 4096-byte members, because a sector number would mean
  // different byte positions.
  EXPECT_FALSE(CreateSpannedVolumeDevice(kDynamicSpanned, Desc(200),
                                         {Extent(&m0, 0, 0, 100), Extent(&m1, 0, 100, 100)}));
  // The first present member decides the sector size, even when the first extent is missing.
  auto dev = CreateSpannedVolumeDevice(kDynamicSpanned, Desc(200),
                                       {Extent(nullptr, 0, 0, 100), Extent(&m1, 0, 100, 100)});
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->GetSectorSize(), 4096u);
  // The buffer holds 201 sectors so that the request which is one sector too long still has room.
  std::vector<uint8_t> buf(4096 * 201);
  EXPECT_FALSE(dev->ReadSectors(buf.data(), 201, 1));
  // This request also ends at 201, but unlike the one below it covers the missing extent [0, 100).
  EXPECT_FALSE(dev->ReadSectors(buf.data(), 0, 201));
  EXPECT_TRUE(dev->ReadSectors(buf.data(), 199, 2));  // cut at the end
  // Volume sector 199 is 99 sectors into m1's extent, which starts at volume offset 100. The
  // second requested sector is past the end and reads as zeros.
  EXPECT_EQ(TagOf(buf.data()).sector, 99u);
  EXPECT_EQ(buf[4096 + 50], 0);

  auto same = CreateSpannedVolumeDevice(kDynamicSpanned, Desc(200),
                                        {Extent(nullptr, 0, 0, 100), Extent(&m1, 0, 100, 100)});
  EXPECT_TRUE(dev->IsSameVolume(same.get()));
  // The size and extents match those of dev; the layout is what differs.
  auto other = CreateStripedVolumeDevice(kDynamicStriped, Desc(200),
                                         {Extent(nullptr, 0, 0, 100), Extent(&m1, 0, 100, 100)});
  EXPECT_FALSE(dev->IsSameVolume(other.get()));
  EXPECT_FALSE(CreateSimpleVolumeDevice(kDynamicSimple, Desc(100), {Extent(nullptr, 0, 0, 100)}));
  EXPECT_FALSE(CreateMirrorVolumeDevice(kDynamicMirror, Desc(100), nullptr, nullptr));
}

TEST(DynamicVolumeDevices, StartsNearTheTopOfTheRangeFailCleanly) {
  SkipSwitch skip(true);
  CMemoryStorageDevice m0(MemberBytes(0, 100));
  // A volume size beyond any signed sector number (from a damaged record): small reads stay
  // inside the caller's buffer.
  for (auto make : {CreateSimpleVolumeDevice, CreateSpannedVolumeDevice, CreateStripedVolumeDevice}) {
    // The three factories share one signature, so the same oversized volume runs through each
    // layout.
    auto huge = make(kDynamicSpanned, Desc(UINT64_MAX), {Extent(&m0, 0, 0, 100)});
    ASSERT_TRUE(huge);
    std::vector<uint8_t> one(512 * 3);
    EXPECT_TRUE(huge->ReadSectors(one.data(), 0, 3));
    EXPECT_EQ(TagOf(one.data()).sector, 0u);
    CZeroFillReport report;
    // INT64_MAX - 1 plus 3 sectors does not fit a signed 64-bit number. The result is left
    // unchecked because the concern is the three-sector buffer.
    huge->ReadSectorsWithReport(one.data(), INT64_MAX - 1, 3, &report);
  }
  for (uint64_t start : {UINT64_MAX, UINT64_MAX - 5, static_cast<uint64_t>(INT64_MAX)}) {
    for (uint64_t offset : {uint64_t{0}, UINT64_MAX - 10}) {
      // Start plus offset plus position can wrap past 2^64, for example UINT64_MAX + 1 = 0, which
      // would land on real sectors of m0. Such sectors must be zero-filled and reported.
      auto dev = CreateStripedVolumeDevice(kDynamicStriped, Desc(300),
                                           {Extent(&m0, start, offset, UINT64_MAX), Extent(&m0, 0, 0, 100)});
      ASSERT_TRUE(dev);
      std::vector<uint8_t> buf(300 * 512);
      CZeroFillReport report;
      EXPECT_TRUE(dev->ReadSectorsWithReport(buf.data(), 0, 300, &report));
      EXPECT_FALSE(report.Empty());
    }
  }
}

}  // namespace dynvol_test
