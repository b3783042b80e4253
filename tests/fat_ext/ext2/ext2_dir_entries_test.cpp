// Directory records crafted where no tool writes them: bounds of records and names, and the
// harvest of deleted names from slack.
#include <gtest/gtest.h>

#include "base/charset/Utf.h"
#include "fat_ext/ext2/Ext2DirEntry.h"
#include "fat_ext/ext2/Ext2FileSystem.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"

namespace nvk::test::ext2t {
namespace {

void PutRecord(std::vector<uint8_t>& block, size_t at, uint32_t inode, uint16_t recLen, const std::string& name,
               uint8_t type = 1, int nameLen = -1) {
  Ext2Put32(block.data() + at, inode);
  block[at + 4] = static_cast<uint8_t>(recLen);
  block[at + 5] = static_cast<uint8_t>(recLen >> 8);
  block[at + 6] = static_cast<uint8_t>(nameLen >= 0 ? nameLen : static_cast<int>(name.size()));
  block[at + 7] = type;
  std::copy(name.begin(), name.end(), block.begin() + static_cast<ptrdiff_t>(at + 8));
}

// The kit's ext2 volume (1 KiB blocks) in memory with the root directory's first block replaced.
struct CraftedRoot {
  explicit CraftedRoot(const std::vector<uint8_t>& block) {
    bytes = ReadWholeFile(ExtKitImage(ExtKitCase::Ext2).path);
    CMemoryStorageDevice probe(bytes, 512);
    const CExt2FileSystem fs(&probe, 2);
    const CExt2Inode root(&fs, 2);
    CExt2BlockIterator blocks(&root);
    const uint32_t first = blocks.MapBlock(0);
    std::copy(block.begin(), block.end(), bytes.begin() + static_cast<ptrdiff_t>(uint64_t{first} * 1024));
    device = std::make_unique<CMemoryStorageDevice>(bytes, 512);
    fs_ = std::make_unique<CExt2FileSystem>(device.get(), 2);
    rootInode = std::make_unique<CExt2Inode>(fs_.get(), 2);
  }
  // Names of the records walked, and the harvest.
  std::vector<std::string> Walk(CExt2DeletedNames* harvest) {
    std::vector<std::string> names;
    CExt2DirIterator it(rootInode.get(), harvest);
    for (int guard = 0; !it.IsAtEnd() && guard < 10000; ++guard) {
      names.push_back(it.MakeInode().GetName());
      it.Next();
    }
    return names;
  }
  std::vector<uint8_t> bytes;
  std::unique_ptr<CMemoryStorageDevice> device;
  std::unique_ptr<CExt2FileSystem> fs_;
  std::unique_ptr<CExt2Inode> rootInode;
};

std::vector<uint8_t> DotRecords() {
  std::vector<uint8_t> block(1024, 0);
  PutRecord(block, 0, 2, 12, ".", 2);
  PutRecord(block, 12, 2, 12, "..", 2);
  return block;
}

}  // namespace

TEST(Ext2DirEntries, RecordsAndNamesStayInsideTheirBlock) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> craft;
    std::vector<std::string> walked;
  };
  const std::vector<Case> cases = {
      {"record length 1028 on 1 KiB blocks ends the directory",
       [](std::vector<uint8_t>& b) { PutRecord(b, 24, 12, 1028, "a"); },
       {".", ".."}},
      {"a name of 255 bytes claimed at the block's end",
       [](std::vector<uint8_t>& b) { PutRecord(b, 24, 12, 988, "ok"); PutRecord(b, 1012, 12, 12, "", 1, 255); },
       {".", "..", "ok"}},
      {"a last record reaching past the block",
       [](std::vector<uint8_t>& b) { PutRecord(b, 24, 12, 992, "ok"); PutRecord(b, 1016, 12, 264, "", 1, 255); },
       {".", "..", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> block = DotRecords();
    c.craft(block);
    CraftedRoot root(block);
    EXPECT_EQ(root.Walk(nullptr), c.walked);
  }
}

TEST(Ext2DirEntries, NamesThatAreNotUtf8AreSanitised) {
  std::vector<uint8_t> block = DotRecords();
  const std::string raw("bad\xFF\xFEname", 9);
  PutRecord(block, 24, 12, 1000, raw);
  CraftedRoot root(block);
  const auto names = root.Walk(nullptr);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(nvk::utf::IsValidUtf8(names[2]));
  EXPECT_EQ(names[2], nvk::utf::SanitizeUtf8(raw));
}

// A one-byte name with 1003 bytes of slack after it holds a deleted record for inode 17; the
// first name found for an inode wins; a record whose name runs past the slack is not taken.
TEST(Ext2DirEntries, SlackHarvest) {
  std::vector<uint8_t> block = DotRecords();
  PutRecord(block, 24, 12, 1000, "x");
  PutRecord(block, 36, 17, 988, "old.txt");
  PutRecord(block, 52, 17, 972, "other.txt");
  PutRecord(block, 72, 18, 952, "fine.bin");
  PutRecord(block, 1016, 19, 8, "", 1, 200);  // header inside, name past the slack
  CraftedRoot root(block);
  CExt2DeletedNames harvest;
  harvest.limit = 1000;
  root.Walk(&harvest);
  EXPECT_EQ(harvest.names.size(), 2u);
  EXPECT_EQ(harvest.names[17], "old.txt");
  EXPECT_EQ(harvest.names[18], "fine.bin");
  EXPECT_EQ(harvest.names.count(19), 0u);
  // Above the limit (s_inodes_count + 256 in a search), nothing is taken.
  CExt2DeletedNames limited;
  limited.limit = 10;
  root.Walk(&limited);
  EXPECT_TRUE(limited.names.empty());
  // Straight over a buffer: a record ending exactly at the slack's end is taken.
  std::vector<uint8_t> slack(32, 0);
  PutRecord(slack, 0, 40, 16, "12345678");
  PutRecord(slack, 16, 41, 16, "abcdefgh");
  CExt2DeletedNames direct;
  direct.limit = 100;
  HarvestDeletedNames(slack.data(), slack.data(), 32, &direct);
  EXPECT_EQ(direct.names.size(), 2u);
  CExt2DeletedNames cut;
  cut.limit = 100;
  HarvestDeletedNames(slack.data(), slack.data(), 31, &cut);
  EXPECT_EQ(cut.names.size(), 1u);
}

// An inode freed and taken again by a file deleted in turn is named by two deleted records, in
// two folders' slack: only a record whose type agrees with the inode's mode may name it, and
// where nothing tells the records apart the inode is no name's (it goes to the lost files)
// rather than the first name's, whose file's bytes it no longer holds.
TEST(Ext2DirEntries, InodeNamedByTwoDeletedRecords) {
  struct Case {
    const char* what;
    uint8_t firstType, secondType;
    uint16_t mode;       // 0: the inode's mode not noted
    const char* picked;  // null: no record
  };
  const Case cases[] = {
      {"two files", 1, 1, 0x81A4, nullptr},
      {"a file's and a folder's record, the inode a folder", 1, 2, 0x41ED, "b.dat"},
      {"a folder's and a file's record, the inode a file", 2, 1, 0x81A4, "b.dat"},
      {"records without the type byte", 0, 0, 0x81A4, nullptr},
      {"the inode not noted", 1, 2, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> first(16, 0), second(16, 0);
    PutRecord(first, 0, 30, 16, "a.txt", c.firstType);
    PutRecord(second, 0, 30, 16, "b.dat", c.secondType);
    CExt2DeletedNames harvest;
    harvest.limit = 100;
    HarvestDeletedNames(first.data(), first.data(), 16, &harvest, 11);
    HarvestDeletedNames(second.data(), second.data(), 16, &harvest, 12);
    // The same record met again (a folder walked twice) is no second name.
    HarvestDeletedNames(first.data(), first.data(), 16, &harvest, 11);
    if (c.mode != 0) harvest.NoteInode(30, c.mode);
    const CExt2DeletedNames::Record* record = harvest.Pick(30);
    if (c.picked == nullptr) {
      EXPECT_EQ(record, nullptr);
    } else {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->name, c.picked);
      EXPECT_EQ(record->folder, 12u);
    }
  }
  // One record only: it names the inode, whatever its type byte says.
  std::vector<uint8_t> only(16, 0);
  PutRecord(only, 0, 31, 16, "c.bin", 2);
  CExt2DeletedNames one;
  one.limit = 100;
  HarvestDeletedNames(only.data(), only.data(), 16, &one, 11);
  HarvestDeletedNames(only.data(), only.data(), 16, &one, 11);
  one.NoteInode(31, 0x81A4);
  ASSERT_NE(one.Pick(31), nullptr);
  EXPECT_EQ(one.Pick(31)->name, "c.bin");
}

// A deleted record's file was made before its folder took its next block; an inode whose bytes
// all lie past that block was taken again by a file made later (whose own record is gone), and
// the record names none of its bytes. Records the folder's order does not date name the inode.
TEST(Ext2DirEntries, ARecordNamesNoInodeWhoseBytesTheFolderOutgrew) {
  struct Case {
    const char* what;
    std::vector<uint64_t> folderBlocks;  // the record lies in the first
    bool hashed;
    uint64_t firstBlock;  // the inode's lowest data block; 0: none noted
    bool named;
  };
  const Case cases[] = {
      {"bytes past the folder's next block", {300, 400}, false, 450, false},
      {"bytes before the folder's next block", {300, 400}, false, 350, true},
      {"the record in the folder's last block", {300}, false, 450, true},
      {"a hashed folder, not in creation order", {300, 400}, true, 450, true},
      {"no bytes of the inode noted", {300, 400}, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> slack(16, 0);
    PutRecord(slack, 0, 30, 16, "a.txt");
    CExt2DeletedNames harvest;
    harvest.limit = 100;
    if (c.firstBlock != 0) harvest.NoteFirstBlock(30, c.firstBlock);
    harvest.ordered = !c.hashed;
    harvest.NoteFolderBlock(c.folderBlocks.front());
    HarvestDeletedNames(slack.data(), slack.data(), 16, &harvest, 11);
    for (size_t i = 1; i < c.folderBlocks.size(); ++i) harvest.NoteFolderBlock(c.folderBlocks[i]);
    harvest.EndFolder();
    const CExt2DeletedNames::Record* record = harvest.Pick(30);
    if (c.named) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->name, "a.txt");
    } else {
      EXPECT_EQ(record, nullptr);
      EXPECT_TRUE(harvest.Agreeing(30).empty());
    }
  }
}

// In the folder's last block, the live files whose records follow a deleted record date it: they
// were made after it, and an inode whose bytes all lie past the first block such a file took holds
// a file made later still. A live file whose block lies below those of the live files before the
// record (it went into a gap, or took freed blocks) dates nothing.
TEST(Ext2DirEntries, ARecordNamesNoInodeWhoseBytesLiveFilesAfterItOutgrew) {
  struct Live {
    uint32_t inode;
    uint64_t firstBlock;  // 0: none noted (an empty file)
  };
  struct Case {
    const char* what;
    std::vector<Live> before, after;  // live records around the deleted one, in order
    std::vector<uint64_t> folderBlocks;
    bool hashed;
    uint64_t firstBlock;  // the deleted record's inode's lowest data block
    bool named;
  };
  const Case cases[] = {
      {"bytes past a later live file's", {{20, 310}}, {{40, 320}}, {300}, false, 450, false},
      {"bytes before it", {{20, 310}}, {{40, 320}}, {300}, false, 315, true},
      {"no live file before the record", {}, {{40, 320}}, {300}, false, 450, true},
      {"the later live file lies lower", {{20, 310}}, {{40, 305}}, {300}, false, 450, true},
      {"one further on rises", {{20, 310}}, {{40, 305}, {41, 330}}, {300}, false, 450, false},
      {"each earlier one counts", {{19, 340}, {20, 310}}, {{40, 320}}, {300}, false, 450, true},
      {"the later live file is empty", {{20, 310}}, {{40, 0}}, {300}, false, 450, true},
      {"a hashed folder", {{20, 310}}, {{40, 320}}, {300}, true, 450, true},
      {"the folder's next block lower", {{20, 310}}, {{40, 500}}, {300, 400}, false, 450, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> slack(16, 0);
    PutRecord(slack, 0, 30, 16, "a.txt");
    CExt2DeletedNames harvest;
    harvest.limit = 100;
    harvest.NoteFirstBlock(30, c.firstBlock);
    harvest.ordered = !c.hashed;
    harvest.NoteFolderBlock(c.folderBlocks.front());
    const auto walk = [&](const std::vector<Live>& live) {
      for (const Live& l : live) {
        harvest.NoteLiveFirstBlock(l.inode, l.firstBlock);
        harvest.NoteOrder(l.inode, 1, true);
      }
    };
    walk(c.before);
    HarvestDeletedNames(slack.data(), slack.data(), 16, &harvest, 11);
    walk(c.after);
    for (size_t i = 1; i < c.folderBlocks.size(); ++i) harvest.NoteFolderBlock(c.folderBlocks[i]);
    harvest.EndFolder();
    const CExt2DeletedNames::Record* record = harvest.Pick(30);
    if (c.named) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->name, "a.txt");
    } else {
      EXPECT_EQ(record, nullptr);
    }
  }
}

}  // namespace nvk::test::ext2t

namespace nvk::test::ext2t {

// Records naming a live file "..", "../../escape", "a/b", "with\x01control" and "nul\0inside":
// every recovered file lands inside the target.
TEST(Ext2DirEntries, HostileNamesRecoverInsideTheTarget) {
  const KitImage kit = ExtKitImage(ExtKitCase::Ext2);
  std::vector<const ManifestEntry*> files;
  for (const ManifestEntry* e : kit.manifest.Live()) {
    if (!e->directory && e->size > 0) files.push_back(e);
  }
  const std::vector<std::string> names = {std::string("../../escape"), "a/b", "with\x01" "control",
                                          std::string("nul\0inside", 10), "/abs", ".. "};
  ASSERT_GE(files.size(), names.size());
  std::vector<uint8_t> block = DotRecords();
  size_t at = 24;
  for (size_t i = 0; i < names.size(); ++i) {
    const uint16_t len = static_cast<uint16_t>(i + 1 == names.size() ? 1024 - at : ((8 + names[i].size() + 3) & ~size_t{3}));
    PutRecord(block, at, static_cast<uint32_t>(files[i]->record), len, names[i]);
    at += len;
  }
  CraftedRoot root(block);
  auto run = RunExt2Search(root.device.get());
  ASSERT_EQ(run->rc, 0u);
  TempDir parent;
  const std::string target = parent / "target";
  std::filesystem::create_directories(target);
  run->builder->RecoverAll(root.device.get(), target);
  // Nothing beside the target, and every file's bytes under whatever name it was given.
  size_t beside = 0;
  for (const auto& e : std::filesystem::directory_iterator(parent.path())) beside += e.path().filename() != "target";
  EXPECT_EQ(beside, 0u);
  std::set<std::string> recovered;
  for (const auto& f : std::filesystem::recursive_directory_iterator(target)) {
    if (f.is_regular_file()) recovered.insert(Sha256File(f.path().string()));
  }
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(recovered.count(files[i]->sha256), 1u) << files[i]->path;
}

}  // namespace nvk::test::ext2t

namespace nvk::test::ext2t {

// A record whose number its deletion wiped may have named any free inode between the numbers of
// the records around it (when they rise): another record naming such an inode is no proof.
TEST(Ext2DirEntries, ARecordWhoseNumberWasWipedContestsTheInodesBetweenItsNeighbours) {
  struct Case {
    const char* what;
    uint32_t before, after;  // the records around the wiped one
    uint8_t wipedType;
    uint32_t asked;
    bool named;  // the single record naming `asked` names it
  };
  const Case cases[] = {
      {"an inode between rising neighbours", 20, 25, 1, 23, false},
      {"a neighbour's own number", 20, 25, 1, 25, true},
      {"outside the neighbours", 20, 25, 1, 26, true},
      {"a folder's wiped record, a file's inode", 20, 25, 2, 23, true},
      {"a wiped record without the type byte", 20, 25, 0, 23, false},
      {"neighbours that do not rise", 25, 20, 1, 23, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> block = DotRecords();
    PutRecord(block, 24, c.before, 16, "a.txt");
    PutRecord(block, 40, 0, 16, "gone.txt", c.wipedType);
    PutRecord(block, 56, c.after, 1024 - 56, "b.txt");
    CraftedRoot root(block);
    CExt2DeletedNames harvest;
    harvest.limit = 100;
    root.Walk(&harvest);
    harvest.EndFolder();
    // The record elsewhere that names the inode asked about, alone.
    std::vector<uint8_t> other(16, 0);
    PutRecord(other, 0, c.asked, 16, "c.dat");
    HarvestDeletedNames(other.data(), other.data(), 16, &harvest, 12);
    harvest.NoteInode(c.asked, 0x81A4);
    EXPECT_EQ(harvest.Pick(c.asked) != nullptr, c.named);
    EXPECT_EQ(harvest.Agreeing(c.asked).size(), 1u);
  }
}

// The records of a hashed folder are sorted by their names' hashes: their numbers bound nothing.
TEST(Ext2DirEntries, AHashedFoldersWipedRecordsContestNothing) {
  CExt2DeletedNames harvest;
  harvest.limit = 100;
  harvest.NoteOrder(20, 1);
  harvest.ordered = false;
  harvest.NoteOrder(0, 1);
  harvest.NoteOrder(25, 1);
  harvest.EndFolder();
  std::vector<uint8_t> other(16, 0);
  PutRecord(other, 0, 23, 16, "c.dat");
  HarvestDeletedNames(other.data(), other.data(), 16, &harvest, 12);
  EXPECT_NE(harvest.Pick(23), nullptr);
  EXPECT_FALSE(harvest.MayBeWiped(23));
}

// Slack records the ext2 driver deleted carry number 0 and their names: they bound as a block's
// first record does.
TEST(Ext2DirEntries, WipedRecordsInSlackAreNotedInOrder) {
  std::vector<uint8_t> slack(48, 0);
  PutRecord(slack, 0, 30, 16, "a.txt");
  PutRecord(slack, 16, 0, 16, "b.txt");
  PutRecord(slack, 32, 34, 16, "c.txt");
  CExt2DeletedNames harvest;
  harvest.limit = 100;
  HarvestDeletedNames(slack.data(), slack.data(), 48, &harvest, 11);
  harvest.EndFolder();
  EXPECT_TRUE(harvest.MayBeWiped(32));
  EXPECT_FALSE(harvest.MayBeWiped(34));
  EXPECT_EQ(harvest.names.count(0), 0u);
}

}  // namespace nvk::test::ext2t
