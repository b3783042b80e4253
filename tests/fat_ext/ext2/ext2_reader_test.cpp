// The Ext2/3 reader on volumes made by mke2fs: geometry against dumpe2fs, the refusals, the
// choice of a descriptor table among the copies, and block mapping against debugfs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "fat_ext/ext2/Ext2Errors.h"
#include "fat_ext/ext2/Ext2FileSystem.h"
#include "fat_ext/ext2/Ext2Inode.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"

namespace nvk::test::ext2t {
namespace {

// "Name:   value" of dumpe2fs -h.
std::string DumpField(const std::string& head, const std::string& name) {
  const size_t at = ("\n" + head).find("\n" + name + ":");
  if (at == std::string::npos) return std::string();
  size_t from = at + name.size() + 1;
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find('\n', from) - from);
}

uint64_t DescriptorBlockOf(const CExt2SuperBlock& sb, uint32_t group) {
  return uint64_t{group} * sb.BlocksPerGroup() + sb.FirstDataBlock() + 1;
}

struct GeometryRow {
  int version;
  uint32_t blockSize;
  uint32_t inodeSize;
};

}  // namespace

TEST(Ext2Reader, TypeSizeAndLabelEqualDumpe2fs) {
  std::vector<GeometryRow> rows;
  for (int version : {2, 3}) {
    for (uint32_t bs : {1024u, 2048u, 4096u}) {
      for (uint32_t isize : {128u, 256u}) rows.push_back({version, bs, isize});
    }
  }
  for (const GeometryRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.version) + " " + std::to_string(row.blockSize) + " " + std::to_string(row.inodeSize));
    ExtOptions o;
    o.version = row.version;
    o.blockSize = row.blockSize;
    o.inodeSize = row.inodeSize;
    o.sizeBytes = 24 * kMiB;
    o.label = "G" + std::to_string(row.blockSize) + "_" + std::to_string(row.inodeSize);
    const KitImage image = MakeExt(o, Content().File("/a.txt", TextBytes(70, 5000)));
    const std::string head = ToolOutput({"dumpe2fs", "-h", image.path});
    CDiskDevice device(image.path, 512);
    const CExt2FileSystem fs(&device, 2);
    const bool journal = DumpField(head, "Filesystem features").find("has_journal") != std::string::npos;
    EXPECT_EQ(fs.GetFileSystemType(), journal ? 5u : 4u);
    EXPECT_EQ(journal, row.version == 3);
    EXPECT_EQ(fs.GetFileSystemBytes(), std::stoull(DumpField(head, "Block count")) * std::stoull(DumpField(head, "Block size")));
    EXPECT_EQ(fs.GetSuperBlock().GetLabel(), DumpField(head, "Filesystem volume name"));
    EXPECT_EQ(fs.GetSuperBlock().GetInodeSize(), std::stoul(DumpField(head, "Inode size")));
    // The first table a second copy confirms: the confirming copy's.
    EXPECT_LE(fs.GetDescriptorGroup(), 1);
  }
}

// ext4 (extents, 64-bit descriptors, flexible groups) is refused, also in the variant that
// passes every other check.
TEST(Ext2Reader, Ext4IsRefused) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                 std::vector<std::string>{"-I", "128", "-O", "^flex_bg,^64bit,^metadata_csum"}}) {
    const KitImage image = MakeExt4Image(extra);
    CDiskDevice device(image.path, 512);
    EXPECT_THROW(CExt2FileSystem(&device, 2), CExt2BadSuperBlock);
    EXPECT_THROW(CExt2FileSystem(&device, 2, true), CExt2BadSuperBlock);
  }
}

// With the primary table zeroed, the table chosen is a backup, byte for byte; with every table
// zeroed the reader refuses, but a probe-only reader still gives type and size; an image cut
// short is read while it ends inside the last block group, and refused once it ends before.
TEST(Ext2Reader, DescriptorTablesAmongTheCopies) {
  const KitImage image = ExtKitImage(ExtKitCase::Ext2);
  const std::vector<uint8_t> bytes = ReadWholeFile(image.path);
  CMemoryStorageDevice intact(bytes, 512);
  const CExt2FileSystem reference(&intact, 2);
  const CExt2SuperBlock& sb = reference.GetSuperBlock();
  const uint64_t groups = sb.GetGroupCount();
  ASSERT_GE(groups, 2u);
  const size_t tableBytes = static_cast<size_t>(groups * 32);

  std::vector<uint8_t> damaged = bytes;
  std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(DescriptorBlockOf(sb, 0) * 1024), 1024, 0);
  CMemoryStorageDevice device(damaged, 512);
  const CExt2FileSystem fs(&device, 2);
  ASSERT_GT(fs.GetDescriptorGroup(), 0);
  const uint64_t at = DescriptorBlockOf(sb, static_cast<uint32_t>(fs.GetDescriptorGroup())) * 1024;
  EXPECT_EQ(fs.GetGroupDescriptors(), std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at),
                                                           bytes.begin() + static_cast<ptrdiff_t>(at + tableBytes)));

  for (uint32_t g : Ext2BackupGroups) {
    if (g >= groups) break;
    std::fill_n(damaged.begin() + static_cast<ptrdiff_t>(DescriptorBlockOf(sb, g) * 1024), 1024, 0);
  }
  CMemoryStorageDevice none(damaged, 512);
  EXPECT_THROW(CExt2FileSystem(&none, 2), CExt2BadGroupDescriptor);
  const CExt2FileSystem probe(&none, 2, true);
  EXPECT_EQ(probe.GetFileSystemType(), 4u);
  EXPECT_EQ(probe.GetFileSystemBytes(), 16 * kMiB);

  // Cut inside its last block group, only what lies past the end is lost: the volume is read.
  // Cut before that group begins, too little of it is there.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 512);
  CMemoryStorageDevice oneShort(cut, 512);
  const CExt2FileSystem shortProbe(&oneShort, 2, true);
  EXPECT_EQ(shortProbe.GetFileSystemBytes(), 16 * kMiB);
  EXPECT_NO_THROW(CExt2FileSystem(&oneShort, 2));
  const uint64_t lastGroup =
      (uint64_t{sb.FirstDataBlock()} + (groups - 1) * sb.BlocksPerGroup()) * 1024;
  cut.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(lastGroup + 512));
  CMemoryStorageDevice intoLastGroup(cut, 512);
  EXPECT_NO_THROW(CExt2FileSystem(&intoLastGroup, 2, true));
  cut.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(lastGroup));
  CMemoryStorageDevice beforeLastGroup(cut, 512);
  EXPECT_THROW(CExt2FileSystem(&beforeLastGroup, 2, true), CExt2BadSuperBlock);
  // A backup superblock names the primary's place; one claiming a place before the device's
  // start is refused.
  std::vector<uint8_t> backupFirst = bytes;
  const uint64_t backup = (uint64_t{sb.BlocksPerGroup()} + 1) * 1024;
  std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(backup), 1024, backupFirst.begin() + 1024);
  CMemoryStorageDevice early(backupFirst, 512);
  EXPECT_THROW(CExt2FileSystem(&early, 2), CExt2BadSuperBlock);
  const CExt2FileSystem fromBackup(&intact, backup / 512);
  EXPECT_EQ(fromBackup.GetPrimarySuperBlockSector(), 2u);
}

// The copy offset of a backup superblock is a 64-bit product.
TEST(Ext2Reader, CopyOffsetDoesNotWrap) {
  CExt2SuperBlock sb;
  Ext2Put32(sb.raw + 24, 2);        // 4 KiB blocks
  Ext2Put32(sb.raw + 32, 32768);    // blocks per group
  sb.raw[90] = 0x00;                // group 16384
  sb.raw[91] = 0x40;
  EXPECT_EQ(sb.GetCopyOffset(), uint64_t{8} * 16384 * 32768 - 2);
}

// Every index of a 300,000-byte file on 1 KiB blocks maps as debugfs bmap says; a block at index
// 70,000 sits in the triple-indirect tree; past it, nothing.
TEST(Ext2Reader, MapBlockEqualsDebugfsBmap) {
  Content c;
  c.File("/big.bin", SeededBytes(71, 300000));
  c.WriteAt("/far.bin", uint64_t{70000} * 1024, SeededBytes(72, 1024));
  const KitImage image = MakeExt(ExtOptions{}, c);
  CDiskDevice device(image.path, 512);
  const CExt2FileSystem fs(&device, 2);
  const ManifestEntry* big = image.manifest.Find("/big.bin");
  ASSERT_NE(big, nullptr);
  const CExt2Inode inode(&fs, static_cast<uint32_t>(big->record));
  CExt2BlockIterator blocks(&inode);
  std::string commands;
  const uint64_t count = (300000 + 1023) / 1024;
  EXPECT_EQ(inode.GetBlockCount(), count);
  for (uint64_t i = 0; i < count; ++i) commands += "bmap /big.bin " + std::to_string(i) + "\n";
  TempDir dir;
  std::ofstream(dir / "cmds") << commands;
  const std::string out = ToolOutput({"debugfs", "-f", dir / "cmds", image.path});
  std::vector<uint32_t> want;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) want.push_back(static_cast<uint32_t>(std::stoul(line)));
    pos = end + 1;
  }
  ASSERT_EQ(want.size(), count);
  for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(blocks.MapBlock(i), want[i]) << i;

  const ManifestEntry* far = image.manifest.Find("/far.bin");
  ASSERT_NE(far, nullptr);
  const CExt2Inode farInode(&fs, static_cast<uint32_t>(far->record));
  CExt2BlockIterator farBlocks(&farInode);
  const std::string bmap = ToolOutput({"debugfs", "-R", "bmap /far.bin 70000", image.path});
  EXPECT_EQ(farBlocks.MapBlock(70000), std::stoul(bmap));
  EXPECT_NE(farBlocks.MapBlock(70000), 0u);
  EXPECT_EQ(farBlocks.MapBlock(69999), 0u);
  EXPECT_EQ(farBlocks.MapBlock(70001), 0u);
  EXPECT_EQ(farBlocks.MapBlock(uint64_t{256} * 256 * 256 + 256 * 256 + 256 + 12), 0u);
}

// A 5000-byte file on 4 KiB blocks reads as 4096 + 904 bytes; the high size word counts for
// regular files only.
TEST(Ext2Reader, BlockLengthsAndTheHighSizeWord) {
  ExtOptions o;
  o.blockSize = 4096;
  const KitImage image = MakeExt(o, Content().File("/five.bin", SeededBytes(73, 5000)));
  CDiskDevice device(image.path, 512);
  const CExt2FileSystem fs(&device, 2);
  const CExt2Inode inode(&fs, static_cast<uint32_t>(image.manifest.Find("/five.bin")->record));
  CExt2BlockIterator blocks(&inode);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(blocks.GetBlockData(0, &data, &length));
  EXPECT_EQ(length, 4096u);
  ASSERT_TRUE(blocks.GetBlockData(1, &data, &length));
  EXPECT_EQ(length, 904u);
  EXPECT_FALSE(blocks.GetBlockData(2, &data, &length));

  uint8_t raw[128] = {};
  raw[1] = 0x80;  // regular
  Ext2Put32(raw + 4, 10);
  Ext2Put32(raw + 108, 1);
  EXPECT_EQ(CExt2Inode(&fs, raw, 20).GetFileSize(), (uint64_t{1} << 32) + 10);
  raw[1] = 0x40;  // directory
  EXPECT_EQ(CExt2Inode(&fs, raw, 20).GetFileSize(), 10u);
  // An inode with an extent tree is no inode of this reader.
  raw[1] = 0x80;
  Ext2Put32(raw + 32, kExt2InodeExtentsFlag);
  EXPECT_FALSE(CExt2Inode(&fs, raw, 20).IsPlausible());
}

// Candidate tables live on the collector's heap: readers built on other threads, with a
// collection forced after every candidate, keep a table equal to the image's bytes.
TEST(Ext2Reader, CollectedCandidateTablesSurviveCollectionsOnOtherThreads) {
  // Six groups of 8 MiB: copies in groups 1, 3 and 5.
  ExtOptions o;
  o.sizeBytes = 48 * kMiB;
  const KitImage image = MakeExt(o, Content().File("/a.bin", SeededBytes(74, 100000)));
  const std::vector<uint8_t> bytes = ReadWholeFile(image.path);
  CMemoryStorageDevice intact(bytes, 512);
  const CExt2FileSystem reference(&intact, 2);
  const CExt2SuperBlock& sb = reference.GetSuperBlock();
  const size_t tableBytes = static_cast<size_t>(sb.GetGroupCount() * 32);
  std::vector<uint8_t> one = bytes;
  std::fill_n(one.begin() + static_cast<ptrdiff_t>(DescriptorBlockOf(sb, 0) * 1024), 1024, 0);
  std::vector<uint8_t> two = one;
  std::fill_n(two.begin() + static_cast<ptrdiff_t>(DescriptorBlockOf(sb, 1) * 1024), 1024, 0);
  Ext2CollectAfterEachCandidate = true;
  const std::vector<uint8_t>* const images[] = {&bytes, &one, &two};
  for (const std::vector<uint8_t>* image_bytes : images) {
    std::vector<uint8_t> table;
    int group = -1;
    std::thread worker([&] {
      for (int i = 0; i < 3; ++i) {
        CMemoryStorageDevice device(*image_bytes, 512);
        try {
          const CExt2FileSystem fs(&device, 2);
          table = fs.GetGroupDescriptors();
          group = fs.GetDescriptorGroup();
        } catch (const std::exception&) {
          group = -1;
        }
      }
    });
    worker.join();
    ASSERT_GE(group, 0);
    EXPECT_GE(group, image_bytes == &two ? 3 : image_bytes == &one ? 1 : 0);
    const uint64_t at = DescriptorBlockOf(sb, static_cast<uint32_t>(group)) * 1024;
    EXPECT_EQ(table, std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at),
                                          bytes.begin() + static_cast<ptrdiff_t>(at + tableBytes)));
  }
  Ext2CollectAfterEachCandidate = false;
}

}  // namespace nvk::test::ext2t
