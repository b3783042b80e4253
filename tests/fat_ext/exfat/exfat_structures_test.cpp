// The exFAT readers: boot sectors made by mkfs.exfat and mutated one rule at a time, the entry
// sets the driver wrote, names, timestamps and the label finder.
#include <gtest/gtest.h>

#include <map>

#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "platform/FileTime.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"

namespace nvk::test::exfat {
namespace {

struct BootGeometry {
  const char* name;
  uint32_t clusterBytes;
  uint32_t sectorSize;
};

// The shift from sector to cluster runs from 0 (512-byte clusters on 512-byte sectors, 4 KiB on
// 4096) up to 11 (1 MiB on 512), so both sector sizes and a cluster of one sector are covered.
const BootGeometry kBootGeometries[] = {
    {"Cluster512", 512, 512}, {"Cluster4K", 4096, 512}, {"Cluster32K", 32768, 512},
    {"Cluster1M", 1048576, 512}, {"Sector4096Cluster4K", 4096, 4096}, {"Sector4096Cluster64K", 65536, 4096},
};

// Takes the number after the first colon that follows the key's first occurrence, so a key must be
// long enough not to match an earlier line. Base 0 lets stoull read decimal and 0x-prefixed values
// alike.
uint64_t DumpField(const std::string& dump, const std::string& key) {
  const size_t at = dump.find(key);
  if (at == std::string::npos) throw KitError("dump.exfat has no " + key);
  const size_t colon = dump.find(':', at);
  return std::stoull(dump.substr(colon + 1), nullptr, 0);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ExfatBootSector, ToolGeometriesAndOneMutationPerRule) {
  for (const BootGeometry& geo : kBootGeometries) {
    SCOPED_TRACE(geo.name);
    ExfatOptions o;
    o.sizeBytes = geo.clusterBytes >= 65536 ? 128 * kMiB : 32 * kMiB;
    o.extraArgs = {"-c", std::to_string(geo.clusterBytes)};
    o.sectorSize = geo.sectorSize;
    const KitImage kit = MakeExfat(o);
    const std::string raw = ReadFileBytes(kit.path, 0, geo.sectorSize);
    const std::vector<uint8_t> sector(raw.begin(), raw.end());
    ASSERT_TRUE(CExFatBootSector::IsValid(sector.data(), geo.sectorSize));
    // The sector shift stored in the boot sector has to agree with the device's sector size, so
    // the same bytes are refused when the other size is passed.
    EXPECT_FALSE(CExFatBootSector::IsValid(sector.data(), geo.sectorSize == 512 ? 4096 : 512));
    const std::string dump = ToolOutput({"dump.exfat", kit.path});
    const CExFatBootSector bs(sector.data());
    EXPECT_EQ(bs.GetVolumeLength(), DumpField(dump, "Volume Length(sectors)"));
    EXPECT_EQ(bs.GetFatOffset(), DumpField(dump, "FAT Offset(sector offset)"));
    EXPECT_EQ(bs.GetFatLength(), DumpField(dump, "FAT Length(sectors)"));
    EXPECT_EQ(bs.GetClusterHeapOffset(), DumpField(dump, "Cluster Heap Offset (sector offset)"));
    EXPECT_EQ(bs.GetClusterCount(), DumpField(dump, "Cluster Count"));
    EXPECT_EQ(bs.GetRootDirectoryCluster(), DumpField(dump, "Root Cluster (cluster offset)"));
    // The tool prints shifts while the getters return counts: 9 stands for 512 bytes, and a
    // cluster shift of 3 for 8 sectors.
    EXPECT_EQ(bs.GetBytesPerSector(), 1u << DumpField(dump, "Sector Size Bits"));
    EXPECT_EQ(bs.GetSectorsPerCluster(), 1u << DumpField(dump, "Sector per Cluster bits"));
    EXPECT_EQ(bs.GetBytesPerSector(), geo.sectorSize);
    EXPECT_EQ(bs.GetSectorsPerCluster() * geo.sectorSize, geo.clusterBytes);
    EXPECT_EQ(bs.GetNumberOfFats(), 1u);

    struct Mutation {
      const char* rule;
      std::function<void(uint8_t*)> apply;
      bool valid;
    };
    // These come from the untouched sector, and the lambdas below capture them and bs by
    // reference. A row therefore computes its limit from the original geometry, not from the copy
    // it is changing.
    const uint64_t volume = bs.GetVolumeLength();
    const uint32_t heap = static_cast<uint32_t>(bs.GetClusterHeapOffset());
    const uint32_t spcShift = sector[109];
    // Limits come in pairs where possible: a FAT length of heap minus FAT offset is accepted, one
    // sector more is not. The wrap row needs a sum wider than 32 bits: with a FAT offset of 128,
    // adding 0xFFFFFFF0 would wrap to 112 and seem to end before the heap.
    const Mutation mutations[] = {
        {"signature", [](uint8_t* s) { s[510] = 0x56; }, false},
        {"OEM name", [](uint8_t* s) { s[7] = 'X'; }, false},
        {"must-be-zero area, first byte", [](uint8_t* s) { s[11] = 1; }, false},
        {"must-be-zero area, last byte", [](uint8_t* s) { s[63] = 1; }, false},
        {"sector shift below 9", [](uint8_t* s) { s[108] = 8; }, false},
        {"sector shift above 12", [](uint8_t* s) { s[108] = 13; }, false},
        {"cluster shift sum 26", [](uint8_t* s) { s[109] = static_cast<uint8_t>(26 - s[108]); }, false},
        {"no FAT", [](uint8_t* s) { s[110] = 0; }, false},
        {"three FATs", [](uint8_t* s) { s[110] = 3; }, false},
        {"two FATs", [](uint8_t* s) { s[110] = 2; }, true},
        {"FAT length 0", [](uint8_t* s) { PutLe32(s + 84, 0); }, false},
        {"heap offset 0", [](uint8_t* s) { PutLe32(s + 88, 0); }, false},
        {"FAT offset 0", [](uint8_t* s) { PutLe32(s + 80, 0); }, false},
        {"volume length 0", [](uint8_t* s) { PutLe64(s + 72, 0); }, false},
        {"cluster count 0", [](uint8_t* s) { PutLe32(s + 92, 0); }, false},
        {"root cluster 1", [](uint8_t* s) { PutLe32(s + 96, 1); }, false},
        {"FAT ends at the heap", [&](uint8_t* s) { PutLe32(s + 84, heap - bs.GetFatOffset()); }, true},
        {"FAT ends past the heap", [&](uint8_t* s) { PutLe32(s + 84, heap - bs.GetFatOffset() + 1); }, false},
        {"FAT end wraps 32 bits", [](uint8_t* s) { PutLe32(s + 84, 0xFFFFFFF0u); }, false},
        {"FAT offset past the volume", [&](uint8_t* s) { PutLe32(s + 80, static_cast<uint32_t>(volume + 1)); }, false},
        {"last cluster starts at the end",
         [&](uint8_t* s) {
           // The accepted limit is the last cluster's first sector, not its end. With a heap at
           // 256, 200 clusters and a shift of 3, that is 256 + 199 * 8 = 1848: a volume length of
           // 1848 passes and 1847 fails. The widening to 64 bits comes before the shift, so large
           // counts lose no bits.
           PutLe64(s + 72, heap + (uint64_t{bs.GetClusterCount() - 1} << spcShift));
         },
         true},
        {"last cluster starts one sector past the end",
         [&](uint8_t* s) {
           PutLe64(s + 72, heap + (uint64_t{bs.GetClusterCount() - 1} << spcShift) - 1);
         },
         false},
    };
    for (const Mutation& m : mutations) {
      // A fresh copy for each row keeps one change from adding to the next, so a refusal belongs
      // to the named rule alone.
      std::vector<uint8_t> copy = sector;
      m.apply(copy.data());
      EXPECT_EQ(CExFatBootSector::IsValid(copy.data(), geo.sectorSize), m.valid) << m.rule;
    }
  }
}

// Built by hand to reach the largest cluster: shifts 9 + 16 = 25 make 32 MiB, the last sum
// accepted.
TEST(ExfatBootSector, ShiftLimits) {
  std::vector<uint8_t> s(512, 0);
  std::memcpy(&s[3], "EXFAT   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  // The volume must be long enough for the last cluster, or that rule would refuse the sector
  // first: 256 + 199 * 65536 = 13041920 sectors, below 2^24 = 16777216. The FAT below, 128 + 128,
  // ends exactly at the heap.
  PutLe64(&s[72], 1u << 24);
  PutLe32(&s[80], 128);
  PutLe32(&s[84], 128);
  PutLe32(&s[88], 256);
  PutLe32(&s[92], 200);
  PutLe32(&s[96], 4);
  s[110] = 1;
  s[108] = 9;
  s[109] = 16;
  EXPECT_TRUE(CExFatBootSector::IsValid(s.data(), 512)) << "shift sum 25";
  EXPECT_FALSE(CExFatBootSector::IsValid(s.data(), 4096)) << "512-byte sectors on a 4096-byte device";
  // The sector size passed next is 1024 to agree with this shift, which leaves the sum of 26 as
  // the reason for the refusal.
  s[108] = 10;
  EXPECT_FALSE(CExFatBootSector::IsValid(s.data(), 1024)) << "shift sum 26";
  EXPECT_FALSE(CExFatBootSector::IsValid(nullptr, 512));
}

// Checks the entry validators and the checksum against sets found by walking real images, then
// matches those sets by path with the manifest of what was created and deleted.
TEST(ExfatEntries, EverySetTheDriverWroteValidatesAndItsChecksumMatches) {
  for (const ExfatCase& k : ExfatVolumeCases()) {
    SCOPED_TRACE(k.name);
    const KitImage kit = ExfatCaseVolume(k);
    const std::vector<uint8_t> image = fat::ReadImage(kit.path);
    const ExfatGeometry g(image);
    const uint32_t sectorShift = IntegerLog2(g.ss);
    const uint32_t clusterShift = IntegerLog2(g.ClusterBytes());
    const uint64_t sectors = image.size() / g.ss;
    const std::vector<ImageSet> sets = WalkImageSets(image);
    // byPath below points into this vector, so it must stay alive and unchanged until the manifest
    // loop is done.
    std::map<std::string, const ImageSet*> byPath;
    size_t deletedOnlyByTheRule = 0;
    for (const ImageSet& set : sets) {
      SCOPED_TRACE(set.path);
      byPath[set.path] = &set;
      const uint8_t* p = set.bytes.data();
      // The validators take an entry from its second byte, past the type byte. That byte differs
      // between live and deleted entries, so the same check serves both. The stream entry is the
      // set's second, hence 32 + 1.
      EXPECT_TRUE(IsValidExFatFileEntry(p + 1));
      EXPECT_TRUE(IsValidExFatStreamEntry(p + 33, sectorShift, clusterShift, sectors));
      // Name entries start with the third entry: a set of 128 bytes has them at 64 and 96.
      for (size_t e = 64; e < set.bytes.size(); e += 32) EXPECT_TRUE(IsValidExFatNameEntry(p + e + 1));
      const uint16_t stored = static_cast<uint16_t>(p[2] | (p[3] << 8));
      EXPECT_TRUE(ExFatEntrySetChecksumMatches(p, set.bytes.size(), stored));
      if (!set.inUse) {
        // Deleting clears the in-use bit of the type bytes but leaves the stored checksum as it
        // was. The plain sum over the deleted bytes no longer agrees, so the matching function has
        // to allow for the cleared bit.
        EXPECT_NE(ExFatEntrySetChecksum(p, set.bytes.size()), stored);
        ++deletedOnlyByTheRule;
      }
    }
    // Guards against a volume with too few deleted sets, where the branch above would prove
    // little.
    EXPECT_GT(deletedOnlyByTheRule, 10u);
    for (const ManifestEntry& e : kit.manifest.entries) {
      auto it = byPath.find(e.path);
      ASSERT_NE(it, byPath.end()) << e.path;
      EXPECT_EQ(it->second->inUse, !e.deleted) << e.path;
      EXPECT_EQ(it->second->directory, e.directory) << e.path;
      // A directory's data length is the space allocated to it, so sizes are compared for files
      // alone.
      if (!e.directory) {
        EXPECT_EQ(it->second->dataLength, e.size) << e.path;
      }
    }
  }
}

TEST(ExfatEntries, NameAndLabelCharacters) {
  struct Row {
    uint16_t unit;
    bool allowed;
  };
  // The unit is judged as 16 bits: 0xFF is refused and 0x100 accepted. Half a surrogate pair
  // passes, since its other half may lie in the next name entry.
  for (const Row& r : {Row{0x19, false}, Row{0x1A, true}, Row{0x1F, true}, Row{'"', false}, Row{'*', false},
                       Row{'/', false}, Row{':', false}, Row{'<', false}, Row{'>', false}, Row{'?', false},
                       Row{'\\', false}, Row{'|', false}, Row{0x7F, true}, Row{0xFE, true}, Row{0xFF, false},
                       Row{0x100, true}, Row{0xD83D, true}, Row{'A', true}}) {
    SCOPED_TRACE(r.unit);
    uint8_t name[32] = {0x41, 0};
    // A good first character leaves the unit in second place to decide the result; an empty first
    // character is refused by itself, as checked below.
    name[2] = 'x';
    name[4] = static_cast<uint8_t>(r.unit);
    name[5] = static_cast<uint8_t>(r.unit >> 8);
    EXPECT_EQ(IsValidExFatNameEntry(name + 1), r.allowed);
    uint8_t label[32] = {0x83, 2, 'x', 0, static_cast<uint8_t>(r.unit), static_cast<uint8_t>(r.unit >> 8)};
    EXPECT_EQ(IsValidExFatLabelEntry(label + 1), r.allowed);
  }
  uint8_t name[32] = {0x41, 0};
  EXPECT_FALSE(IsValidExFatNameEntry(name + 1)) << "empty first character";
  name[1] = 1;
  name[2] = 'x';
  EXPECT_FALSE(IsValidExFatNameEntry(name + 1)) << "flags set";
}

TEST(ExfatEntries, LabelFinder) {
  std::vector<uint8_t> dir(4 * 32, 0);
  // Room for eleven characters and the terminating zero. The fill of # shows whether the finder
  // wrote anything.
  char16_t label[12];
  for (char16_t& c : label) c = u'#';
  EXPECT_TRUE(FindExFatVolumeLabel(dir.data(), dir.size(), label, 12, 9, 12, 1000)) << "end at once";
  EXPECT_EQ(label[0], u'#');
  dir[0] = 0x83;  // count 0: valid, label untouched
  dir[32] = 0x83;
  dir[33] = 3;
  const char16_t text[] = u"Déf";
  // A label entry holds its count in byte 1 and its UTF-16 units, low byte first, from byte 2, so
  // the second entry's text starts at 32 + 2.
  for (int i = 0; i < 3; ++i) {
    dir[34 + 2 * i] = static_cast<uint8_t>(text[i]);
    dir[35 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
  }
  EXPECT_TRUE(FindExFatVolumeLabel(dir.data(), dir.size(), label, 12, 9, 12, 1000));
  EXPECT_EQ(std::u16string(label), u"Déf");
  dir[64] = 0x83;
  dir[65] = 12;  // too long: ends the walk, the earlier label stands
  EXPECT_TRUE(FindExFatVolumeLabel(dir.data(), dir.size(), label, 12, 9, 12, 1000));
  EXPECT_EQ(std::u16string(label), u"Déf");
  dir[64] = 0x81;  // bitmap at cluster 2 of 4 KiB, fine; then every entry recognised
  dir[65] = 0;
  PutLe32(&dir[64 + 20], 2);
  PutLe64(&dir[64 + 24], 4096);
  dir[96] = 0x03;  // a deleted label counts too
  dir[97] = 1;
  dir[98] = 'Z';
  // The result is true when the walk meets an end or an entry it does not accept, and false when
  // it gets through the whole buffer. The later label replaces the earlier one.
  EXPECT_FALSE(FindExFatVolumeLabel(dir.data(), dir.size(), label, 12, 9, 12, 1000));
  EXPECT_EQ(std::u16string(label), u"Z");
}

TEST(ExfatEntries, StreamAndSystemEntryLimits) {
  struct Row {
    const char* what;
    uint32_t first;
    uint64_t length;
    bool noFatChain;
    bool valid;
  };
  // 512-byte sectors, 4 KiB clusters, a device of 1000 sectors.
  for (const Row& r : {Row{"first cluster 1", 1, 10, false, false}, Row{"first 0 with data", 0, 4000, false, true},
                       Row{"first 0, length past the device", 0, 512000, false, false},
                       Row{"last data cluster", 0xFFFFFFF6, 0, false, true},
                       Row{"bad-cluster mark", 0xFFFFFFF7, 0, false, false},
                       Row{"contiguous run reaching the marks", 0xFFFFFFF5, 4096, true, false},
                       Row{"contiguous run below the marks", 0xFFFFFFF4, 4095, true, true},
                       Row{"chained: run length not checked", 0xFFFFFFF5, 4096, false, true}}) {
    SCOPED_TRACE(r.what);
    // Bit 0 says that clusters may be allocated, bit 1 that the run is contiguous and the FAT is
    // not used for it.
    uint8_t e[32] = {0xC0, static_cast<uint8_t>(r.noFatChain ? 3 : 1)};
    PutLe32(e + 20, r.first);
    PutLe64(e + 24, r.length);
    // The valid data length equals the data length, so it cannot be what gets a row refused.
    PutLe64(e + 8, r.length);
    EXPECT_EQ(IsValidExFatStreamEntry(e + 1, 9, 12, 1000), r.valid);
  }
  uint8_t e[32] = {0xC0, 1};
  e[2] = 1;
  EXPECT_FALSE(IsValidExFatStreamEntry(e + 1, 9, 12, 1000)) << "reserved byte";
  uint8_t b[32] = {0x81};
  PutLe32(b + 20, 2);
  PutLe64(b + 24, 4096);
  EXPECT_TRUE(IsValidExFatBitmapEntry(b + 1, 9, 12, 1000));
  b[5] = 1;
  EXPECT_FALSE(IsValidExFatBitmapEntry(b + 1, 9, 12, 1000));
  uint8_t u[32] = {0x82};
  PutLe32(u + 4, 0xE619D30D);  // the checksum is not checked
  PutLe32(u + 20, 3);
  PutLe64(u + 24, 5836);
  EXPECT_TRUE(IsValidExFatUpcaseEntry(u + 1, 9, 12, 1000));
  // Unlike a stream entry, which may have first cluster 0, the up-case table must state where it
  // lies.
  PutLe32(u + 20, 0);
  EXPECT_FALSE(IsValidExFatUpcaseEntry(u + 1, 9, 12, 1000));
}

TEST(ExfatEntries, TimestampsAndNames) {
  // Packs the fields as DOS does, with seconds in steps of two: s2 = 4 means 8 seconds and 29
  // means 58.
  auto ts = [](uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s2) {
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | s2;
  };
  struct Row {
    uint32_t value;
    bool valid;
  };
  // The bad values still fit their bit fields (month 13 in four bits, minute 60 in six), so none
  // spills into a neighbour and the range check itself is tested.
  for (const Row& r : {Row{ts(2021, 3, 4, 5, 6, 4), true}, Row{ts(2021, 0, 4, 5, 6, 4), false},
                       Row{ts(2021, 13, 4, 5, 6, 4), false}, Row{ts(2021, 3, 0, 5, 6, 4), false},
                       Row{ts(2021, 3, 31, 23, 59, 29), true}, Row{ts(2021, 3, 4, 24, 6, 4), false},
                       Row{ts(2021, 3, 4, 5, 60, 4), false}, Row{ts(2021, 3, 4, 5, 6, 30), false}}) {
    EXPECT_EQ(IsValidDosTimestamp(r.value), r.valid) << std::hex << r.value;
  }
  int64_t seconds = 0;
  uint32_t ns = 0;
  nvk::time::FileTimeToUnix(DosTimestampToFileTime(ts(2021, 3, 4, 5, 6, 4)), &seconds, &ns);
  // This is 2021-03-04 05:06:08 read as UTC, with no local offset applied.
  EXPECT_EQ(seconds, 1614834368);
  EXPECT_EQ(DosTimestampToFileTime(ts(2021, 13, 4, 5, 6, 4)), 0u);

  // Fourteen letters put the surrogate pair at units 14 and 15, across the border between two name
  // entries of 15 units, so a name has to be joined before it is converted.
  const char16_t emoji[] = u"abcdefghijklmn\U0001F600";
  EXPECT_EQ(ExFatNameToUtf8(emoji, 16), "abcdefghijklmn\xF0\x9F\x98\x80");
  const char16_t lone[] = {u'a', 0xD83D, u'b', 0, u'c'};
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(ExFatNameToUtf8(lone, 5), "a\xEF\xBF\xBD" "b") << "unpaired surrogate, stop at 0";
  // Zero has no logarithm and gives 0, the same as 1; other values round down.
  EXPECT_EQ(IntegerLog2(0), 0u);
  EXPECT_EQ(IntegerLog2(1), 0u);
  EXPECT_EQ(IntegerLog2(4096), 12u);
  EXPECT_EQ(IntegerLog2(4097), 12u);
}

}  // namespace
}  // namespace nvk::test::exfat
