// Result-tree nodes: links, cloning, the partition record, selection and statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/store/RSData.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/MemoryRSData.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frees a tree node by node without recursion, as its owner does.
void FreeTree(CFileNode* root) {
  // Each node's children are pushed before the node is deleted, and before any of those children
  // is deleted, so the sibling links are read while the whole list is still alive. Deleting first
  // would read freed links.
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* node = stack.back();
    stack.pop_back();
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    DeleteFileNode(node);
  }
}

// The returned object carries the single reference of its creation. SetProperties takes that
// reference over, so the caller must not release it as well.
CFATFileProperties* FatProps(const char* name, uint64_t size, uint16_t attributes) {
  auto* p = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  p->SetName(name);
  p->SetSize(size);
  p->SetAttributes(attributes);
  return p;
}

// Creates a node that owns fresh FAT properties. AddChild puts it at the head of the parent's
// list, so siblings are listed in the reverse of the order they were added. With a null parent the
// node stays detached and the caller frees it.
CFileNode* AddNode(CFileNode* parent, const char* name, uint64_t size, uint16_t attributes) {
  CFileNode* node = CreateFileNode();
  node->SetProperties(FatProps(name, size, attributes));
  if (parent != nullptr) parent->AddChild(node);
  return node;
}

// Takes a snapshot of the direct children in list order, so a test can compare the whole chain at
// once after links have been changed.
std::vector<CFileNode*> Children(CFileNode* node) {
  std::vector<CFileNode*> out;
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) out.push_back(c);
  return out;
}

TEST(FileNode, ChildListAndRemoval) {
  CFileNode* parent = CreateFileNode();
  CFileNode* a = CreateFileNode();
  CFileNode* b = CreateFileNode();
  CFileNode* c = CreateFileNode();
  CFileNode* stranger = CreateFileNode();
  CFileNode* grandchild = CreateFileNode();
  parent->AddChild(a);
  parent->AddChild(b);
  parent->AddChild(c);
  b->AddChild(grandchild);
  // Each AddChild inserts at the head: a, then b, then c gives c, b, a.
  EXPECT_EQ(Children(parent), (std::vector<CFileNode*>{c, b, a}));
  EXPECT_EQ(a->GetParent(), parent);

  // Not a child: nothing changes.
  EXPECT_EQ(parent->RemoveChild(stranger), 0);
  // The grandchild hangs under b, so the answer 0 shows that only direct children are searched,
  // not the subtree.
  EXPECT_EQ(parent->RemoveChild(grandchild), 0);
  EXPECT_EQ(parent->RemoveChild(nullptr), 0);
  EXPECT_EQ(Children(parent), (std::vector<CFileNode*>{c, b, a}));

  // The middle one, then the head: the head moves to its sibling.
  EXPECT_EQ(parent->RemoveChild(b), 1);
  // Both links of a removed node must be cleared. A leftover sibling pointer would lead a later
  // walk from b back into the list it has left.
  EXPECT_EQ(b->GetParent(), nullptr);
  EXPECT_EQ(b->GetNextSibling(), nullptr);
  EXPECT_EQ(b->GetFirstChild(), grandchild);  // keeps its own children
  EXPECT_EQ(Children(parent), (std::vector<CFileNode*>{c, a}));
  EXPECT_EQ(parent->RemoveChild(c), 1);
  EXPECT_EQ(parent->GetFirstChild(), a);
  // Removing c a second time answers 0, since its parent link and its place in the list are
  // already gone.
  EXPECT_EQ(parent->RemoveChild(c), 0);
  EXPECT_EQ(parent->RemoveChild(a), 1);
  EXPECT_EQ(parent->GetFirstChild(), nullptr);
  // Deleting a node frees that node alone. Here b goes first although the grandchild is still
  // linked under it, and the grandchild then gets its own call; a delete that took the children
  // along would free it twice.
  for (CFileNode* n : {parent, a, b, c, stranger, grandchild}) DeleteFileNode(n);
  DeleteFileNode(nullptr);
}

TEST(FileNode, FileSystemTypeAndInfoWalkUp) {
  CFileNode* plainRoot = CreateFileNode();
  CFileNode* plainChild = CreateFileNode();
  plainRoot->AddChild(plainChild);
  // The outputs start at 99 so that the zeros below prove the call writes both of them even when
  // it answers 0.
  int64_t start = 99;
  uint32_t perCluster = 99;
  EXPECT_EQ(plainRoot->GetFileSystemInfo(&start, &perCluster), 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(perCluster, 0u);
  // With no file-system node above it, the walk runs off the root and the answer is kFsNone.
  EXPECT_EQ(plainChild->GetFileSystemType(), kFsNone);

  // The chain is outer (NTFS), dir, inner (RAW), file. A file system nested inside another shows
  // that the upward walk stops at the nearest file-system node.
  CFileSystemNode* outer = CreateFileSystemNode();
  outer->SetFileSystemType(kFsNTFS);
  outer->SetFileSystemInfo(2048, 8);
  CFileSystemNode* inner = CreateFileSystemNode();
  inner->SetFileSystemType(kFsRAW);
  // A start of 0 is valid here. Success is told by the return value 1, not by a start sector other
  // than 0.
  inner->SetFileSystemInfo(0, 1);
  CFileNode* dir = CreateFileNode();
  CFileNode* file = CreateFileNode();
  outer->AddChild(dir);
  dir->AddChild(inner);
  inner->AddChild(file);
  EXPECT_EQ(file->GetFileSystemType(), kFsRAW);
  EXPECT_EQ(dir->GetFileSystemType(), kFsNTFS);
  EXPECT_EQ(inner->GetFileSystemType(), kFsRAW);
  EXPECT_EQ(file->GetFileSystemInfo(&start, &perCluster), 1);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(perCluster, 1u);
  // This call also leaves 2048 in start, so the 0 expected from inner below must really have been
  // written by inner.
  EXPECT_EQ(dir->GetFileSystemInfo(&start, &perCluster), 1);
  EXPECT_EQ(start, 2048);
  EXPECT_EQ(perCluster, 8u);
  // A file-system node's own geometry, not its ancestor's.
  EXPECT_EQ(inner->GetFileSystemInfo(&start, &perCluster), 1);
  EXPECT_EQ(start, 0);
  FreeTree(outer);
  FreeTree(plainRoot);
}

TEST(FileNode, ClonePlainNodeSharesProperties) {
  // The node gets a parent so that the null parent and sibling of the copy show a detached clone,
  // not just an unlinked original.
  CFileNode* parent = CreateFileNode();
  CFileNode* node = AddNode(parent, "a.txt", 10, 0x20);
  node->SetId(5);
  node->SetParentId(4);
  node->SetUserValue(77);
  node->SetScannerWord(0xABCD);
  node->SetSelectState(kSelected);
  CFileNode* copy = node->Clone();
  EXPECT_EQ(copy->GetProperties(), node->GetProperties());
  // The copy points to the same properties object and holds a reference of its own: one for the
  // node and one for the copy makes 2.
  EXPECT_EQ(node->GetProperties()->GetRefCount(), 2u);
  EXPECT_EQ(copy->GetId(), 5);
  EXPECT_EQ(copy->GetParentId(), 4);
  EXPECT_EQ(copy->GetUserValue(), 77);
  // The ids and the user value are carried over, but the scanner word and the select state start
  // again at 0 and kNotSelected.
  EXPECT_EQ(copy->GetScannerWord(), 0u);
  EXPECT_EQ(copy->GetSelectState(), kNotSelected);
  EXPECT_EQ(copy->GetParent(), nullptr);
  EXPECT_EQ(copy->GetNextSibling(), nullptr);
  // Deleting the copy gives back only its own reference, so the count falls to 1 and the
  // original's properties stay usable.
  DeleteFileNode(copy);
  EXPECT_EQ(node->GetProperties()->GetRefCount(), 1u);
  FreeTree(parent);
}

TEST(FileNode, CloneFileSystemNodeMakesFolderPropertiesFromTheCode) {
  struct Case {
    uint32_t code;
    uint32_t kind;       // expected properties kind, or ~0 for none
    const char* name;    // expected name, null when none
  };
  // Each row gives a type code and the folder properties its clone must get. RAW gets properties
  // without a name, and kFsNone gets no properties object.
  const Case cases[] = {
      {kFsFAT12, kPropertiesFAT, "FAT12"}, {kFsFAT16, kPropertiesFAT, "FAT16"},
      {kFsFAT32, kPropertiesFAT, "FAT32"}, {kFsEXT2, kPropertiesExt2, "EXT2"},
      {kFsEXT3, kPropertiesExt2, "EXT3"},  {kFsRAW, kPropertiesRAW, nullptr},
      {kFsEXFAT, kPropertiesExFat, "EXFAT"}, {kFsNone, ~0u, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    CFileSystemNode* source = CreateFileSystemNode();
    source->SetFileSystemType(c.code);
    source->SetFileSystemInfo(63, 4);
    source->SetVolumeLabel("DATA");
    source->SetId(1);
    source->SetScannerWord(9);
    uint8_t desc[kVolumeDescSize];
    // Rising byte values make a shifted or shortened copy of the descriptor show up in the
    // comparison.
    for (uint32_t i = 0; i < kVolumeDescSize; ++i) desc[i] = static_cast<uint8_t>(i);
    source->SetVolumeDesc(desc);
    // The source has FAT properties named "orig" whatever its code is, so a clone that shared or
    // copied them would fail on the kind or on the name.
    IFileProperties* sourceProps = FatProps("orig", 0, 0x10);
    source->SetProperties(sourceProps);

    std::unique_ptr<CFileNode> clone(source->Clone());
    auto* fs = static_cast<CFileSystemNode*>(clone.get());
    ASSERT_EQ(clone->IsFileSystemNode(), 1);
    EXPECT_EQ(fs->GetFileSystemType(), c.code);
    EXPECT_STREQ(fs->GetVolumeLabel(), "DATA");
    // The texts are equal but the pointers differ: the clone owns its label, so changing or
    // deleting one node leaves the other's label intact.
    EXPECT_NE(fs->GetVolumeLabel(), source->GetVolumeLabel());
    EXPECT_EQ(clone->GetId(), 1);
    EXPECT_EQ(clone->GetScannerWord(), 0u);
    int64_t start = 0;
    uint32_t perCluster = 0;
    fs->GetFileSystemInfo(&start, &perCluster);
    EXPECT_EQ(start, 63);
    EXPECT_EQ(perCluster, 4u);
    uint8_t copied[kVolumeDescSize] = {};
    fs->GetVolumeDesc(copied);
    EXPECT_EQ(std::memcmp(copied, desc, kVolumeDescSize), 0);
    EXPECT_EQ(sourceProps->GetRefCount(), 1u);  // never shared
    IFileProperties* props = clone->GetProperties();
    // Code kFsNone leaves the clone without properties, so code that walks cloned nodes must
    // accept a null GetProperties.
    if (c.kind == ~0u) {
      EXPECT_EQ(props, nullptr);
    } else {
      ASSERT_NE(props, nullptr);
      EXPECT_NE(props, sourceProps);
      EXPECT_EQ(props->GetKind(), c.kind);
      EXPECT_EQ(props->GetAttributes(), kAttrDirectory);
      if (c.name != nullptr) {
        EXPECT_STREQ(props->GetName(), c.name);
      } else {
        EXPECT_EQ(props->GetName(), nullptr);  // the carved kind ignores SetName
      }
    }
    DeleteFileSystemNode(source);
  }
}

TEST(FileSystemNode, LabelIsCutAtFortyBytes) {
  CFileSystemNode* node = CreateFileSystemNode();
  const std::string fifty(50, 'x');
  node->SetVolumeLabel(fifty.c_str());
  // Of the 50 bytes given, the first 40 are kept, and the reported length is that of the cut
  // label, not of the input.
  EXPECT_EQ(std::string(node->GetVolumeLabel()), fifty.substr(0, 40));
  EXPECT_EQ(node->GetVolumeLabelLength(), 40u);
  node->SetVolumeLabel("short");
  // A shorter label replaces the longer one completely; none of the 40 earlier characters may show
  // behind it.
  EXPECT_STREQ(node->GetVolumeLabel(), "short");
  EXPECT_EQ(node->GetVolumeLabelLength(), 5u);
  node->SetVolumeLabel(nullptr);
  // Null removes the label, and the getter then returns null rather than an empty string.
  EXPECT_EQ(node->GetVolumeLabel(), nullptr);
  EXPECT_EQ(node->GetVolumeLabelLength(), 0u);
  DeleteFileSystemNode(node);
}

// The partition record: 60 bytes plus the label, the selected counters written as 0.
TEST(FileSystemNode, PartitionRecordGoldenBytesAndReload) {
  CFileSystemNode* root = CreateFileSystemNode();
  root->SetProperties(FatProps("FAT32", 0, 0x10));
  root->SetFileSystemType(kFsFAT32);
  // The eight bytes all differ, so a wrong byte order or a value narrowed to 32 bits shows in the
  // golden record.
  root->SetFileSystemInfo(0x0102030405060708, 0x40);
  root->SetVolumeLabel("DATA");
  CFileNode* f1 = AddNode(root, "a", 0x100, 0x20);
  AddNode(root, "b", 0x200, 0x820);   // compressed
  AddNode(root, "c", 0x300, 0x4020);  // encrypted
  AddNode(root, "d", 0x400, 0x10);    // a directory: never counted
  // The totals come from a walk over the tree: 0x100 + 0x200 + 0x300 gives 0x600 for three files,
  // while the directory's 0x400 is left out.
  root->RecountStats();
  // This selects file "a", so the node has selected counters other than 0. Without it, the zeros
  // in the record would prove nothing.
  root->UpdateStats(f1, 0);
  CFileSystemStats before;
  root->GetStats(&before);
  ASSERT_EQ(before.selectedFileCount, 1u);

  const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { EXPECT_EQ(root->Save(d), 1); });
  // Little-endian fields. The fixed part ends with the label length at offset 56, and the label
  // bytes follow at offset 60 without a terminator.
  const Bytes expected = {
      3, 0, 0, 0,              // fileCount
      0, 0, 0, 0,              // selectedFileCount, stored as 0
      0x00, 0x06, 0, 0, 0, 0, 0, 0,  // totalBytes 0x600
      0, 0, 0, 0, 0, 0, 0, 0,  // selectedBytes
      1, 0, 0, 0,              // compressedCount
      0, 0, 0, 0,
      1, 0, 0, 0,              // encryptedCount
      0, 0, 0, 0,
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // startSector
      0x40, 0, 0, 0,           // sectorsPerCluster
      2, 0, 0, 0,              // FAT32
      4, 0, 0, 0,              // label length
      'D', 'A', 'T', 'A'};
  EXPECT_EQ(saved, expected);
  CFileSystemStats after;
  root->GetStats(&after);
  EXPECT_EQ(after.selectedFileCount, 1u);  // the node's own counters stay

  CFileSystemNode* loaded = CreateFileSystemNode();
  // The old label is longer than the stored one, so loading must replace both its text and its
  // length.
  loaded->SetVolumeLabel("old label");
  nvk::test::MemoryRSData in(saved);
  EXPECT_EQ(loaded->Load(&in), 1);
  // Nothing may be left unread: a reader that stopped short would put whatever is stored next out
  // of step.
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(loaded->GetFileSystemType(), kFsFAT32);
  EXPECT_STREQ(loaded->GetVolumeLabel(), "DATA");
  CFileSystemStats stats;
  loaded->GetStats(&stats);
  EXPECT_EQ(stats.fileCount, 3u);
  EXPECT_EQ(stats.totalBytes, 0x600u);
  EXPECT_EQ(stats.selectedFileCount, 0u);
  int64_t start = 0;
  uint32_t perCluster = 0;
  loaded->GetFileSystemInfo(&start, &perCluster);
  EXPECT_EQ(start, 0x0102030405060708);
  EXPECT_EQ(perCluster, 0x40u);

  // Without a label: length 0 and no label bytes; loading clears the label the node had.
  root->SetVolumeLabel(nullptr);
  const Bytes unlabelled = nvk::test::SavedBytes([&](IRSData* d) { root->Save(d); });
  EXPECT_EQ(unlabelled.size(), 60u);
  nvk::test::MemoryRSData in2(unlabelled);
  loaded->Load(&in2);
  EXPECT_EQ(loaded->GetVolumeLabel(), nullptr);
  EXPECT_EQ(loaded->GetVolumeLabelLength(), 0u);

  // A plain node saves and loads nothing.
  EXPECT_TRUE(nvk::test::SavedBytes([&](IRSData* d) { EXPECT_EQ(f1->Save(d), 0); }).empty());
  DeleteFileSystemNode(loaded);
  FreeTree(root);
}

// Damaged records: a label length above 40 is refused before anything is allocated, and a record
// cut anywhere ends in the stream's exception with nothing leaked.
TEST(FileSystemNode, DamagedPartitionRecords) {
  CFileSystemNode* root = CreateFileSystemNode();
  root->SetVolumeLabel(std::string(40, 'L').c_str());
  const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { root->Save(d); });
  ASSERT_EQ(saved.size(), 100u);
  // 41 is the first length over the limit. The last value is -1 when read as signed, so a signed
  // comparison would let it through.
  const uint32_t lengths[] = {41, 1000, 0x7FFFFFFF, 0xFFFFFFFF};
  for (uint32_t length : lengths) {
    Bytes lying = saved;
    // Overwrites the length field at offset 56, low byte first: 1000 is 0x3E8 and becomes E8 03 00
    // 00.
    for (int i = 0; i < 4; ++i) lying[56 + i] = static_cast<uint8_t>(length >> (8 * i));
    // With 64 extra bytes, 104 follow the length field. A label of 41 could therefore be read in
    // full, and only the limit check can refuse it.
    lying.resize(lying.size() + 64, 'x');
    nvk::test::MemoryRSData in(lying);
    try {
      root->Load(&in);
      ADD_FAILURE() << "label length " << length << " accepted";
    } catch (IRSException& e) {
      EXPECT_EQ(e.GetCode(), static_cast<uint32_t>(RSE_DATA_ENDED));
    }
  }
  // Cuts of 0 to 99 bytes cover both the fixed part and the label. The same root is loaded each
  // time, so it must stay usable after a failed load.
  for (size_t cut = 0; cut < saved.size(); ++cut) {
    nvk::test::MemoryRSData in(Bytes(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_THROW(root->Load(&in), CRSException) << cut;
  }
  // Random records: each loads (with a label of at most 40 bytes) or is refused.
  nvk::test::ByteFlipper flipper(0x5EED0005);
  const size_t rounds = nvk::test::FuzzCases(1000);
  for (size_t i = 0; i < rounds; ++i) {
    Bytes record(flipper.Below(120));
    for (uint8_t& b : record) b = static_cast<uint8_t>(flipper.Below(256));
    // Four random bytes would nearly always give a length far above 40. Even rounds plant one from
    // 0 to 49, so that both accepted and refused labels occur.
    if (record.size() >= 60 && i % 2 == 0) record[56] = static_cast<uint8_t>(flipper.Below(50));
    if (record.size() >= 60 && i % 2 == 0) record[57] = record[58] = record[59] = 0;
    nvk::test::MemoryRSData in(record);
    try {
      EXPECT_EQ(root->Load(&in), 1);
      EXPECT_LE(root->GetVolumeLabelLength(), kMaxVolumeLabel);
    } catch (IRSException& e) {
      EXPECT_EQ(e.GetCode(), static_cast<uint32_t>(RSE_DATA_ENDED));
    }
  }
  DeleteFileSystemNode(root);
}

// A partition with a folder D (files d1 d2 d3, d1 already selected), a folder E (empty) and two
// files x (compressed) and y (encrypted) at the top.
struct SelectionTree {
  CFileSystemNode* root;
  CFileNode* d;
  CFileNode* d1;
  CFileNode* d2;
  CFileNode* d3;
  CFileNode* e;
  CFileNode* x;
  CFileNode* y;

  // The sizes 1, 20, 300, 4000 and 50000 use separate decimal digits, so a sum names its files:
  // 321 is d1, d2 and d3. Here d3 is compressed as well as x, which gives two compressed files.
  SelectionTree() {
    root = CreateFileSystemNode();
    root->SetProperties(FatProps("FAT32", 0, 0x10));
    root->SetFileSystemType(kFsFAT32);
    d = AddNode(root, "D", 0, 0x10);
    d1 = AddNode(d, "d1", 1, 0x20);
    d2 = AddNode(d, "d2", 20, 0x20);
    d3 = AddNode(d, "d3", 300, 0x820);
    e = AddNode(root, "E", 0, 0x10);
    x = AddNode(root, "x", 4000, 0x820);
    y = AddNode(root, "y", 50000, 0x4020);
    d1->SetSelectState(kSelected);
    // SetSelectState changes only d1. This call derives the folder states from the files, which
    // puts D and the root at 1, and sets the selected counters.
    root->RefreshSelectStates();
  }
  ~SelectionTree() { FreeTree(root); }
  // The default branch answers y for any letter not listed, so a mistyped letter in a table row
  // would silently test y.
  CFileNode* ByName(char c) {
    switch (c) {
      case 'R': return root;
      case 'D': return d;
      case '1': return d1;
      case '2': return d2;
      case '3': return d3;
      case 'E': return e;
      case 'x': return x;
      default: return y;
    }
  }
  // One digit for each node in the order R D 1 2 3 E x y: 0 is not selected, 1 is partly selected,
  // 2 is selected.
  std::string States() {
    std::string s;
    for (char c : std::string("RD123Exy")) s += static_cast<char>('0' + ByName(c)->GetSelectState());
    return s;
  }
};

TEST(FileSystemNode, SelectionAndStatisticsTable) {
  struct Step {
    char node;
    // A value other than 0 changes the node's own state and leaves the selected counters as they
    // were.
    int stateOnly;
    const char* states;  // R D 1 2 3 E x y
    uint32_t selectedFiles;
    uint64_t selectedBytes;
    uint32_t selectedCompressed;
    uint32_t selectedEncrypted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each step toggles a node: from 0 or 1 it goes to 2, and from 2 to 0, together with what lies
  // below it. The empty folder E adds no files or bytes, yet the root stays at 1 until E is
  // selected too.
  const Case cases[] = {
      {"select a folder with one of three files selected",
       {{'D', 0, "12222000", 3, 321, 1, 0}}},
      {"select then deselect the folder",
       {{'D', 0, "12222000", 3, 321, 1, 0}, {'D', 0, "00000000", 0, 0, 0, 0}}},
      {"a partly selected folder is selected whole",
       {{'2', 0, "11220000", 2, 21, 0, 0}, {'D', 0, "12222000", 3, 321, 1, 0}}},
      {"the root becomes 2 only when every child is 2",
       {{'D', 0, "12222000", 3, 321, 1, 0},
        {'x', 0, "12222020", 4, 4321, 2, 0},
        {'y', 0, "12222022", 5, 54321, 2, 1},
        {'E', 0, "22222222", 5, 54321, 2, 1}}},
      {"selecting the root selects everything; deselecting clears it",
       {{'R', 0, "22222222", 5, 54321, 2, 1}, {'R', 0, "00000000", 0, 0, 0, 0}}},
      {"state only changes the node alone",
       {{'x', 1, "11200020", 1, 1, 0, 0}}},
      {"deselecting the only selected file",
       {{'1', 0, "00000000", 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new tree with only d1 selected, while the steps inside a case build
    // on one another.
    SelectionTree t;
    ASSERT_EQ(t.States(), "11200000");
    CFileSystemStats stats;
    t.root->GetStats(&stats);
    ASSERT_EQ(stats.fileCount, 5u);
    ASSERT_EQ(stats.totalBytes, 54321u);
    ASSERT_EQ(stats.compressedCount, 2u);
    ASSERT_EQ(stats.encryptedCount, 1u);
    ASSERT_EQ(stats.selectedFileCount, 1u);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.node);
      EXPECT_EQ(t.root->UpdateStats(t.ByName(s.node), s.stateOnly), 1);
      EXPECT_EQ(t.States(), s.states);
      t.root->GetStats(&stats);
      EXPECT_EQ(stats.selectedFileCount, s.selectedFiles);
      EXPECT_EQ(stats.selectedBytes, s.selectedBytes);
      EXPECT_EQ(stats.selectedCompressedCount, s.selectedCompressed);
      EXPECT_EQ(stats.selectedEncryptedCount, s.selectedEncrypted);
      EXPECT_EQ(stats.fileCount, 5u);  // totals are never touched
      // The running counters agree with a recount of the same states.
      CFileSystemStats kept = stats;
      t.root->RecountStats();
      t.root->GetStats(&stats);
      // After a state-only step the states and counters differ on purpose: x stands at 2, but its
      // 4000 bytes were not added. The comparison is therefore left out.
      if (s.stateOnly == 0) {
        EXPECT_EQ(stats.selectedFileCount, kept.selectedFileCount);
        EXPECT_EQ(stats.selectedBytes, kept.selectedBytes);
      }
    }
  }
}

TEST(FileSystemNode, RefreshSelectStatesFromTheFiles) {
  SelectionTree t;
  // These calls set single nodes without touching D, the root or the counters. Together with d1
  // from the fixture, all three files of D are now selected.
  t.d2->SetSelectState(kSelected);
  t.d3->SetSelectState(kSelected);
  t.e->SetSelectState(kSelected);  // an empty folder gets 0 by the rule
  t.root->RefreshSelectStates();
  // D becomes 2 because its three files are. E falls back to 0 and x and y are not selected, so
  // the root is only 1.
  EXPECT_EQ(t.States(), "12222000");
  CFileSystemStats stats;
  t.root->GetStats(&stats);
  EXPECT_EQ(stats.selectedFileCount, 3u);
  EXPECT_EQ(stats.selectedBytes, 321u);
}

TEST(FileSystemNode, SetFileMarkGoesToTheProperties) {
  SelectionTree t;
  EXPECT_EQ(t.root->SetFileMark(nullptr, 1), 0);
  CFileNode* bare = CreateFileNode();
  // A node without properties has nowhere to put a mark and gets 0, as a null node does.
  EXPECT_EQ(t.root->SetFileMark(bare, 1), 0);
  DeleteFileNode(bare);
  EXPECT_EQ(t.root->SetFileMark(t.x, 1), 1);  // FAT files answer 1
}

// A 100,000-deep chain of folders with a file at the bottom: the walks must not recurse.
TEST(FileSystemNode, DeepChainWithoutRecursion) {
  constexpr int kDepth = 100000;
  CFileSystemNode* root = CreateFileSystemNode();
  root->SetProperties(FatProps("FAT32", 0, 0x10));
  CFileNode* node = root;
  // Each folder is the only child of the one above, so the depth of the tree equals its number of
  // folders.
  for (int i = 0; i < kDepth; ++i) node = AddNode(node, "d", 0, 0x10);
  CFileNode* leaf = AddNode(node, "f", 7, 0x20);
  leaf->SetSelectState(kSelected);
  EXPECT_EQ(root->RefreshSelectStates(), 1);
  // With one child at each level, the selected leaf makes each folder above it fully selected,
  // right up to the root.
  EXPECT_EQ(root->GetSelectState(), kSelected);
  CFileSystemStats stats;
  root->GetStats(&stats);
  EXPECT_EQ(stats.fileCount, 1u);
  EXPECT_EQ(stats.selectedBytes, 7u);
  EXPECT_EQ(root->UpdateStats(root, 0), 1);  // deselect everything
  EXPECT_EQ(leaf->GetSelectState(), kNotSelected);
  // The walk up crosses the whole chain. It ends at the root, whose type was not set in this test.
  EXPECT_EQ(leaf->GetFileSystemType(), kFsNone);
  root->GetStats(&stats);
  EXPECT_EQ(stats.selectedFileCount, 0u);
  EXPECT_EQ(root->UpdateStats(leaf, 0), 1);  // select the leaf: every ancestor becomes 2
  EXPECT_EQ(root->GetSelectState(), kSelected);
  root->GetStats(&stats);
  EXPECT_EQ(stats.selectedFileCount, 1u);
  FreeTree(root);
}

}  // namespace
