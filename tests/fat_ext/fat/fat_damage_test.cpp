// Damaged boot sectors, FATs and folders of real volumes: each scan ends with a code or a
// listing, never a crash or a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "fat_ext/fat/FATBootSector.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/VolumeKit.h"

namespace nvk::test::fat {
namespace {

struct Layout {
  uint32_t ss, fatStart, spf, spc;
  uint64_t dataStart;
  int kind;
};

Layout LayoutOf(const std::vector<uint8_t>& image, uint32_t ss) {
  const CFATBootSector boot(image.data(), ss);
  Layout l{ss, boot.GetFATOffset(), boot.GetSectorsPerFAT(), boot.GetSectorsPerCluster(), 0, boot.GetFATType()};
  l.dataStart = l.fatStart + 2ull * l.spf + boot.GetRootEntryCount() * 32 / ss;
  return l;
}

void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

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
         for (uint32_t copy = 0; copy < 2; ++copy) b[(l.fatStart + copy * l.spf) * l.ss + 3] &= 0x7F;
       }, 0, true, 1},
      {"FAT32 dirty in both copies", FatKitCase::Fat32,
       [](std::vector<uint8_t>& b, const Layout& l) {
         for (uint32_t copy = 0; copy < 2; ++copy) b[(l.fatStart + copy * l.spf) * l.ss + 7] &= 0xF7;
       }, 0, true, 1},
      {"FAT32 loop in copy 1 only", FatKitCase::Fat32,
       [](std::vector<uint8_t>& b, const Layout& l) { Put32(b, l.fatStart * l.ss + 4 * 3000, 3000); }, 0, true, 2},
      {"FAT32 loop in both copies", FatKitCase::Fat32,
       [](std::vector<uint8_t>& b, const Layout& l) {
         for (uint32_t copy = 0; copy < 2; ++copy) Put32(b, (l.fatStart + copy * l.spf) * l.ss + 4 * 3000, 3000);
       }, 0, false, 0},
      {"FAT16 loop in both copies", FatKitCase::Fat16S4,
       [](std::vector<uint8_t>& b, const Layout& l) {
         for (uint32_t copy = 0; copy < 2; ++copy) {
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
    const Layout layout = LayoutOf(image, ss);
    CMemoryStorageDevice clean(image, ss);  // a copy: the image is patched below
    auto reference = RunDeletedScan(&clean, TypeOf(layout.kind));
    ASSERT_EQ(reference->result, 0u);
    c.patch(image, layout);
    CMemoryStorageDevice damaged(std::move(image), ss);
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
         for (uint64_t at = l.dataStart * 512; at < l.dataStart * 512 + 512; at += 32) {
           b[at + 20] = b[at + 21] = b[at + 26] = b[at + 27] = 0xFF;
         }
       },
       0},
      {"a cluster of dot entries as the root",
       [](std::vector<uint8_t>& b, const Layout& l) {
         for (uint64_t at = l.dataStart * 512 + 64; at < l.dataStart * 512 + 512; at += 32) {
           std::memcpy(&b[at], ".          ", 11);
           b[at + 11] = 0x10;
         }
       },
       0},
  };
  for (const Case& c : cases) {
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
    std::mt19937_64 random(static_cast<uint64_t>(kitCase) * 7919 + 1);
    struct Area {
      uint64_t start, length;
    } areas[] = {{0, 90}, {uint64_t{l.fatStart} * 512, 2048}, {l.dataStart * 512 - (l.kind == kFatKind32 ? 0 : 16384), 65536}};
    for (int round = 0; round < 30; ++round) {
      std::vector<uint8_t> copy = image;
      const Area& area = areas[round % 3];
      const int flips = 1 + static_cast<int>(random() % 12);
      for (int i = 0; i < flips; ++i) {
        const uint64_t at = area.start + random() % area.length;
        if (at < copy.size()) copy[at] ^= static_cast<uint8_t>(1u << (random() % 8));
      }
      CMemoryStorageDevice device(std::move(copy), 512);
      const auto begin = std::chrono::steady_clock::now();
      auto scan = RunDeletedScan(&device, TypeOf(l.kind));
      const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      EXPECT_LT(seconds, 30.0) << FatKitCaseName(kitCase) << " round " << round;
    }
  }
}

}  // namespace
}  // namespace nvk::test::fat
