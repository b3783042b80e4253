// Damaged boot sectors, FATs and folders of real volumes: each scan ends with a code or a
// listing, never a crash or a hang; recovering what a damaged volume shows leaves the source as
// it was and writes nothing outside the target folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "fat_ext/fat/FATBootSector.h"
#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/VolumeKit.h"

namespace nvk::test::fat {
namespace {

// The positions are counted in sectors of ss bytes, so each use multiplies by ss to get a byte
// offset.
struct Layout {
  uint32_t ss, fatStart, spf, spc;
  uint64_t dataStart;
  int kind;
};

// Must be given the clean image, since the patches may wipe the fields read here. dataStart counts
// two FAT copies plus the fixed root folder at 32 bytes an entry: 512 entries on 512-byte sectors
// add 32 sectors. FAT32 has no fixed root and adds none, so there dataStart is where cluster 2
// begins.
Layout LayoutOf(const std::vector<uint8_t>& image, uint32_t ss) {
  const CFATBootSector boot(image.data(), ss);
  Layout l{ss, boot.GetFATOffset(), boot.GetSectorsPerFAT(), boot.GetSectorsPerCluster(), 0, boot.GetFATType()};
  l.dataStart = l.fatStart + 2ull * l.spf + boot.GetRootEntryCount() * 32 / ss;
  return l;
}

// Little-endian, as FAT stores its numbers: 3000 (0x0BB8) becomes B8 0B 00 00. There is no bounds
// check, so all four bytes must lie inside the image.
void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Keeps the paths without their nodes, so the listings of two separate scans can be compared.
std::set<std::string> Paths(const ScanResult& scan) {
  std::set<std::string> out;
  for (const auto& [path, listed] : scan.byPath) out.insert(path);
  return out;
}

uint32_t TypeOf(int kind) { return kind == kFatKind12 ? kFsFAT12 : kind == kFatKind16 ? kFsFAT16 : kFsFAT32; }

TEST(FatDamage, BootSectorAndTableCases) {
  struct Case {
    const char* what;
    FatKitCase kit;
    void (*patch)(std::vector<uint8_t>&, const Layout&);
    uint32_t result;
    // False only means that the listing is not compared; it does not demand a different one.
    bool sameListing;
    int copyInUse;  // -1: not checked
  } cases[] = {
      {"FAT32 sector 0 zeroed: the backup at 6", FatKitCase::Fat32,
       [](std::vector<uint8_t>& b, const Layout& l) { std::memset(b.data(), 0, l.ss); }, 0, true, 1},
      {"FAT16 sector 0 zeroed", FatKitCase::Fat16,
       [](std::vector<uint8_t>& b, const Layout& l) { std::memset(b.data(), 0, l.ss); }, kFatQuickNoBootSector, false, -1},
      {"FAT16 FATs larger than the volume", FatKitCase::Fat16,
       [](std::vector<uint8_t>& b, const Layout&) { b[22] = 0xFF; b[23] = 0x7F; }, kFatQuickNoBootSector, false, -1},
      {"FAT16 dirty in both copies", FatKitCase::Fat16,
       [](std::vector<uint8_t>& b, const Layout& l) {
         // The top bit of FAT16's entry 1 says the volume was closed properly. The entry takes
         // bytes 2 and 3 of the FAT, so the bit is 0x80 of byte 3, and clearing it marks the
         // volume dirty.
         for (uint32_t copy = 0; copy < 2; ++copy) b[(l.fatStart + copy * l.spf) * l.ss + 3] &= 0x7F;
       }, 0, true, 1},
      {"FAT32 dirty in both copies", FatKitCase::Fat32,
       [](std::vector<uint8_t>& b, const Layout& l) {
         // On FAT32 the same flag is bit 27 of entry 1, which takes bytes 4 to 7: bit 3 of byte 7,
         // cleared by the mask 0xF7.
         for (uint32_t copy = 0; copy < 2; ++copy) b[(l.fatStart + copy * l.spf) * l.ss + 7] &= 0xF7;
       }, 0, true, 1},
      {"FAT32 loop in copy 1 only", FatKitCase::Fat32,
       [](std::vector<uint8_t>& b, const Layout& l) { Put32(b, l.fatStart * l.ss + 4 * 3000, 3000); }, 0, true, 2},
      {"FAT32 loop in both copies", FatKitCase::Fat32,
       [](std::vector<uint8_t>& b, const Layout& l) {
         // Entry 3000, 12000 bytes into each copy, names itself as the next cluster. With the loop
         // in both copies neither is left sound, and the case expects fatCopyInUse 0, where a loop
         // in the first copy alone expects 2.
         for (uint32_t copy = 0; copy < 2; ++copy) Put32(b, (l.fatStart + copy * l.spf) * l.ss + 4 * 3000, 3000);
       }, 0, false, 0},
      {"FAT16 loop in both copies", FatKitCase::Fat16S4,
       [](std::vector<uint8_t>& b, const Layout& l) {
         for (uint32_t copy = 0; copy < 2; ++copy) {
           // 0x0384 is 900, so the two-byte entry of cluster 900 points to itself.
           b[(l.fatStart + copy * l.spf) * l.ss + 2 * 900] = 0x84;
           b[(l.fatStart + copy * l.spf) * l.ss + 2 * 900 + 1] = 0x03;
         }
       }, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KitImage kit = FatKitImage(c.kit);
    const uint32_t ss = FatKitOptions(c.kit).sectorSize;
    std::vector<uint8_t> image = ReadImage(kit.path);
    // Taken before the patch, because some cases zero the very sector it is read from.
    const Layout layout = LayoutOf(image, ss);
    CMemoryStorageDevice clean(image, ss);  // a copy: the image is patched below
    // The scan of the undamaged volume must succeed, or comparing listings with it would prove
    // nothing.
    auto reference = RunDeletedScan(&clean, TypeOf(layout.kind));
    ASSERT_EQ(reference->result, 0u);
    c.patch(image, layout);
    CMemoryStorageDevice damaged(std::move(image), ss);
    // The file system type still comes from the clean layout, so the scan is asked for the right
    // type even when the boot sector no longer shows it.
    auto scan = RunDeletedScan(&damaged, TypeOf(layout.kind));
    EXPECT_EQ(scan->result, c.result);
    if (c.result == kFatQuickNoBootSector) {
      EXPECT_TRUE(scan->byPath.empty());
    }
    if (c.sameListing) {
      EXPECT_EQ(Paths(*scan), Paths(*reference));
    }
    if (c.copyInUse >= 0 && scan->Search() != nullptr) {
      EXPECT_EQ(scan->Search()->GetStats().fatCopyInUse, c.copyInUse);
    }
  }
}

TEST(FatDamage, CraftedFields) {
  const KitImage kit = FatKitImage(FatKitCase::Fat32);
  const std::vector<uint8_t> image = ReadImage(kit.path);
  const Layout l = LayoutOf(image, 512);
  struct Case {
    const char* what;
    // The root-cluster cases change the field at byte 44 both in sector 0 and in the backup at
    // sector 6 (3072 + 44 = 3116), so the backup cannot supply a good value.
    void (*patch)(std::vector<uint8_t>&, const Layout&);
    uint32_t result;
  } cases[] = {
      {"root cluster 0", [](std::vector<uint8_t>& b, const Layout&) { Put32(b, 44, 0), Put32(b, 6 * 512 + 44, 0); },
       kFatQuickRootUnreadable},
      {"root cluster 1", [](std::vector<uint8_t>& b, const Layout&) { Put32(b, 44, 1), Put32(b, 6 * 512 + 44, 1); },
       kFatQuickRootUnreadable},
      {"root cluster past the end",
       [](std::vector<uint8_t>& b, const Layout&) { Put32(b, 44, 0x0FFFFFF0), Put32(b, 6 * 512 + 44, 0x0FFFFFF0); },
       kFatQuickRootUnreadable},
      {"every root entry at cluster 0xFFFFFFFF",
       [](std::vector<uint8_t>& b, const Layout& l) {
         // Covers the 16 entries of the data area's first sector. Bytes 20-21 and 26-27 are the
         // high and low halves of an entry's first cluster, so each entry ends up naming
         // 0xFFFFFFFF, and the scan must still finish with 0.
         for (uint64_t at = l.dataStart * 512; at < l.dataStart * 512 + 512; at += 32) {
           b[at + 20] = b[at + 21] = b[at + 26] = b[at + 27] = 0xFF;
         }
       },
       0},
      {"a cluster of dot entries as the root",
       [](std::vector<uint8_t>& b, const Layout& l) {
         // Starts at byte 64, leaving the sector's first two entries alone and turning the other
         // 14 into dot entries.
         for (uint64_t at = l.dataStart * 512 + 64; at < l.dataStart * 512 + 512; at += 32) {
           std::memcpy(&b[at], ".          ", 11);
           // The folder attribute makes each one look like a real "." folder, while its cluster
           // field keeps the value it had.
           b[at + 11] = 0x10;
         }
       },
       0},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy, so the damage of one does not reach the next.
    std::vector<uint8_t> copy = image;
    c.patch(copy, l);
    CMemoryStorageDevice device(std::move(copy), 512);
    auto scan = RunDeletedScan(&device, kFsFAT32);
    EXPECT_EQ(scan->result, c.result) << c.what;
  }
  // Buffers follow the device's sector size: an 8192-byte-sector device refuses the volume.
  CMemoryStorageDevice wide(image, 8192);
  EXPECT_EQ(RunDeletedScan(&wide, kFsFAT32)->result, kFatQuickNoBootSector);
}

TEST(FatDamage, StoppingMidWalkKeepsWhatWasReported) {
  const KitImage kit = FatKitImage(FatKitCase::Fat32);
  CMemoryStorageDevice device(ReadImage(kit.path), 512);
  // The extra argument ends this walk early, so the result must be the stop code, while the
  // entries counted up to then stay in the statistics.
  auto scan = RunDeletedScan(&device, kFsFAT32, 6);
  EXPECT_EQ(scan->result, kFatQuickStopped);
  ASSERT_NE(scan->Search(), nullptr);
  EXPECT_GT(scan->Search()->GetStats().entriesReported, 0u);
}

// Byte flips over the boot sector, the head of the first FAT and the first folder clusters:
// every run ends, within a generous time.
TEST(FatDamage, FlippedBytesEndEveryScan) {
  for (FatKitCase kitCase : {FatKitCase::Fat12, FatKitCase::Fat16, FatKitCase::Fat32}) {
    const KitImage kit = FatKitImage(kitCase);
    const std::vector<uint8_t> image = ReadImage(kit.path);
    const Layout l = LayoutOf(image, 512);
    // The seed depends only on the kit case, so a failing round comes back the same on the next
    // run.
    std::mt19937_64 random(static_cast<uint64_t>(kitCase) * 7919 + 1);
    // On FAT12 and FAT16 the root folder lies just before dataStart, so the third area begins
    // 16384 bytes earlier, the size of 512 entries, to take it in. On FAT32 it begins at dataStart
    // itself.
    struct Area {
      uint64_t start, length;
    } areas[] = {{0, 90}, {uint64_t{l.fatStart} * 512, 2048}, {l.dataStart * 512 - (l.kind == kFatKind32 ? 0 : 16384), 65536}};
    for (int round = 0; round < 30; ++round) {
      std::vector<uint8_t> copy = image;
      // The rounds take the areas in turn, so each gets 10 of the 30.
      const Area& area = areas[round % 3];
      const int flips = 1 + static_cast<int>(random() % 12);
      for (int i = 0; i < flips; ++i) {
        const uint64_t at = area.start + random() % area.length;
        // An area may reach past the end of a small image; flips that land there are dropped.
        if (at < copy.size()) copy[at] ^= static_cast<uint8_t>(1u << (random() % 8));
      }
      CMemoryStorageDevice device(std::move(copy), 512);
      // The scan ends (a hang would meet the test's time-out); what it lists may be anything.
      auto scan = RunDeletedScan(&device, TypeOf(l.kind));
      (void)scan;
    }
  }
}

// The byte offsets of every 32-byte entry of every folder the clean volume holds: the root, its
// live folders through their chains, and the first cluster of each deleted folder.
std::vector<uint64_t> FlipFolderEntries(const std::vector<uint8_t>& image, const FatGeometry& g, uint32_t lastCluster) {
  std::vector<uint64_t> entries;
  // Each child cluster is queued once, which ends the walk when folders point at each other and
  // keeps a folder from being listed twice through a live and a deleted entry.
  std::set<uint32_t> seen;
  std::vector<std::pair<uint32_t, bool>> work{{0, false}};  // cluster (0: the root), deleted
  while (!work.empty()) {
    const auto [cluster, deleted] = work.back();
    work.pop_back();
    uint64_t bytes = 0;
    std::vector<uint64_t> areas = DirectoryAreas(image, g, cluster, &bytes);
    // Deleting a folder frees its chain in the FAT, so only the first cluster, still named by its
    // entry, can be relied on.
    if (deleted) areas = {g.ClusterByte(cluster)};
    for (uint64_t area : areas) {
      for (uint64_t at = area; at + 32 <= area + bytes && at + 32 <= image.size(); at += 32) {
        // Recorded before the checks below, so free slots, long-name entries and plain files can
        // be damaged too; the checks only decide which entries are followed.
        entries.push_back(at);
        const uint8_t* e = &image[at];
        // Dot entries would lead back to the folder itself or its parent. A zero first byte is
        // skipped without ending the loop, so the slots behind it are recorded as well.
        if (e[0] == 0 || e[0] == '.' || e[11] == 0x0F || (e[11] & 0x10) == 0) continue;
        // FAT32 cluster numbers use 28 bits, the top four being reserved; on FAT12 and FAT16 only
        // the low 16-bit field holds the cluster.
        const uint32_t child = EntryCluster(image, at) & (g.kind == kFatKind32 ? 0x0FFFFFFFu : 0xFFFFu);
        if (child >= 2 && child <= lastCluster && seen.insert(child).second) work.emplace_back(child, e[0] == 0xE5);
      }
    }
  }
  return entries;
}

// One random change to the volume's metadata: a field of a folder entry, bytes of an entry or of
// its sector, a FAT entry in one or both copies, or a boot-sector field; the positions changed
// are added to `touched`.
void FlipMetadata(ByteFlipper& flip, std::vector<uint8_t>& image, const FatGeometry& g, uint32_t lastCluster,
                  uint32_t highestUsed, const std::vector<uint64_t>& entries, std::set<uint64_t>& touched) {
  // Changes to the image have to be noted in touched: the caller writes just those positions to
  // the source file and later restores just those. A change left out would make the image and the
  // file differ.
  auto put = [&](uint64_t at, uint8_t value) {
    if (at >= image.size()) return;
    image[at] = value;
    touched.insert(at);
  };
  // Writes the lowest bytes first and drops the rest: 0x0FFFFFF7 with a width of 2 stores F7 FF.
  auto put32 = [&](uint64_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) put(at + i, static_cast<uint8_t>(value >> (8 * i)));
  };
  // Values at the edges of what a cluster field may hold: free, reserved, the last valid cluster
  // and the one after it, the bad-cluster and end-of-chain marks, and one random number.
  const uint32_t clusterValues[] = {0, 1, 2, lastCluster, lastCluster + 1, 0xFFFF, 0x0FFFFFF7, 0x0FFFFFFF, 0xFFFFFFFF,
                                    static_cast<uint32_t>(2 + flip.Below(lastCluster))};
  // Needs a non-empty list, which the caller asserts before the first change.
  const uint64_t at = entries[flip.Below(entries.size())];
  switch (flip.Below(6)) {
    case 0: {  // a field of a folder entry
      const bool longName = image[at + 11] == 0x0F;
      switch (flip.Below(5)) {
        case 0: {
          const uint8_t firsts[] = {0x00, 0xE5, '.', 0x05, 0x41, 0x7F, static_cast<uint8_t>(flip.Below(256))};
          put(at, firsts[flip.Below(std::size(firsts))]);
          break;
        }
        case 1: {
          const uint8_t attributes[] = {0x10, 0x0F, 0x08, 0x00, 0x40, 0x16, static_cast<uint8_t>(flip.Below(256))};
          put(at + 11, attributes[flip.Below(std::size(attributes))]);
          break;
        }
        case 2: {
          const uint32_t c = clusterValues[flip.Below(std::size(clusterValues))];
          put32(at + 26, c, 2);
          // In a long-name entry bytes 20 and 21 hold characters of the name, so the high half is
          // written to short entries only.
          if (!longName) put32(at + 20, c >> 16, 2);
          break;
        }
        case 3: {
          const uint32_t sizes[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, g.ClusterBytes() - 1, g.ClusterBytes() + 1,
                                    static_cast<uint32_t>(flip.Below(1 << 20))};
          put32(at + 28, sizes[flip.Below(std::size(sizes))], 4);
          break;
        }
        default:  // a long-name entry's order and checksum
          // Half the time the order byte is a plausible one, the last-entry flag 0x40 with a
          // number from 0 to 20, 20 being the most entries a 255-character name needs; otherwise
          // it is any byte.
          put(at, static_cast<uint8_t>(flip.Below(2) != 0 ? 0x40 | flip.Below(21) : flip.Below(256)));
          put(at + 13, static_cast<uint8_t>(flip.Below(256)));
          break;
      }
      break;
    }
    case 1: {  // random bytes of one entry
      // The returned indexes count from the start of the span, so the entry's offset is added to
      // get positions in the image.
      for (size_t i : flip.Flip(std::span<uint8_t>(&image[at], 32), 1 + flip.Below(4))) touched.insert(at + i);
      break;
    }
    case 2: {  // random bits over the entry's sector
      // Rounds down to the start of the sector: with 512-byte sectors, 70176 gives 70144.
      const uint64_t sector = at / g.ss * g.ss;
      for (size_t i : flip.FlipBits(std::span<uint8_t>(&image[sector], g.ss), 1 + flip.Below(16))) {
        touched.insert(sector + i);
      }
      break;
    }
    case 3:
    case 4: {  // a FAT entry, in both copies or in the first only
      // Gives a cluster from 2 to highestUsed, so the changes fall where the chains are and not in
      // the empty tail of the FAT.
      const uint32_t cluster = static_cast<uint32_t>(2 + flip.Below(highestUsed - 1));
      uint32_t value = clusterValues[flip.Below(std::size(clusterValues))];
      if (flip.Below(4) == 0) value = cluster;  // a loop onto itself
      // Drawn separately from the loop above, and wins when both come up.
      if (flip.Below(4) == 0) value = cluster + 1;
      const std::vector<uint8_t> before = image;
      std::vector<uint8_t> copy = image;
      // Made on a copy and then compared byte by byte, because a FAT12 entry shares a byte with
      // its neighbour; the comparison finds the changed bytes for any FAT width without working
      // out their offsets here.
      SetFatEntry(copy, g, cluster, value);
      const bool both = flip.Below(2) != 0;
      const uint64_t secondFat = g.FatByte(1);
      for (uint64_t i = g.FatByte(0); i < g.FatByte(0) + 2ull * g.spf * g.ss && i < image.size(); ++i) {
        // Bytes from secondFat on are carried over only when both copies are to change; otherwise
        // the two FATs are left disagreeing.
        if (copy[i] != before[i] && (both || i < secondFat)) put(i, copy[i]);
      }
      break;
    }
    default: {  // a boot-sector field, in sector 0 and, on FAT32, sometimes in the backup too
      // Each pair is a byte offset in the boot sector and the width of the field there.
      const uint32_t fields[][2] = {{11, 2}, {13, 1}, {14, 2}, {16, 1}, {17, 2}, {19, 2}, {21, 1},
                                    {22, 2}, {32, 4}, {36, 4}, {40, 2}, {44, 4}, {510, 2}};
      const auto& field = fields[flip.Below(std::size(fields))];
      // The random value stays below half the field's range (under 128 for one byte), and the
      // shift is at most 31, so it is defined for four-byte fields too.
      const uint32_t edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x80000000u, 0xFFFFFFFFu,
                                static_cast<uint32_t>(flip.Below(1u << (8 * field[1] - 1)))};
      const uint32_t value = edges[flip.Below(std::size(edges))];
      // Values wider than the field are cut: 0xFFFF in a one-byte field is stored as 0xFF.
      put32(field[0], value, static_cast<int>(field[1]));
      if (g.kind == kFatKind32 && flip.Below(2) != 0) put32(6ull * g.ss + field[0], value, static_cast<int>(field[1]));
      break;
    }
  }
}

// Metadata of real FAT12 (512- and 4096-byte sectors), FAT16 and FAT32 volumes damaged at random (folder entries, FAT chains,
// boot sectors), each scanned from a file through the disk device and everything it shows
// recovered: the source file stays byte for byte what it was, and nothing appears next to the
// target folder or as a link inside it.
TEST(FatDamage, FlippedMetadataRecoversIntoTheTargetOnly) {
  for (FatKitCase kitCase : {FatKitCase::Fat12, FatKitCase::Fat12Sector4K, FatKitCase::Fat16, FatKitCase::Fat32}) {
    SCOPED_TRACE(FatKitCaseName(kitCase));
    const KitImage kit = FatKitImage(kitCase);
    const uint32_t ss = FatKitOptions(kitCase).sectorSize;
    const std::vector<uint8_t> clean = ReadImage(kit.path);
    const FatGeometry g(clean, ss);
    const CFATBootSector boot(clean.data(), ss);
    // Cluster numbers start at 2, so a data area of 1000 clusters ends with cluster 1001.
    const uint32_t lastCluster = static_cast<uint32_t>((boot.GetTotalSectors() - g.dataStart) / g.spc + 1);
    uint32_t highestUsed = 3;
    for (uint32_t c = 2; c <= lastCluster; ++c) {
      if (NextCluster(clean, g, c) != 0) highestUsed = c;
    }
    // Lets some changes hit the entries just behind the last used one, without passing the
    // volume's end.
    highestUsed = std::min(lastCluster, highestUsed + 64);
    const std::vector<uint64_t> entries = FlipFolderEntries(clean, g, lastCluster);
    ASSERT_GT(entries.size(), 50u);

    // Holds just the source and the target, so anything else found in it later was written outside
    // the target.
    TempDir outer;
    const std::string source = outer.path() + "/source.img";
    const std::string target = outer.path() + "/target";
    WritableCopy(kit, source);
    // Mirrors the source file in memory: each round changes and restores both at the same
    // positions.
    std::vector<uint8_t> image = clean;
    ByteFlipper flip(0xFA7D0000u + static_cast<uint64_t>(kitCase));
    const size_t rounds = FuzzCases(20);
    size_t recovered = 0;
    for (size_t round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      std::set<uint64_t> touched;
      const uint64_t changes = 1 + flip.Below(4);
      // Changes within a round add up, and a later one sees the entries as the earlier ones left
      // them.
      for (uint64_t i = 0; i < changes; ++i) FlipMetadata(flip, image, g, lastCluster, highestUsed, entries, touched);
      {
        // Opening for both reading and writing keeps the file's contents, and the block closes the
        // stream so that the bytes are on file before the device opens it.
        std::fstream out(source, std::ios::in | std::ios::out | std::ios::binary);
        for (uint64_t at : touched) {
          out.seekp(static_cast<std::streamoff>(at));
          out.put(static_cast<char>(image[at]));
        }
      }
      std::filesystem::create_directories(target);
      {
        // The block ends the scan and closes the device before the source is read back; scan is
        // declared after device, so it is destroyed first.
        CDiskDevice device(source, ss);
        ASSERT_TRUE(device.IsOpen());
        auto scan = RunDeletedScan(&device, TypeOf(g.kind));
        for (CFileNode* root : scan->tree.roots) {
          root->SetSelectState(kSelected);
          for (auto& [path, listed] : scan->byPath) listed.node->SetSelectState(kSelected);
          CRecoverJob job;
          char made[4096] = {};
          // The outcome is not checked, as a damaged volume may well fail to recover; what counts
          // is what the job leaves on the disk.
          job.RecoverFolder(nullptr, &device, root, target.c_str(), made, sizeof made);
        }
      }
      const std::vector<uint8_t> after = ReadImage(source);
      // Compared with the damaged image, not the clean one. A plain == keeps a failure from
      // printing the whole volume.
      EXPECT_TRUE(after == image) << "the source was modified";
      for (const auto& item : std::filesystem::directory_iterator(outer.path())) {
        const std::string name = item.path().filename().string();
        EXPECT_TRUE(name == "source.img" || name == "target") << "written outside the target: " << name;
      }
      for (const auto& item : std::filesystem::recursive_directory_iterator(target)) {
        EXPECT_FALSE(item.is_symlink()) << item.path();
        if (item.is_regular_file()) ++recovered;
      }
      std::filesystem::remove_all(target);
      // Back to the clean volume for the next round.
      {
        std::fstream out(source, std::ios::in | std::ios::out | std::ios::binary);
        // Undoing just the touched bytes avoids copying the whole volume again, and relies on
        // touched being complete.
        for (uint64_t at : touched) {
          image[at] = clean[at];
          out.seekp(static_cast<std::streamoff>(at));
          out.put(static_cast<char>(clean[at]));
        }
      }
    }
    // Summed over all rounds of one volume, so single rounds may recover nothing.
    EXPECT_GT(recovered, 0u) << "no round recovered anything: the damage is too heavy to test the writer";
  }
}

}  // namespace
}  // namespace nvk::test::fat
