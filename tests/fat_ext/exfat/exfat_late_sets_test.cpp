// A directory sector whose first slot holds no entry (a later file's last bytes over the start of
// a removed folder's cluster): the entry sets after those bytes are taken only whole and with
// their checksums holding; anything else in such a sector is nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatDirectoryCollector.h"

namespace {

constexpr uint32_t kTimestamp = 0x50CF53C5u;  // 2020-06-15 10:30:10
constexpr uint64_t kSector = 4001;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The entries of a file's set as exFAT writes them: the checksum of the in-use form, the type
// codes' in-use bits cleared when the file is deleted.
std::vector<uint8_t> EntrySet(const std::string& name, uint32_t firstCluster, uint64_t length,
                              bool deleted) {
  const uint32_t names = static_cast<uint32_t>((name.size() + 14) / 15);
  std::vector<uint8_t> set(size_t{2 + names} * kExFatEntrySize, 0);
  uint8_t* file = set.data();
  file[0] = kExFatEntryFile;
  file[1] = static_cast<uint8_t>(1 + names);
  Put16(file + 4, 0x20);
  Put32(file + 8, kTimestamp);
  Put32(file + 12, kTimestamp);
  Put32(file + 16, kTimestamp);
  uint8_t* stream = file + kExFatEntrySize;
  stream[0] = kExFatEntryStream;
  stream[1] = 0x03;  // allocation possible, no FAT chain
  stream[3] = static_cast<uint8_t>(name.size());
  Put64(stream + 8, length);
  Put32(stream + 20, firstCluster);
  Put64(stream + 24, length);
  for (uint32_t k = 0; k < names; ++k) {
    uint8_t* e = file + size_t{2 + k} * kExFatEntrySize;
    e[0] = kExFatEntryName;
    for (uint32_t i = 0; i < 15 && k * 15 + i < name.size(); ++i)
      Put16(e + 2 + 2 * i, static_cast<uint8_t>(name[k * 15 + i]));
  }
  Put16(file + 2, ExFatEntrySetChecksum(set.data(), set.size()));
  if (deleted) {
    for (size_t at = 0; at < set.size(); at += kExFatEntrySize) set[at] &= 0x7F;
  }
  return set;
}

// Three 512-byte sectors (the sector and the two the search reads with it), text from the start.
std::vector<uint8_t> TextSectors() {
  std::vector<uint8_t> bytes(3 * 512, 0);
  const std::string text = "the last piece of a later file, written over the folder's start. ";
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(text[i % text.size()]);
  return bytes;
}

void Place(std::vector<uint8_t>* bytes, uint32_t slot, const std::vector<uint8_t>& set) {
  std::memcpy(bytes->data() + size_t{slot} * kExFatEntrySize, set.data(), set.size());
}

struct LateCase {
  const char* name;
  // The sector's bytes and how many of them the search could read.
  std::vector<uint8_t> bytes;
  size_t avail;
  std::vector<std::string> taken;  // the files listed, in slot order; none: nothing taken
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

// A case's description as a test name: its letters and digits, '_' for the rest.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

std::vector<LateCase> Cases() {
  std::vector<LateCase> cases;
  const std::vector<uint8_t> removed = EntrySet("removed tree file.txt", 700, 3000, true);
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 9, removed);
    Place(&b, 13, EntrySet("second.bin", 701, 100, true));
    cases.push_back(
        {"sets after a file's tail taken", b, b.size(), {"removed tree file.txt", "second.bin"}});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 14, removed);
    cases.push_back({"a set running on into the next sector taken whole",
                     b,
                     b.size(),
                     {"removed tree file.txt"}});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    std::vector<uint8_t> bad = removed;
    bad[2] ^= 0x01;
    Place(&b, 9, bad);
    Place(&b, 13, EntrySet("second.bin", 701, 100, true));
    cases.push_back(
        {"a set whose checksum fails refused, the next one taken", b, b.size(), {"second.bin"}});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    std::vector<uint8_t> stale = removed;
    // A name letter changed after the checksum was written: not the set the checksum sums.
    stale[2 * kExFatEntrySize + 2] = 'R';
    Place(&b, 9, stale);
    cases.push_back({"a set whose bytes differ from its checksum refused", b, b.size(), {}});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    // The file and stream entries, the name entry written over.
    std::memcpy(b.data() + 9 * kExFatEntrySize, removed.data(), 2 * kExFatEntrySize);
    cases.push_back({"a set cut short refused", b, b.size(), {}});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 15, removed);
    cases.push_back({"a set past the bytes that can be read refused", b, 512, {}});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    // A stream entry where the first name entry belongs.
    std::vector<uint8_t> twisted = removed;
    twisted[2 * kExFatEntrySize] = 0x40;
    Place(&b, 9, twisted);
    cases.push_back({"a set of the wrong entry types refused", b, b.size(), {}});
  }
  cases.push_back({"text alone refused", TextSectors(), 3 * 512, {}});
  {
    std::vector<uint8_t> b(3 * 512, 0xE5);
    cases.push_back({"bytes that are no text refused", b, b.size(), {}});
  }
  return cases;
}

class ExfatLateSets : public ::testing::TestWithParam<LateCase> {};

TEST_P(ExfatLateSets, OnlyWholeSetsWhoseChecksumsHoldAreTaken) {
  const LateCase& c = GetParam();
  CExFatDirectoryCollector collector;
  collector.Init(9, kExFatMaxClusterShift, uint64_t{1} << 20);
  const bool took = collector.TakeLateSets(kSector, c.bytes.data(), c.avail);
  EXPECT_EQ(took, !c.taken.empty());
  std::unique_ptr<CExFatDirectoryRecord> r = collector.Flush();
  if (c.taken.empty()) {
    EXPECT_EQ(r, nullptr);
    return;
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->firstSector, kSector);
  EXPECT_TRUE(r->live.empty());
  ASSERT_EQ(r->deleted.size(), c.taken.size());
  for (size_t i = 0; i < c.taken.size(); ++i) {
    EXPECT_EQ(r->deleted[i].name, c.taken[i]);
    EXPECT_EQ(r->deleted[i].location, kSector);
    EXPECT_EQ(r->deleted[i].inUse, 0);
  }
  EXPECT_EQ(r->deleted[0].dataLength, c.taken[0] == "second.bin" ? 100u : 3000u);
}

INSTANTIATE_TEST_SUITE_P(Sectors, ExfatLateSets, ::testing::ValuesIn(Cases()), CaseName<LateCase>);

// The record stays open: the sectors after, whose entries go on from the taken sets, join it.
TEST(ExfatLateSetsRecord, TheFollowingSectorsEntriesJoinTheRecord) {
  CExFatDirectoryCollector collector;
  collector.Init(9, kExFatMaxClusterShift, uint64_t{1} << 20);
  std::vector<uint8_t> b = TextSectors();
  Place(&b, 13, EntrySet("removed tree file.txt", 700, 3000, true));
  std::vector<uint8_t> next(3 * 512, 0);
  Place(&next, 0, EntrySet("next sector.dat", 702, 5000, true));
  ASSERT_TRUE(collector.TakeLateSets(kSector, b.data(), b.size()));
  collector.ParseSector(kSector + 1, next.data(), next.size());
  std::unique_ptr<CExFatDirectoryRecord> r = collector.Flush();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->firstSector, kSector);
  ASSERT_EQ(r->deleted.size(), 2u);
  EXPECT_EQ(r->deleted[1].name, "next sector.dat");
  EXPECT_EQ(r->deleted[1].location, kSector + 1);
}

// A set the late sector's end cuts, whose rest is not in the sectors after (the folder's next
// cluster lies elsewhere), is kept as a split head: the sector that begins with its rest completes
// it by its checksum, and the file is listed where its file entry lies. The late record marks that
// its first sector's start is no folder's.
TEST(ExfatLateSetsRecord, ASetCutAtTheSectorsEndIsJoinedToItsRestElsewhere) {
  CExFatDirectoryCollector collector;
  collector.Init(9, kExFatMaxClusterShift, uint64_t{1} << 20);
  const std::vector<uint8_t> cut = EntrySet("removed tree file.txt", 700, 3000, true);
  std::vector<uint8_t> b = TextSectors();
  Place(&b, 9, EntrySet("second.bin", 701, 100, true));
  // The file entry in the last slot; the stream and name entries went to the folder's next
  // cluster, and the text after it is a later file's.
  std::memcpy(b.data() + 15 * kExFatEntrySize, cut.data(), kExFatEntrySize);
  ASSERT_TRUE(collector.TakeLateSets(kSector, b.data(), b.size()));
  std::unique_ptr<CExFatDirectoryRecord> late = collector.Flush();
  ASSERT_NE(late, nullptr);
  EXPECT_NE(late->flags & kExFatRecLateStart, 0u);
  EXPECT_NE(late->flags & kExFatRecSplitHead, 0u);
  ASSERT_EQ(late->deleted.size(), 1u);
  EXPECT_EQ(late->deleted[0].name, "second.bin");

  const uint64_t restSector = kSector + 300;
  std::vector<uint8_t> rest(3 * 512, 0);
  std::memcpy(rest.data(), cut.data() + kExFatEntrySize, cut.size() - kExFatEntrySize);
  Place(&rest, static_cast<uint32_t>(cut.size() / kExFatEntrySize) - 1,
        EntrySet("after the rest.dat", 703, 50, true));
  collector.ParseSector(restSector, rest.data(), rest.size());
  std::unique_ptr<CExFatDirectoryRecord> r = collector.Flush();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags & kExFatRecLateStart, 0u);
  EXPECT_EQ(collector.HeadOf(restSector), kSector);
  const ExFatFileRecord* joined = nullptr;
  for (const ExFatFileRecord& f : r->deleted)
    if (f.name == "removed tree file.txt") joined = &f;
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->location, kSector);
  EXPECT_EQ(joined->firstCluster, 700u);
  EXPECT_EQ(joined->dataLength, 3000u);
}

// A later file's last piece over a removed folder's start may cut a set's file entry and leave its
// stream and name entries: that rest names the clusters the set's file held, and is kept as a
// headless claim where it is sound. It may end at the sector's end or run on into the sectors
// after, up to the file entry of the folder's next set; anything less sure is nothing.
struct RestCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t avail;
  bool kept;
};

void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

// The set's entries after its file entry: what a later file's bytes over that entry leave.
std::vector<uint8_t> Rest(const std::vector<uint8_t>& set) {
  return std::vector<uint8_t>(set.begin() + kExFatEntrySize, set.end());
}

std::vector<RestCase> RestCases() {
  // 49 letters: a stream and four name entries after the file entry.
  const std::vector<uint8_t> cut =
      Rest(EntrySet("a removed file with a longer name, number 121.dat", 700, 3000, true));
  const std::vector<uint8_t> next =
      EntrySet("a removed file with a longer name, number 122.dat", 701, 200, true);
  std::vector<RestCase> cases;
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 11, cut);
    cases.push_back({"a rest ending at the sector's end kept", b, b.size(), true});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 14, cut);
    Place(&b, 19, next);
    cases.push_back({"a rest running on to the next sector's set kept", b, b.size(), true});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 15, cut);
    Place(&b, 20, next);
    cases.push_back({"a rest whose stream entry is the sector's last kept", b, b.size(), true});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 14, cut);
    Place(&b, 19, next);
    cases.push_back({"a rest running past the bytes that can be read refused", b, 512, false});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 14, cut);
    std::memset(b.data() + 19 * kExFatEntrySize, 0, b.size() - 19 * kExFatEntrySize);
    cases.push_back({"a rest running on with no set after it refused", b, b.size(), false});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 13, cut);
    // One name entry more than the stream entry's name length needs.
    Place(&b, 18, std::vector<uint8_t>(cut.end() - kExFatEntrySize, cut.end()));
    Place(&b, 19, next);
    cases.push_back(
        {"a rest with more name entries than its name needs refused", b, b.size(), false});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    // The stream entry cut too: name entries alone name no cluster.
    Place(&b, 15, std::vector<uint8_t>(cut.begin() + kExFatEntrySize, cut.end()));
    Place(&b, 19, next);
    cases.push_back({"a rest of name entries alone refused", b, b.size(), false});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 16, cut);
    Place(&b, 21, next);
    cases.push_back(
        {"a rest beginning in the next sector left to that sector", b, b.size(), false});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    std::vector<uint8_t> live = cut;
    live[3 * kExFatEntrySize] = kExFatEntryName;
    Place(&b, 14, live);
    Place(&b, 19, next);
    cases.push_back({"a rest with a name entry in use refused", b, b.size(), false});
  }
  {
    std::vector<uint8_t> b = TextSectors();
    Place(&b, 14, cut);
    Place(&b, 19, next);
    b[19 * kExFatEntrySize + 1] = 0;  // a file entry that counts no stream
    cases.push_back({"a rest followed by a file entry that fails refused", b, b.size(), false});
  }
  {
    // Deleted name entries over all three sectors, and nothing else.
    std::vector<uint8_t> b(3 * 512, 0);
    for (size_t at = 0; at < b.size(); at += kExFatEntrySize) b[at] = kExFatEntryName & 0x7F;
    cases.push_back({"name entries alone over every sector refused", b, b.size(), false});
  }
  return cases;
}

class ExfatLateSetRests : public ::testing::TestWithParam<RestCase> {};

TEST_P(ExfatLateSetRests, ASoundRestsStreamEntryIsKeptAsAHeadlessClaim) {
  const RestCase& c = GetParam();
  CExFatDirectoryCollector collector;
  collector.Init(9, kExFatMaxClusterShift, uint64_t{1} << 20);
  collector.TakeLateSets(kSector, c.bytes.data(), c.avail);
  collector.Flush();
  const std::vector<ExFatCutHead> heads = collector.UnjoinedFileHeads();
  if (!c.kept) {
    EXPECT_TRUE(heads.empty());
    return;
  }
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].headless);
  EXPECT_EQ(heads[0].recordSector, kSector);
  EXPECT_EQ(heads[0].record.firstCluster, 700u);
  EXPECT_EQ(heads[0].record.dataLength, 3000u);
  EXPECT_EQ(heads[0].record.inUse, 0);
}

INSTANTIATE_TEST_SUITE_P(Sectors, ExfatLateSetRests, ::testing::ValuesIn(RestCases()),
                         CaseName<RestCase>);

}  // namespace
