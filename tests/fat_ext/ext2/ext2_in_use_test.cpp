// Deleted files against the volume's own bitmaps: debugfs frees a deleted file's blocks but keeps
// its pointers, and the files written afterwards take those blocks. A deleted file's block the
// volume uses again (or a range under a pointer block it uses again) is a stretch of unknown
// place, never read as the file's; a bitmap that disagrees with its group's free count is not
// believed, and an inode the inode bitmap still holds keeps its blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "fat_ext/ext2/Ext2BlockBitmap.h"
#include "fat_ext/ext2/Ext2FileSystem.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"

namespace nvk::test::ext2t {
namespace {

Content RefilledContent() {
  Content c;
  for (int i = 0; i < 40; ++i) {
    c.File("/old/small" + std::to_string(i) + ".txt",
           SeededBytes(300 + static_cast<uint64_t>(i), 200 + 37 * i));
  }
  // Past 12 blocks of 1 KiB: an indirect block names the rest. Their inodes come after the
  // small files', which the new files take first.
  for (int i = 0; i < 6; ++i) {
    c.File("/older/large" + std::to_string(i) + ".bin",
           SeededBytes(400 + static_cast<uint64_t>(i), 30000 + 5000 * i));
  }
  for (int i = 0; i < 40; i += 2) c.Delete("/old/small" + std::to_string(i) + ".txt");
  for (int i = 0; i < 6; i += 2) c.Delete("/older/large" + std::to_string(i) + ".bin");
  // Written into the blocks just freed, the indirect blocks among them.
  for (int i = 0; i < 8; ++i) {
    c.File("/new/file" + std::to_string(i) + ".dat",
           SeededBytes(500 + static_cast<uint64_t>(i), 9000 + 4000 * i));
  }
  return c;
}

const KitImage& RefilledImage() {
  static const KitImage image = MakeExt(ExtOptions{.version = 3}, RefilledContent());
  return image;
}

// The bytes a file's runs name, holes as zeros; false when a stretch has no known place.
bool ReadRuns(IStorageDevice* device, const std::vector<CDataRun>& runs, uint64_t size,
              std::string* out) {
  out->clear();
  for (const CDataRun& r : runs) {
    if (r.start == kRunUnknownPlace) return false;
    for (int64_t b = 0; b < r.length && out->size() < size; ++b) {
      std::string block(1024, '\0');
      if (r.start != 0) device->ReadSectors(block.data(), (r.start + b) * 2, 2);
      out->append(block);
    }
  }
  if (out->size() < size) return false;
  out->resize(size);
  return true;
}

uint64_t UnknownBlocks(const std::vector<CDataRun>& runs) {
  uint64_t n = 0;
  for (const CDataRun& r : runs)
    if (r.start == kRunUnknownPlace) n += static_cast<uint64_t>(r.length);
  return n;
}

struct Judged {
  int exact = 0;
  int cut = 0;   // with a stretch of unknown place
  int lies = 0;  // every block named, bytes not the file's
};

Judged JudgeDeleted(IStorageDevice* device, const KitImage& image,
                    const RecordingBuilder& builder) {
  Judged j;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory) continue;
    const Recorded* r =
        builder.ByPath().count(e->path) != 0 ? builder.ByPath().at(e->path) : nullptr;
    if (r == nullptr) continue;
    std::string bytes;
    if (!ReadRuns(device, r->runs, r->size, &bytes)) {
      ++j.cut;
    } else if (Sha256Hex(bytes) == e->sha256) {
      ++j.exact;
    } else {
      ++j.lies;
      ADD_FAILURE() << e->path << " would be written done with bytes that are not its own";
    }
  }
  return j;
}

}  // namespace

TEST(Ext2InUse, DeletedFilesNeverTakeBlocksTheVolumeUsesAgain) {
  const KitImage& image = RefilledImage();
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  ASSERT_EQ(run->rc, 0u);
  const Judged j = JudgeDeleted(&device, image, *run->builder);
  EXPECT_EQ(j.lies, 0);
  EXPECT_GT(j.cut, 0) << "the new files took freed blocks";
  EXPECT_EQ(run->search->GetStats().filesCut, static_cast<uint64_t>(j.cut));
  // A large file whose indirect block a new file took: nothing under it is read.
  bool indirectCut = false;
  for (const auto& [path, r] : run->builder->ByPath()) {
    if (path.rfind("/older/large", 0) == 0 && r->deleted())
      indirectCut = indirectCut || UnknownBlocks(r->runs) >= 18;
  }
  EXPECT_TRUE(indirectCut) << run->builder->Listing();
  // Live files are never checked against the bitmap, and come back whole.
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (e->directory) continue;
    const Recorded* r = run->builder->ByPath().at(e->path);
    std::string bytes;
    ASSERT_TRUE(ReadRuns(&device, r->runs, r->size, &bytes)) << e->path;
    EXPECT_EQ(Sha256Hex(bytes), e->sha256) << e->path;
  }
}

// A block bitmap of all ones in a group whose descriptor counts free blocks is damage: the
// deleted files' lists stay as their pointers give them, but for what the blocks' own bytes prove.
TEST(Ext2InUse, ABitmapThatDisagreesWithItsGroupsFreeCountIsNotBelieved) {
  const KitImage& image = RefilledImage();
  std::vector<uint8_t> bytes = ReadWholeFile(image.path);
  CMemoryStorageDevice clean(bytes, 512);
  const CExt2FileSystem fs(&clean, 2);
  const uint32_t bitmapBlock = Ext2Le32(fs.GetGroupDescriptors().data());
  std::memset(bytes.data() + uint64_t{bitmapBlock} * 1024, 0xFF, 1024);
  CMemoryStorageDevice lying(bytes, 512);
  auto run = RunExt2Search(&lying);
  ASSERT_EQ(run->rc, 0u);
  // Nothing is cut for the bitmap's sake: the one stretch of unknown place a file may have is
  // its last block, whose bytes past the file's end show that it was written since.
  uint64_t tailsCut = 0;
  for (const Recorded& r : run->builder->records) {
    const uint64_t unknown = UnknownBlocks(r.runs);
    EXPECT_LE(unknown, 1u) << r.name;
    if (unknown == 1) {
      EXPECT_EQ(r.runs.back().start, kRunUnknownPlace) << r.name;
      ++tailsCut;
    }
  }
  EXPECT_EQ(run->search->GetStats().filesCut, tailsCut);
  const CExt2FileSystem lyingFs(&lying, 2);
  CExt2BlockBitmap bitmap(&lyingFs);
  EXPECT_EQ(bitmap.BlockState(bitmapBlock), -1);
}

// A deleted inode that the inode bitmap still holds (an orphan: unlinked while open, released
// only when closed) owns its blocks, all of them in use.
TEST(Ext2InUse, AnInodeTheInodeBitmapStillHoldsKeepsItsBlocks) {
  const KitImage& image = RefilledImage();
  std::vector<uint8_t> bytes = ReadWholeFile(image.path);
  const ManifestEntry* live = image.manifest.Find("/new/file3.dat");
  ASSERT_NE(live, nullptr);
  {
    CMemoryStorageDevice clean(bytes, 512);
    const CExt2FileSystem fs(&clean, 2);
    uint64_t block = 0;
    uint32_t offset = 0;
    ASSERT_TRUE(fs.LocateInode(static_cast<uint32_t>(live->record), &block, &offset));
    Ext2Put32(bytes.data() + block * 1024 + offset + 20, 1614834368u);  // dtime
  }
  CMemoryStorageDevice orphaned(bytes, 512);
  auto run = RunExt2Search(&orphaned);
  const Recorded* r = run->builder->ByPath().at("/new/file3.dat");
  ASSERT_TRUE(r->deleted());
  std::string read;
  ASSERT_TRUE(ReadRuns(&orphaned, r->runs, r->size, &read));
  EXPECT_EQ(Sha256Hex(read), live->sha256);
}

}  // namespace nvk::test::ext2t

namespace nvk::test::ext2t {
namespace {

// Small files, every other deleted; new files written into their blocks, then deleted in turn.
// Most of the small files' inodes stay free and unnamed by the new files' records, their blocks
// named by the new files' maps too: the volume uses none of them, both files are deleted.
const KitImage& RefilledThenDeletedImage() {
  static const KitImage image = [] {
    Content c;
    for (int i = 0; i < 60; ++i) {
      c.File("/old/small" + std::to_string(i) + ".txt",
             SeededBytes(600 + static_cast<uint64_t>(i), 200 + 13 * i));
    }
    for (int i = 0; i < 60; i += 2) c.Delete("/old/small" + std::to_string(i) + ".txt");
    for (int i = 0; i < 8; ++i) {
      c.File("/new/file" + std::to_string(i) + ".dat",
             SeededBytes(700 + static_cast<uint64_t>(i), 1500 + 300 * i));
    }
    for (int i = 0; i < 8; ++i) c.Delete("/new/file" + std::to_string(i) + ".dat");
    return MakeExt(ExtOptions{}, c);
  }();
  return image;
}

}  // namespace

// A block two deleted files' maps name holds the bytes of the one that took it last: without
// a later deletion time, or bytes past one file's end inside it, to tell which, it is neither's.
TEST(Ext2InUse, ABlockTwoDeletedFilesNameIsNotReadAsEithersWithoutProof) {
  const KitImage& image = RefilledThenDeletedImage();
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  ASSERT_EQ(run->rc, 0u);
  const Judged j = JudgeDeleted(&device, image, *run->builder);
  EXPECT_EQ(j.lies, 0);
  EXPECT_GT(j.cut, 0) << "the new files took the small files' blocks";
  EXPECT_GT(run->search->GetStats().blocksShared, 0u);
  // No block of these is in use: what is cut is cut for another deleted file's sake.
  for (const ManifestEntry* e : image.manifest.Live())
    EXPECT_EQ(e->path.rfind("/new/", 0), std::string::npos) << e->path;
  // A small file the new files left alone keeps its bytes.
  EXPECT_GT(j.exact, 0);
}

}  // namespace nvk::test::ext2t

namespace nvk::test::ext2t {

// Which deleted inode a block several deleted inodes name belongs to.
TEST(Ext2InUse, SharedBlocksGoToTheFileProvenToHaveWrittenThemLast) {
  struct Claim {
    uint32_t inode, dtime;
    uint64_t start, length;
    uint32_t tail;
  };
  struct Case {
    const char* what;
    std::vector<Claim> claims;
    int nonZeroUpTo;  // the block's bytes [0, nonZeroUpTo) are not zero; -1: it cannot be read
    std::vector<std::pair<uint32_t, bool>> takenAt10;  // inode, whether block 10 is taken from it
  };
  const Case cases[] = {
      {"one inode", {{5, 100, 10, 3, 0}}, 1024, {{5, false}}},
      {"one inode naming the block twice",
       {{5, 100, 10, 1, 0}, {5, 100, 8, 4, 0}},
       1024,
       {{5, false}}},
      {"deleted later", {{5, 100, 10, 1, 0}, {6, 200, 9, 3, 0}}, 1024, {{5, true}, {6, false}}},
      {"the same second", {{5, 100, 10, 1, 0}, {6, 100, 9, 3, 0}}, 1024, {{5, true}, {6, true}}},
      {"the same second, bytes past one file's end",
       {{5, 100, 10, 1, 300}, {6, 100, 9, 3, 0}},
       700,
       {{5, true}, {6, false}}},
      {"the same second, both ends fit the zeros",
       {{5, 100, 10, 1, 300}, {6, 100, 10, 1, 200}},
       200,
       {{5, true}, {6, true}}},
      {"the same second, the block unreadable",
       {{5, 100, 10, 1, 300}, {6, 100, 9, 3, 0}},
       -1,
       {{5, true}, {6, true}}},
      {"three, one deleted last",
       {{5, 100, 10, 1, 0}, {6, 300, 10, 1, 0}, {7, 200, 10, 1, 0}},
       1024,
       {{5, true}, {6, false}, {7, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CExt2SharedBlocks shared;
    for (const Claim& claim : c.claims)
      shared.Add(claim.inode, claim.dtime, claim.start, claim.length, claim.tail);
    shared.Finish([&](uint64_t block, std::vector<uint8_t>* bytes) {
      EXPECT_EQ(block, 10u);
      if (c.nonZeroUpTo < 0) return false;
      bytes->assign(1024, 0);
      std::fill(bytes->begin(), bytes->begin() + c.nonZeroUpTo, 0x41);
      return true;
    });
    for (const auto& [inode, taken] : c.takenAt10)
      EXPECT_EQ(shared.Taken(10, inode), taken) << inode;
    // Blocks only one inode names stay its own.
    EXPECT_FALSE(shared.Taken(12, 5));
    EXPECT_FALSE(shared.Taken(500, 5));
  }
}

}  // namespace nvk::test::ext2t

namespace nvk::test::ext2t {

// One-block files, every other deleted; a file of 30 blocks written into their blocks and
// deleted; then a file of 13 blocks takes its inode (the lowest free) and some of its blocks. The
// first file's record is gone: its blocks the second did not take lie over deleted small files
// and no record on the volume names them. Only the bytes past each small file's end, which its
// writer left zero, show that its block was written since.
TEST(Ext2InUse, ALastBlockWithBytesPastTheFilesEndWasWrittenSince) {
  static const KitImage image = [] {
    Content c;
    c.Dir("/mid").Dir("/new");
    for (int i = 0; i < 80; ++i) {
      c.File("/old/small" + std::to_string(i) + ".txt",
             SeededBytes(800 + static_cast<uint64_t>(i), 100 + 11 * i));
    }
    for (int i = 0; i < 80; i += 2) c.Delete("/old/small" + std::to_string(i) + ".txt");
    c.File("/mid/gone.bin", SeededBytes(900, 30 * 1024));
    c.Delete("/mid/gone.bin");
    c.File("/new/taker.bin", SeededBytes(901, 13 * 1024));
    return MakeExt(ExtOptions{}, c);
  }();
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  ASSERT_EQ(run->rc, 0u);
  const Judged j = JudgeDeleted(&device, image, *run->builder);
  EXPECT_EQ(j.lies, 0);
  EXPECT_GT(j.cut, 0) << run->builder->Listing();
  // The small files past the first file's end keep their bytes.
  EXPECT_GT(j.exact, 0) << "cut " << j.cut;
}

}  // namespace nvk::test::ext2t

namespace nvk::test::ext2t {
namespace {

// A deleted file written done with bytes that are not its own: none of its blocks is of unknown
// place, it is not marked as possibly written over, and its blocks do not hold its bytes.
std::vector<std::string> WrittenDoneWithOthersBytes(IStorageDevice* device, const KitImage& image,
                                                    const RecordingBuilder& builder) {
  std::vector<std::string> out;
  const auto byPath = builder.ByPath();
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory) continue;
    const auto found = byPath.find(e->path);
    if (found == byPath.end()) continue;
    const Recorded& r = *found->second;
    if ((r.state & kStateMayBeOverwritten) != 0 || UnknownBlocks(r.runs) != 0) continue;
    std::string bytes;
    if (ReadRuns(device, r.runs, r.size, &bytes) && Sha256Hex(bytes) != e->sha256)
      out.push_back(e->path);
  }
  return out;
}

uint8_t StateOf(const RecordingBuilder& builder, const std::string& path) {
  const auto byPath = builder.ByPath();
  const auto found = byPath.find(path);
  return found != byPath.end() ? found->second->state : 0;
}

}  // namespace

// Deleted files whose inodes a later file may hold, with nothing on the disk to tell which file
// the inode holds now: such a file keeps the bytes it is listed with, marked as possibly written
// over, never done.
//  - Removed folder: two files deleted last in their folder, so no later block or live file dates
//    their records; a folder then takes the first inode and its file the second, both removed,
//    and an empty file takes the folder's inode. The second inode holds the folder's file, named
//    by the small file's record and by the removed folder's record, now in a free block no folder
//    holds. Every time alike.
//  - Among written-over ends: one-block and longer files, every other deleted; a file written
//    through the freed blocks, deleted, its inode taken by a folder since. The deleted files
//    ending inside their last block show by the bytes past their end that it was written over; a
//    file that fills its one block shows nothing of it.
//  - Pointer blocks of a taken inode: two-block files, every other deleted; a file whose last
//    block lies past its double indirect block is written through the freed blocks, deleted,
//    and an empty file takes its inode. Its double indirect block, the indirect block under it
//    and its last block lie over deleted files, the pointer blocks a block number and zeros, the
//    last block ending before those files do: only the free blocks that read as pointer blocks
//    show those files' blocks were written since.
TEST(Ext2InUse, AnInodeALaterFileMayHoldIsNeverWrittenDone) {
  struct Case {
    const char* name;
    Content content;
    std::vector<std::string> marked;  // deleted files that must be marked
    std::vector<std::string> whole;   // deleted files shown to be their own, left done
  };
  std::vector<Case> cases;
  cases.push_back({"removed folder", TwoDeletedFilesThenARemovedFolder(), {"/p/f3.txt"}, {}});
  {
    Content c;
    const auto name = [](int i) {
      return "/old/s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
    };
    for (int i = 0; i < 16; ++i) {
      // File 6 fills its one block; the others end inside their second.
      const uint64_t size = i == 6 ? 1024 : 1500 + 10 * static_cast<uint64_t>(i);
      c.File(name(i), SeededBytes(1200 + static_cast<uint64_t>(i), size));
    }
    for (int i = 0; i < 16; i += 2) c.Delete(name(i));
    // Through the blocks of files 0 to 8 (the folder took file 0's first).
    c.File("/mid/big.bin", SeededBytes(1300, 8 * 1024));
    c.Delete("/mid/big.bin");
    c.Dir("/after");
    // File 12's end was not written over: file 14, past the big file's reach, is not marked.
    cases.push_back({"among written-over ends", c, {name(6)}, {name(14)}});
  }
  {
    Content c;
    const auto name = [](int i) { return "/old/s" + std::to_string(1000 + i) + ".txt"; };
    for (int i = 0; i < 400; ++i)
      c.File(name(i),
             SeededBytes(1400 + static_cast<uint64_t>(i), 1100 + 2 * static_cast<uint64_t>(i)));
    for (int i = 0; i < 400; i += 2) c.Delete(name(i));
    // 12 direct blocks, 256 under the indirect block and one under the double indirect one.
    c.File("/mid/big.bin", SeededBytes(1500, 268 * 1024 + 405));
    c.Delete("/mid/big.bin");
    c.File("/after.txt", "");
    cases.push_back({"pointer blocks of a taken inode", c, {}, {}});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const KitImage image = MakeExt(ExtOptions{.version = 3, .sizeBytes = 4 * kMiB}, k.content);
    CDiskDevice device(image.path, 512);
    auto run = RunExt2Search(&device);
    ASSERT_EQ(run->rc, 0u);
    EXPECT_EQ(WrittenDoneWithOthersBytes(&device, image, *run->builder), std::vector<std::string>{})
        << run->builder->Listing();
    for (const std::string& path : k.marked) {
      EXPECT_NE(StateOf(*run->builder, path) & kStateMayBeOverwritten, 0) << path;
    }
    for (const std::string& path : k.whole) {
      EXPECT_EQ(StateOf(*run->builder, path) & kStateMayBeOverwritten, 0) << path;
    }
  }
}

namespace {

// Little-endian 32-bit numbers from first, count of them, as a binary table holds them.
std::string Counters(uint32_t first, uint32_t count) {
  std::string out;
  for (uint32_t v = first; v < first + count; ++v)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return out;
}

}  // namespace

// A deleted file's own bytes that read as a pointer block (numbers of free blocks, then zeros) on
// a 4 MiB volume of 1 KiB blocks whose blocks past about 1400 were never used:
//  - a table of ten numbers padded with zeros, between two blocks of other bytes;
//  - counters 1500..2499 and 1800..2311: every block of the table names free blocks.
// The file's next block lies free between such a block and the first block it would name (a
// newer file writing its pointers there would have taken that block first): the bytes are the
// file's own. A file's last block has no next block to show it; whether the file ends inside
// its last number (as a text whose last block holds "}\n", block 2685 and zeros, does) or fills
// the block with numbers, a newer file's pointer block over it can end so too, so the block is
// counted missing and the file is never written done with what may be another file's pointers
// (AnInodeALaterFileMayHoldIsNeverWrittenDone holds such blocks over deleted files).
TEST(Ext2InUse, ADeletedFilesOwnBytesThatReadAsPointersAreItsOwn) {
  Content c;
  c.File("/keep/a.txt", SeededBytes(1600, 3000));
  std::string text(1024, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  text += "}\n";
  std::string mid = SeededBytes(1601, 1024) + Counters(2000, 10);
  mid.resize(2048, '\0');
  mid += SeededBytes(1602, 1024);
  struct File {
    std::string path;
    std::string bytes;
    uint64_t missing;  // blocks counted missing
  };
  const std::vector<File> files = {
      {"/t/counts.bin", Counters(1500, 1000), 1},
      {"/t/full.bin", Counters(1800, 512), 1},
      {"/t/note.txt", text, 1},
      {"/t/mid.bin", mid, 0},
  };
  for (const File& f : files) c.File(f.path, f.bytes);
  c.File("/keep/b.txt", SeededBytes(1603, 2000));
  for (const File& f : files) c.Delete(f.path);
  const KitImage image = MakeExt(ExtOptions{.version = 2, .sizeBytes = 4 * kMiB}, c);
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  ASSERT_EQ(run->rc, 0u);
  EXPECT_EQ(WrittenDoneWithOthersBytes(&device, image, *run->builder), std::vector<std::string>{});
  const auto byPath = run->builder->ByPath();
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    const auto found = byPath.find(f.path);
    if (found == byPath.end()) {
      ADD_FAILURE() << "not found\n" << run->builder->Listing();
      continue;
    }
    const Recorded& r = *found->second;
    EXPECT_EQ(r.state & kStateMayBeOverwritten, 0);
    EXPECT_EQ(UnknownBlocks(r.runs), f.missing);
    std::string read;
    if (f.missing == 0) {
      EXPECT_TRUE(ReadRuns(&device, r.runs, r.size, &read) && read == f.bytes);
    }
  }
}

// A deleted table padded with zeros up to its end, its last block reading as a pointer block
// (three numbers of free blocks past it, zeros), the file after it deleted too. The file ends
// past the numbers and has no block past that one: nothing of the file itself tells. When the
// file written after the table (and lying between its last block and the first number) was
// deleted before it, those blocks were free when any newer file could have written there, and
// a newer file's next block would have been one of them: the table is the file's own, recovered
// whole. Deleted at the same time, the two tell no order, and the block is counted missing as a
// newer file's pointer block would be.
TEST(Ext2InUse, ABlockFreedBeforeTheFileBetweenItsNumbersShowsItsOwnTable) {
  std::string table =
      SeededBytes(1700, 1024) + Counters(3000, 1) + Counters(3002, 1) + Counters(3005, 1);
  table.resize(1324, '\0');
  Content c;
  // A first deletion, so that debugfs writes the files that follow in the order given, each past
  // the last: the next file lies between the table's last block and the numbers.
  c.File("/seed.txt", SeededBytes(1701, 1000));
  c.File("/keep/a.txt", SeededBytes(1702, 3000));
  c.Delete("/seed.txt");
  c.File("/t/table.bin", table);
  c.File("/t/next.bin", SeededBytes(1703, 5000));
  c.File("/keep/b.txt", SeededBytes(1704, 2000));
  c.Delete("/t/next.bin");
  c.Delete("/t/table.bin");
  const KitImage image = MakeExt(ExtOptions{.version = 2, .sizeBytes = 4 * kMiB}, c);
  struct Case {
    const char* name;
    int64_t nextDeleted;  // the next file's deletion time
    bool whole;
  };
  for (const Case& k : {Case{"deleted before the table", kDefaultMtime - 60, true},
                        Case{"deleted with the table", kDefaultMtime, false}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.path() + "/ext2.img";
    RunTool({"cp", "--sparse=always", "--", image.path, path});
    const std::string next = std::to_string(image.manifest.Get("/t/next.bin").record);
    RunTool(
        {"debugfs", "-w", "-R", "sif <" + next + "> dtime " + std::to_string(k.nextDeleted), path});
    CDiskDevice device(path, 512);
    auto run = RunExt2Search(&device);
    ASSERT_EQ(run->rc, 0u);
    EXPECT_EQ(WrittenDoneWithOthersBytes(&device, image, *run->builder),
              std::vector<std::string>{});
    const auto byPath = run->builder->ByPath();
    ASSERT_EQ(byPath.count("/t/table.bin"), 1u) << run->builder->Listing();
    const Recorded& r = *byPath.at("/t/table.bin");
    std::string read;
    const bool whole = (r.state & kStateMayBeOverwritten) == 0 && UnknownBlocks(r.runs) == 0 &&
                       ReadRuns(&device, r.runs, r.size, &read) && read == table;
    EXPECT_EQ(whole, k.whole) << run->builder->Listing();
  }
}

}  // namespace nvk::test::ext2t
