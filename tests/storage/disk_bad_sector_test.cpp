// The disk device's handling of unreadable sectors and of a drive that is not ready, through
// scripted faults between the device and a real image file.
#include <dirent.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Log.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fixtures/TempDir.h"
#include "tests/storage/StorageTestUtil.h"

using nvk::test::FaultyReader;
using nvk::test::SkipSwitch;
using nvk::test::TempDir;

namespace {

constexpr uint32_t kSector = 512;
constexpr int64_t kSectors = 16384;  // an 8 MiB image

// The count includes the "." and ".." entries and the descriptor that opendir itself holds, so the
// number alone means little. These extras are the same in each call, which makes the difference
// between two calls exact.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Members are destroyed in reverse order, so the disk, and the reader it owns, goes before the
// directory that holds the image. Each test, or each row of a table, builds its own Rig: sectors
// recorded in one device's bad sector map would change which reads the next case makes.
struct Rig {
  TempDir dir;
  std::vector<uint8_t> bytes;
  // Borrowed: the disk owns this reader through its unique_ptr, so the pointer is good only while
  // the disk lives.
  FaultyReader* faults = nullptr;
  std::unique_ptr<CDiskDevice> disk;

  Rig() {
    bytes = nvk::test::MakeImage(dir / "disk.img", kSectors * kSector, 42);
    std::string error;
    auto reader = nvk::platform::CFileDiskReader::OpenPath(dir / "disk.img", &error);
    faults = new FaultyReader(std::move(reader), kSector);
    disk = std::make_unique<CDiskDevice>(std::unique_ptr<nvk::platform::IDiskReader>(faults),
                                         bytes.size(), kSector);
    // Drops whatever the device read while it was being built, so that call counts start with the
    // test's own first read.
    faults->calls.clear();
  }
  // Whether buf (sectors [first, first + count)) equals the image except for the zero sectors.
  ::testing::AssertionResult Matches(const std::vector<uint8_t>& buf, int64_t first,
                                     int64_t count, const std::vector<int64_t>& zeros) {
    // Sector numbers here are absolute, and only buf is relative to first. With first = 4096,
    // sector 5000 is compared at buf offset 904 * 512 and at image offset 5000 * 512.
    for (int64_t s = first; s < first + count; ++s) {
      const uint8_t* got = buf.data() + (s - first) * kSector;
      const bool zero = std::find(zeros.begin(), zeros.end(), s) != zeros.end();
      if (zero) {
        if (std::count(got, got + kSector, 0) != kSector)
          return ::testing::AssertionFailure() << "sector " << s << " is not zero";
      } else if (!std::equal(got, got + kSector, bytes.data() + s * kSector)) {
        return ::testing::AssertionFailure() << "sector " << s << " differs from the image";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

// Each pair is half-open, so {5000, 5001} is the single sector 5000.
std::vector<SectorRange> Ranges(std::initializer_list<std::pair<int64_t, int64_t>> list) {
  std::vector<SectorRange> v;
  for (auto [a, b] : list) v.push_back({a, b});
  return v;
}

TEST(DiskBadSectors, FaultScripts) {
  struct Row {
    const char* name;
    bool skip;
    // A positive count is used up by that many failing calls. With {5000, 1} the whole read fails,
    // the retry succeeds and no halving starts, hence the limit of 2 calls.
    std::vector<std::pair<int64_t, int>> eio;  // sector, calls (-1 always)
    int64_t first, count;
    // With the skip off, a bad sector is still narrowed down, zeroed, reported and recorded. Only
    // the returned result differs from the same case with the skip on.
    bool expectOk;
    std::vector<int64_t> zeros;
    std::vector<SectorRange> recorded;
    // An upper bound, not an exact count. 8192 sectors are 2^13, so one bad sector costs at most 2
    // + 2 * 13 = 28 calls. Several bad sectors are counted as if their paths down the halving were
    // separate, though neighbours share most of theirs.
    size_t maxCalls;  // whole read, one retry, then two reads per level of halving
  };
  const Row rows[] = {
      {"one bad sector in 4 MiB, skip on", true, {{5000, -1}}, 4096, 8192, true, {5000},
       Ranges({{5000, 5001}}), 2 + 2 * 13},
      {"first and last sector of the request", true, {{4096, -1}, {12287, -1}}, 4096, 8192,
       true, {4096, 12287}, Ranges({{4096, 4097}, {12287, 12288}}), 2 + 2 * 2 * 13},
      {"adjacent bad sectors merge", true, {{700, -1}, {701, -1}, {702, -1}}, 512, 1024, true,
       {700, 701, 702}, Ranges({{700, 703}}), 2 + 3 * 2 * 10},
      {"transient error", true, {{5000, 1}}, 4096, 8192, true, {}, {}, 2},
      {"transient error, skip off", false, {{5000, 1}}, 4096, 8192, true, {}, {}, 2},
      {"one bad sector, skip off", false, {{5000, -1}}, 4096, 8192, false, {5000},
       Ranges({{5000, 5001}}), 2 + 2 * 13},
      {"single-sector request", true, {{77, -1}}, 77, 1, true, {77}, Ranges({{77, 78}}), 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SkipSwitch skip(r.skip);
    Rig rig;
    for (auto [s, n] : r.eio) rig.faults->FailSector(s, n);
    // The 0xEE fill tells a sector that was really zeroed from one that was never written.
    std::vector<uint8_t> buf(static_cast<size_t>(r.count) * kSector, 0xEE);
    CZeroFillReport report;
    // The double negation turns any nonzero result into true before it is compared with a bool.
    EXPECT_EQ(!!rig.disk->ReadSectorsWithReport(buf.data(), r.first, r.count, &report),
              r.expectOk);
    EXPECT_TRUE(rig.Matches(buf, r.first, r.count, r.zeros));
    EXPECT_EQ(report.SectorCount(), r.zeros.size());
    for (int64_t z : r.zeros) EXPECT_TRUE(report.Contains(z)) << z;
    EXPECT_EQ(rig.disk->GetBadSectorMap().Ranges(), r.recorded);
    EXPECT_LE(rig.faults->calls.size(), r.maxCalls);
    // The limit above would also hold if nothing had been read at all, so this makes sure that the
    // request reached the reader.
    EXPECT_TRUE(rig.faults->Touched(r.first));
    // The narrowing reads went past the page cache.
    if (!r.recorded.empty() && r.count > 1) {
      EXPECT_GT(rig.faults->directCalls, 0);
    }
  }
}

TEST(DiskBadSectors, EveryReadFailing) {
  for (bool skipOn : {true, false}) {
    SCOPED_TRACE(skipOn ? "skip on" : "skip off");
    SkipSwitch skip(skipOn);
    Rig rig;
    std::vector<int64_t> all;
    for (int64_t s = 4096; s < 4096 + 64; ++s) {
      rig.faults->FailSector(s);
      all.push_back(s);
    }
    std::vector<uint8_t> buf(64 * kSector, 0xEE);
    CZeroFillReport report;
    EXPECT_EQ(!!rig.disk->ReadSectorsWithReport(buf.data(), 4096, 64, &report), skipOn);
    EXPECT_TRUE(rig.Matches(buf, 4096, 64, all));
    // The 64 sectors fail one by one but must come out as one merged range, in the report as well
    // as in the map.
    EXPECT_EQ(report.Ranges(), Ranges({{4096, 4160}}));
    EXPECT_EQ(rig.disk->GetBadSectorMap().Ranges(), Ranges({{4096, 4160}}));
    // The whole read, its retry, then every node of the halving: two reads per sector.
    EXPECT_LE(rig.faults->calls.size(), 2u * 64);
  }
}

TEST(DiskBadSectors, RecordedSectorsAreZerosWithoutIoAndNeighboursAreRead) {
  SkipSwitch skip(true);
  Rig rig;
  rig.faults->FailSector(5000);
  std::vector<uint8_t> buf(8192 * kSector);
  // This first read finds sector 5000 and records it. The calls are then cleared, so what follows
  // counts only the reads made with the record in place.
  ASSERT_TRUE(rig.disk->ReadSectors(buf.data(), 4096, 8192));
  rig.faults->calls.clear();

  CZeroFillReport report;
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_TRUE(rig.disk->ReadSectorsWithReport(buf.data(), 4096, 8192, &report));
  EXPECT_TRUE(rig.Matches(buf, 4096, 8192, {5000}));
  EXPECT_EQ(report.Ranges(), Ranges({{5000, 5001}}));
  EXPECT_FALSE(rig.faults->Touched(5000));
  // Sectors 4096 to 4999 and 5001 to 12287, that is 904 and 7287 sectors.
  EXPECT_EQ(rig.faults->calls.size(), 2u);  // the runs before and after it

  // The sectors just before and just after the range come from the disk.
  for (int64_t s : {4999, 5001}) {
    rig.faults->calls.clear();
    EXPECT_TRUE(rig.disk->ReadSectorsWithReport(buf.data(), s, 1, &report));
    EXPECT_TRUE(rig.Matches(buf, s, 1, {}));
    // The report still held sector 5000 from the read before, so an empty one also shows that each
    // call starts it afresh.
    EXPECT_TRUE(report.Empty());
    EXPECT_EQ(rig.faults->calls.size(), 1u);
  }
  // A request that is all recorded sectors touches nothing.
  rig.faults->calls.clear();
  EXPECT_TRUE(rig.disk->ReadSectorsWithReport(buf.data(), 5000, 1, &report));
  EXPECT_TRUE(rig.faults->calls.empty());
  EXPECT_EQ(report.Ranges(), Ranges({{5000, 5001}}));

  CZeroFillReport known;
  rig.disk->GetKnownUnreadable(0, kSectors, &known);
  EXPECT_EQ(known.Ranges(), Ranges({{5000, 5001}}));
}

TEST(DiskBadSectors, SkipOffReturnsZerosNotStaleBytes) {
  SkipSwitch skip(false);
  Rig rig;
  std::vector<uint8_t> buf(64 * kSector);
  // Fills the buffer with good data first. In the next read sector 200 lands where sector 10 is
  // now, and those old bytes must not survive the failure.
  ASSERT_TRUE(rig.disk->ReadSectors(buf.data(), 0, 64));
  rig.faults->FailSector(200);
  EXPECT_FALSE(rig.disk->ReadSectors(buf.data(), 190, 64));
  EXPECT_TRUE(rig.Matches(buf, 190, 64, {200}));
  // Skip off reads the disk again rather than trusting the record.
  rig.faults->calls.clear();
  EXPECT_FALSE(rig.disk->ReadSectors(buf.data(), 200, 1));
  EXPECT_TRUE(rig.faults->Touched(200));
}

TEST(DiskBadSectors, NotReadyIsRetriedByReopeningAndNeverZeroFilled) {
  for (bool skipOn : {true, false}) {
    SCOPED_TRACE(skipOn ? "skip on" : "skip off");
    SkipSwitch skip(skipOn);
    {
      Rig rig;
      // The log opens its file on its first line: open it before counting.
      LogInfo("counting descriptors");
      // Taken after the Rig has opened its image, so the reader's own descriptors are part of the
      // baseline.
      const int fds = OpenDescriptors();
      rig.faults->NotReadyFor(2);
      std::vector<uint8_t> buf(100 * kSector);
      CZeroFillReport report;
      EXPECT_TRUE(rig.disk->ReadSectorsWithReport(buf.data(), 1000, 100, &report));
      EXPECT_TRUE(rig.Matches(buf, 1000, 100, {}));
      EXPECT_TRUE(report.Empty());
      // Each not-ready answer costs one reopen, and the read after the second one succeeds.
      EXPECT_EQ(rig.faults->reopens, 2);
      EXPECT_EQ(rig.disk->GetBadSectorMap().RangeCount(), 0u);
      // A reopen that left the old descriptor open would raise this count.
      EXPECT_EQ(OpenDescriptors(), fds);
    }
    for (int err : {ENOMEDIUM, ENODEV, ENXIO}) {
      Rig rig;
      rig.faults->NotReadyFor(-1, err);
      std::vector<uint8_t> buf(100 * kSector, 0xEE);
      CZeroFillReport report;
      EXPECT_FALSE(rig.disk->ReadSectorsWithReport(buf.data(), 1000, 100, &report));
      // A drive that stays away is given up after three reopens, whichever of the three error
      // codes it answers with.
      EXPECT_EQ(rig.faults->reopens, 3);
      EXPECT_TRUE(report.Empty());
      // A missing drive says nothing about its sectors. If they were recorded here, a later read
      // with the skip on would return zeros for healthy data.
      EXPECT_EQ(rig.disk->GetBadSectorMap().RangeCount(), 0u);
      // The buffer is zeroed although the report is empty, so only the return value tells the
      // caller that these zeros are not disk contents.
      EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size()));
      // The drive is back: the next read works.
      rig.faults->NotReadyFor(0);
      EXPECT_TRUE(rig.disk->ReadSectors(buf.data(), 1000, 100));
      EXPECT_TRUE(rig.Matches(buf, 1000, 100, {}));
    }
  }
}

TEST(DiskBadSectors, ScatteredBadSectorsStayExactAndMerged) {
  SkipSwitch skip(true);
  CBadSectorMap map;
  std::vector<int64_t> bad;
  std::mt19937_64 rng(5);
  // The set drops repeated draws and iterates in ascending order, which the building of the
  // expected ranges below relies on. About one sector in a hundred has its successor in the set
  // too, so merging does take place.
  std::set<int64_t> set;
  while (set.size() < 10000) set.insert(static_cast<int64_t>(rng() % 1000000));
  // Insert in random order, with every sector once and some twice.
  std::vector<int64_t> order(set.begin(), set.end());
  std::shuffle(order.begin(), order.end(), rng);
  for (int64_t s : order) map.AddBadRange(s, s + 1);
  // Adding a range that is already covered returns false, and the comparison below shows that it
  // leaves the map unchanged.
  for (size_t i = 0; i < order.size(); i += 7) EXPECT_FALSE(map.AddBadRange(order[i], order[i] + 1));
  // Expected: runs of consecutive sectors.
  std::vector<SectorRange> expect;
  for (int64_t s : set) {
    // Sector 6 after {5, 6} extends that range to {5, 7}, while sector 8 would start a new one.
    if (!expect.empty() && expect.back().end == s) expect.back().end = s + 1;
    else expect.push_back({s, s + 1});
  }
  EXPECT_EQ(map.Ranges(), expect);
  // Half-open: a range's end sector and the sector before its start are not in it.
  for (const SectorRange& r : expect) {
    EXPECT_TRUE(map.IsInBadRange(r.first, r.first + 1));
    EXPECT_FALSE(map.IsInBadRange(r.end, r.end + 1));
    EXPECT_FALSE(map.IsInBadRange(r.first - 1, r.first));
  }
}

TEST(DiskBadSectors, ScatteredBadSectorsThroughTheDevice) {
  SkipSwitch skip(true);
  Rig rig;
  std::set<int64_t> bad;
  std::mt19937_64 rng(9);
  while (bad.size() < 300) bad.insert(static_cast<int64_t>(rng() % kSectors));
  for (int64_t s : bad) rig.faults->FailSector(s);
  std::vector<uint8_t> buf(kSectors * kSector);
  CZeroFillReport report;
  EXPECT_TRUE(rig.disk->ReadSectorsWithReport(buf.data(), 0, kSectors, &report));
  EXPECT_TRUE(rig.Matches(buf, 0, kSectors, std::vector<int64_t>(bad.begin(), bad.end())));
  EXPECT_EQ(report.SectorCount(), bad.size());
  // A full halving of 16384 sectors has 2 * 16384 - 1 nodes, and the retry of the whole read adds
  // one, so even scattered faults stay within this limit.
  EXPECT_LE(static_cast<int64_t>(rig.faults->calls.size()), 2 * kSectors + 2);
  uint64_t recorded = 0;
  // Lengths are added up because neighbouring bad sectors share a range, so the number of ranges
  // can be below 300.
  for (const SectorRange& r : rig.disk->GetBadSectorMap().Ranges()) recorded += r.end - r.first;
  EXPECT_EQ(recorded, bad.size());
}

TEST(DiskBadSectors, PartitionWindowTranslatesTheReport) {
  SkipSwitch skip(true);
  Rig rig;
  rig.faults->FailSector(2100);
  // The window covers disk sectors 2048 to 2147 and uses the Rig's disk through a plain pointer,
  // so the Rig has to outlive it. Disk sector 2100 is sector 52 of the window.
  CBasicPartitionDevice window(rig.disk.get(), 2048, 100);
  std::vector<uint8_t> buf(100 * kSector);
  CZeroFillReport report;
  EXPECT_TRUE(window.ReadSectorsWithReport(buf.data(), 0, 100, &report));
  EXPECT_EQ(report.Ranges(), Ranges({{52, 53}}));
  CZeroFillReport known;
  window.GetKnownUnreadable(50, 10, &known);
  EXPECT_EQ(known.Ranges(), Ranges({{52, 53}}));
  // The same report object is reused: sector 52 from the query before must be gone, since sectors
  // 60 to 69 have no fault.
  window.GetKnownUnreadable(60, 10, &known);
  EXPECT_TRUE(known.Empty());
}

}  // namespace

namespace {

// The installed source is a function without arguments, so the test changes its answer through
// this global.
bool g_sourceAnswer = false;
bool AnswerFromTest() { return g_sourceAnswer; }

TEST(DiskBadSectors, SkipSwitchFollowsAnInstalledSource) {
  SkipSwitch skip(true);
  Rig rig;
  rig.faults->FailSector(10);
  nvk::storage::SetSkipUnreadableSectorsSource(&AnswerFromTest);
  std::vector<uint8_t> buf(20 * kSector);
  g_sourceAnswer = false;
  // The switch itself is on, so a failure here shows that the source's answer takes precedence
  // over it.
  EXPECT_FALSE(rig.disk->ReadSectors(buf.data(), 0, 20));
  g_sourceAnswer = true;
  // The device was built before the answer changed, so it has to ask again rather than keep an
  // earlier answer.
  EXPECT_TRUE(rig.disk->ReadSectors(buf.data(), 0, 20));
  // With the source removed, the value set by the SkipSwitch above counts again.
  nvk::storage::SetSkipUnreadableSectorsSource(nullptr);
  EXPECT_TRUE(nvk::storage::GetSkipUnreadableSectors());
}

}  // namespace

namespace {

TEST(DiskBadSectors, EachFailedRangeIsLoggedOnce) {
  SkipSwitch skip(false);  // every read goes back to the disk
  Rig rig;
  const std::string log = rig.dir / "log.txt";
  nvk::log::SetLogFilePath(log.c_str());
  rig.faults->FailSector(5000);
  rig.faults->FailSector(5001);
  std::vector<uint8_t> buf(64 * kSector);
  // Each of the three reads meets the same two bad sectors again, yet only the first may write a
  // line about them.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.disk->ReadSectors(buf.data(), 4990, 64));
  nvk::log::SetLogFilePath("");
  const auto bytes = nvk::test::ReadWholeFile(log);
  const std::string text(bytes.begin(), bytes.end());
  size_t n = 0;
  // The log names the last sector inclusively, so 5000 to 5001 is the range {5000, 5002}. After
  // the first hit the search uses the shorter text, so a further line about other sectors, such as
  // 5001 alone, would also be counted and fail the test.
  for (size_t p = text.find("unreadable sectors 5000 to 5001"); p != std::string::npos;
       p = text.find("unreadable sectors", p + 1))
    ++n;
  EXPECT_EQ(n, 1u) << text;
}

}  // namespace
