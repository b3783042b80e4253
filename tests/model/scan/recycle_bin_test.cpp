// Recognising recycle-bin folders and pairing their data and index files.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "model/scan/RecycleBin.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/FileNode.h"

namespace {

// Checks how recycle-bin folders and index files are recognised from a node's name and attributes,
// and how FindRecycleBinPartner matches files that arrive one by one against a caller's waiting
// list. The Nodes helper builds FAT nodes and owns them until the test or case ends, while the
// waiting lists hold plain pointers to them.
class Nodes {
 public:
  ~Nodes() {
    // Parents and children are all listed here and go in creation order, so this relies on
    // DeleteFileNode freeing one node and not its children.
    for (CFileNode* n : all) DeleteFileNode(n);
  }
  CFileNode* Make(const char* name, uint64_t size, uint16_t attributes, CFileNode* parent = nullptr) {
    CFileNode* n = CreateFileNode();
    // A null name makes a node without properties; size and attributes are then ignored.
    if (name != nullptr) {
      auto* p = static_cast<CFATFileProperties*>(CreateFATFileProperties());
      p->SetName(name);
      p->SetSize(size);
      p->SetAttributes(attributes);
      n->SetProperties(p);
    }
    if (parent != nullptr) parent->AddChild(n);
    all.push_back(n);
    return n;
  }
  std::vector<CFileNode*> all;
};

TEST(RecycleBin, FoldersAndIndexFiles) {
  Nodes nodes;
  struct Case {
    const char* name;
    uint16_t attributes;
    BOOL folder;
  };
  // A match needs the directory attribute 0x10 and the complete name, in any letter case.
  // "Recycled" fails with 0x20, and "$RECYCLE.BIN2" fails for its extra character.
  const Case folders[] = {
      {"RECYCLED", 0x10, 1}, {"recycler", 0x10, 1}, {"$Recycle.Bin", 0x10, 1}, {"$recycle.bi0", 0x10, 1},
      {"Recycled", 0x20, 0}, {"$RECYCLE.BIN2", 0x10, 0}, {"Recycle", 0x10, 0},
  };
  for (const Case& c : folders) {
    CFileNode* n = nodes.Make(c.name, 0, c.attributes);
    EXPECT_EQ(IsRecycleBinFolder(n), c.folder) << c.name;
    EXPECT_EQ(IsInRecycleBin(n), c.folder) << c.name;
  }
  CFileNode* bin = nodes.Make("$Recycle.Bin", 0, 0x10);
  CFileNode* user = nodes.Make("S-1-5-21", 0, 0x10, bin);
  CFileNode* file = nodes.Make("$R3XK2.docx", 10, 0x20, user);
  // The file lies two levels below the bin, so checking only its direct parent would miss it.
  EXPECT_EQ(IsInRecycleBin(file), 1u);
  EXPECT_EQ(IsInRecycleBin(nodes.Make("plain.txt", 1, 0x20)), 0u);
  EXPECT_EQ(IsInRecycleBin(nullptr), 0u);
  EXPECT_EQ(IsInRecycleBin(nodes.Make(nullptr, 0, 0)), 0u);

  // The first two characters decide: '$' or '#', then a capital I. Unlike the folder names, this
  // is case-sensitive, and "$I" alone is long enough.
  const std::pair<const char*, BOOL> index[] = {
      {"$I3XK2.docx", 1}, {"#I3XK2.docx", 1}, {"$i3XK2.docx", 0}, {"$R3XK2.docx", 0}, {"$I", 1}, {"$", 0}, {"I", 0},
  };
  for (auto [name, expected] : index) EXPECT_EQ(IsRecycleBinIndexFile(nodes.Make(name, 0, 0x20)), expected) << name;
  EXPECT_EQ(IsRecycleBinIndexFile(nodes.Make(nullptr, 0, 0)), 0u);
}

TEST(RecycleBin, PairsDataAndIndexFilesInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, uint64_t>> arrivals;
    int partnerOfLast;  // index into arrivals, -1: none
    size_t waitingAfter;
  };
  // An unmatched data or index file joins the waiting list; a match takes its partner off the list
  // and is not added itself. In the BBB case both data files wait, the index file takes the
  // second, and $RAAA.txt remains, hence partner 1 and one waiting. Names are compared without
  // regard to case, and sizes do not matter.
  const Case cases[] = {
      {"data then index", {{"$R3XK2.docx", 10}, {"$I3XK2.docx", 10}}, 0, 0},
      {"index then data", {{"$I3XK2.docx", 10}, {"$R3XK2.docx", 10}}, 0, 0},
      {"deleted pair", {{"#R3XK2.docx", 10}, {"#I3XK2.docx", 10}}, 0, 0},
      {"case differs", {{"$r3xk2.DOCX", 10}, {"$I3XK2.docx", 10}}, 0, 0},
      {"sizes differ: the index is header and path", {{"$R3XK2.docx", 10}, {"$I3XK2.docx", 11}}, 0, 0},
      {"the first matching one", {{"$RAAA.txt", 5}, {"$RBBB.txt", 5}, {"$IBBB.txt", 5}}, 1, 1},
      {"one-character names never pair", {{"$RX", 1}, {"$", 1}}, -1, 1},
      {"ordinary names do not wait", {{"$RX.txt", 1}, {"readme.txt", 1}}, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes;
    std::list<CFileNode*> waiting;
    std::vector<CFileNode*> made;
    CFileNode* partner = nullptr;
    for (const auto& [name, size] : c.arrivals) {
      made.push_back(nodes.Make(name, size, 0x20));
      // Each arrival overwrites partner, so only the result for the last file is checked.
      partner = FindRecycleBinPartner(&waiting, made.back());
    }
    EXPECT_EQ(partner, c.partnerOfLast < 0 ? nullptr : made[static_cast<size_t>(c.partnerOfLast)]);
    EXPECT_EQ(waiting.size(), c.waitingAfter);
  }
  Nodes nodes;
  std::list<CFileNode*> waiting;
  EXPECT_EQ(FindRecycleBinPartner(&waiting, nullptr), nullptr);
  EXPECT_EQ(FindRecycleBinPartner(nullptr, nodes.Make("$RX", 1, 0)), nullptr);
  // A node without properties on a non-empty list gives null and is not listed.
  FindRecycleBinPartner(&waiting, nodes.Make("$RX.txt", 1, 0x20));
  // With one file already waiting, the call has an entry to compare against, so the missing
  // properties must be handled before any name is read.
  EXPECT_EQ(FindRecycleBinPartner(&waiting, nodes.Make(nullptr, 0, 0)), nullptr);
  EXPECT_EQ(waiting.size(), 1u);
}

}  // namespace
