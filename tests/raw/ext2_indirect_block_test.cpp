// The test for an Ext2/3 indirect block inside a carve: block lists of files in one piece and in
// runs are found at twelve blocks of 1, 2 or 4 KiB; data that only resembles one (a few small
// numbers, counters, text, random bytes, zeros) is not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "raw/Ext2IndirectBlock.h"
#include "tests/fixtures/Content.h"
#include "tests/raw/RawTestKit.h"

namespace ext2_indirect_block_test {

using namespace nvk::test;
using namespace nvk::test::carve;

constexpr uint64_t kDeviceBlocks = 1u << 20;

std::vector<uint8_t> BlockOf(uint32_t blockSize, const std::vector<uint32_t>& numbers) {
  std::vector<uint8_t> block(blockSize, 0);
  for (size_t i = 0; i < numbers.size() && 4 * i + 4 <= blockSize; ++i) {
    for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<uint8_t>(numbers[i] >> (8 * b));
  }
  return block;
}

std::vector<uint32_t> NumbersFrom(uint32_t first, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

std::vector<uint32_t> Runs(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
  std::vector<uint32_t> out;
  for (const auto& [first, count] : runs) {
    const std::vector<uint32_t> r = NumbersFrom(first, count);
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

struct BlockCase {
  const char* name;
  uint32_t blockSize;
  std::vector<uint8_t> block;
  uint64_t carveBytes;
  bool expected;
};

TEST(Ext2IndirectBlock, TellsBlockListsFromData) {
  const std::string random = SeededBytes(5350, 4096);
  std::vector<uint8_t> counters =
      BlockOf(1024, NumbersFrom(1, 256));  // a full table of 1..256: a list too
  std::vector<uint8_t> textBlock(1024);
  const std::string text = TextBytes(5351, 1024);
  std::memcpy(textBlock.data(), text.data(), 1024);
  std::vector<uint8_t> tail = BlockOf(1024, NumbersFrom(5000, 100));
  tail[1023] = 1;  // something after the zeros: not a list
  const BlockCase cases[] = {
      {"whole list of a long file", 1024, BlockOf(1024, NumbersFrom(70013, 256)), 400 * 1024, true},
      {"list of a 40-block file, zeros after", 1024, BlockOf(1024, NumbersFrom(9001, 28)),
       40 * 1024, true},
      {"same, carve with the list counted in", 1024, BlockOf(1024, NumbersFrom(9001, 28)),
       41 * 1024, true},
      {"list in runs of 16 (files written at once)", 1024,
       BlockOf(1024, Runs({{3000, 16}, {3048, 16}, {3096, 16}, {3144, 12}})), 72 * 1024, true},
      {"list in runs, carve far too long", 1024, BlockOf(1024, Runs({{3000, 16}, {3048, 16}})),
       900 * 1024, true},
      {"list in runs, carve too short", 2048,
       BlockOf(2048, Runs({{800, 32}, {900, 32}, {1000, 32}})), 14 * 2048, true},
      {"4 KiB blocks", 4096, BlockOf(4096, NumbersFrom(123456, 700)), 800 * 4096, true},
      {"one block past the twelfth", 1024, BlockOf(1024, NumbersFrom(777, 1)), 13 * 1024, true},
      {"counters 1..256", 1024, counters, 300 * 1024, true},
      {"one number then zeros, long carve", 1024, BlockOf(1024, NumbersFrom(777, 1)), 200 * 1024,
       false},
      {"three numbers apart", 1024, BlockOf(1024, {5, 900, 40000}), 15 * 1024, false},
      {"numbers mostly apart", 1024,
       BlockOf(1024, {5, 900, 40000, 41000, 60000, 61000, 61001, 90000}), 30 * 1024, false},
      {"a number past the device", 1024, BlockOf(1024, NumbersFrom(kDeviceBlocks - 2, 8)),
       30 * 1024, false},
      {"bytes after the zeros", 1024, tail, 200 * 1024, false},
      {"zeros", 1024, std::vector<uint8_t>(1024, 0), 200 * 1024, false},
      {"text", 1024, textBlock, 200 * 1024, false},
      {"random bytes", 4096, std::vector<uint8_t>(random.begin(), random.end()), 200 * 4096, false},
  };
  for (const BlockCase& c : cases) {
    EXPECT_EQ(nvk::raw::LooksLikeExt2IndirectBlock(c.block.data(), c.blockSize, c.carveBytes,
                                                   kDeviceBlocks),
              c.expected)
        << c.name;
  }
}

// On a device: found at twelve blocks from the carve's start for the block size whose list lies
// there when the carve reaches it or ends just before it; not in random bytes.
TEST(Ext2IndirectBlock, FoundOnTheDeviceAtTwelveBlocks) {
  struct DeviceCase {
    const char* name;
    uint32_t sectorSize;
    uint32_t listBlockSize;  // 0: none planted
    uint64_t carveBytes;
    uint32_t expected;
  };
  const DeviceCase cases[] = {
      {"1 KiB blocks", 512, 1024, 100 * 1024, 1024},
      {"2 KiB blocks", 512, 2048, 100 * 2048, 2048},
      {"4 KiB blocks on 4 KiB sectors", 4096, 4096, 100 * 4096, 4096},
      {"1 KiB blocks on 4 KiB sectors", 4096, 1024, 100 * 1024, 1024},
      {"carve stops just before the list", 512, 1024, 12 * 1024, 1024},
      {"carve ends a block before that", 512, 1024, 10 * 1024, 0},
      {"nothing planted", 512, 0, 400 * 1024, 0},
  };
  for (const DeviceCase& c : cases) {
    std::string bytes = SeededBytes(5352, 4 * 1024 * 1024);
    const uint64_t start = 64 * 1024;
    if (c.listBlockSize != 0) {
      const uint64_t fileBlock = 100;
      const std::vector<uint8_t> list = BlockOf(
          c.listBlockSize, NumbersFrom(static_cast<uint32_t>(fileBlock + 13), c.listBlockSize / 8));
      std::memcpy(bytes.data() + start + 12 * c.listBlockSize, list.data(), list.size());
    }
    auto device = MemoryDevice(std::vector<uint8_t>(bytes.begin(), bytes.end()), c.sectorSize);
    EXPECT_EQ(nvk::raw::FindExt2IndirectBlock(device.get(), start, c.carveBytes), c.expected)
        << c.name;
  }
  // A full list (no zeros after it) counts only when it leads to the volume's super block: a
  // compound file's sector chain reads the same.
  for (const bool super : {true, false}) {
    std::string bytes = SeededBytes(5353, 4 * 1024 * 1024);
    const uint64_t start = 1024 * 1024;
    const uint32_t own = static_cast<uint32_t>((start + 12 * 1024) / 1024);
    const std::vector<uint8_t> list = BlockOf(1024, NumbersFrom(own + 1, 256));
    std::memcpy(bytes.data() + start + 12 * 1024, list.data(), list.size());
    if (super) {
      std::memset(bytes.data() + 1024, 0, 1024);
      bytes[1024 + 56] = '\x53';
      bytes[1024 + 57] = '\xEF';
    }
    auto device = MemoryDevice(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
    EXPECT_EQ(nvk::raw::FindExt2IndirectBlock(device.get(), start, 400 * 1024), super ? 1024u : 0u)
        << (super ? "full list, super block" : "full list, no super block");
  }
  auto device = MemoryDevice(std::vector<uint8_t>(64 * 1024, 0), 512);
  EXPECT_EQ(nvk::raw::FindExt2IndirectBlock(device.get(), 60 * 1024, 400 * 1024), 0u)
      << "past the device's end";
  EXPECT_EQ(nvk::raw::FindExt2IndirectBlock(nullptr, 0, 400 * 1024), 0u);
}

}  // namespace ext2_indirect_block_test
